// How fast heartbeat counts, measured against the machine's own limit.
//
//   heartbeat_bench [--rounds N] [--seconds S] -- /path/to/heartbeat
//
// Everything that is timed runs pinned to one CPU, in alternating rounds, so
// a change of clock speed or a noisy neighbour touches all of it alike:
//   - a one-cycle reference: a chain of dependent register additions, which
//     any modern core runs at exactly one a cycle, so its rate is the clock;
//   - heartbeat itself: its lines per second, times 1,000,000 passes;
//   - a peer loop that keeps its counter in memory (volatile).
// Each is reported in passes per cycle, best and median of the rounds. Then
// the start-up time against echo, the resident memory against yes, and the
// share of a core heartbeat uses while its output is drained.
#include "child_process.hpp"
#include "heartbeat.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

using namespace process_test;
using Seconds = std::chrono::duration<double>;

namespace {

struct Settings {
    std::vector<std::string> command;
    int rounds = 7;
    double seconds = 1.0;  // how long heartbeat's lines are timed in a round
};

// --- Pinning ---------------------------------------------------------------

struct Cpus {
    std::size_t counting;  // where everything that is timed runs
    std::size_t watching;  // where this program reads heartbeat's output
    std::size_t spare;     // where the long run for the memory figures counts
};

Cpus choose_cpus() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    sched_getaffinity(0, sizeof allowed, &allowed);
    std::vector<std::size_t> cpus;
    for (std::size_t cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &allowed)) cpus.push_back(cpu);
    }
    if (cpus.size() < 2) return {cpus.front(), cpus.front(), cpus.front()};
    return {cpus.back(), cpus.front(), cpus.size() > 2 ? cpus[1] : cpus.front()};
}

void pin_to(std::size_t cpu) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    if (sched_setaffinity(0, sizeof one, &one) != 0) {
        std::perror("sched_setaffinity");
        std::exit(1);
    }
}

// --- What is timed ---------------------------------------------------------

// Additions per second of a dependent chain: one a cycle, so the clock rate.
// Timed over a whole stretch, as heartbeat's lines are: the clock wanders by
// several per cent from one millisecond to the next on a shared machine, and
// both must see the same mix of it.
double reference_rate(double seconds) {
    constexpr int chain = 100;
    constexpr int blocks = 10'000;
    std::uint64_t value = 0;
    std::uint64_t done = 0;
    const auto start = Clock::now();
    const auto until = start + Seconds(seconds);
    while (Clock::now() < until) {
        for (int i = 0; i < blocks; ++i) {
#if defined(__x86_64__)
            asm volatile(".rept 100\n\tadd $1, %0\n\t.endr" : "+r"(value));
#elif defined(__aarch64__)
            asm volatile(".rept 100\n\tadd %0, %0, #1\n\t.endr" : "+r"(value));
#else
#error "no one-cycle reference for this processor"
#endif
        }
        done += blocks;
    }
    return static_cast<double>(done) * chain / Seconds(Clock::now() - start).count();
}

// The same passes as heartbeat's, with the counter kept in memory.
double volatile_peer_rate(std::int64_t passes) {
    volatile std::int32_t counter = 0;
    volatile std::int64_t lines = 0;
    const auto start = Clock::now();
    for (std::int64_t pass = 0; pass < passes; ++pass) {
        if (counter == heartbeat::report_interval) {
            lines = lines + 1;
            counter = 0;
        }
        counter = counter + 1;
    }
    return static_cast<double>(passes) / Seconds(Clock::now() - start).count();
}

struct Heartbeat_round {
    double passes_per_second;
    double wall;  // seconds timed, and the processor time used meanwhile
    Child::Cpu_time cpu;
};

// Takes whatever heartbeat has written so far. The reader looks in every
// millisecond rather than waiting in read(): a reader asleep on the pipe
// would make every line's write wake it, and that kernel work would be
// charged to heartbeat.
std::size_t drain(int fd) {
    std::size_t taken = 0;
    std::array<char, 65536> buffer{};
    ssize_t got = 0;
    while ((got = ::read(fd, buffer.data(), buffer.size())) > 0) taken += static_cast<std::size_t>(got);
    return taken;
}

// Starts heartbeat on the counting CPU, drains its output from the watching
// one, and times the lines that arrive over `seconds` after a warm-up.
Heartbeat_round time_heartbeat(const Settings& settings, const Cpus& cpus) {
    Pipe output = make_pipe();
    pin_to(cpus.counting);
    Child child(settings.command, {{-1, output.write_end.get(), -1}, {}, std::nullopt});
    pin_to(cpus.watching);
    output.write_end.reset();

    const std::size_t start_line = heartbeat::start_text.size() + 1;
    const std::size_t line = heartbeat::progress_text.size() + 1;
    std::size_t received = read_bytes(output.read_end.get(), start_line).size();
    ::fcntl(output.read_end.get(), F_SETFL, O_NONBLOCK);
    auto lines = [&] { return (received - start_line) / line; };
    auto wait_and_drain = [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        received += drain(output.read_end.get());
    };

    const auto warm_up_until = Clock::now() + Seconds(0.1);
    while (Clock::now() < warm_up_until) wait_and_drain();
    const std::size_t first = lines();
    const auto from = Clock::now();
    const auto cpu_from = child.cpu_time();
    while (Seconds(Clock::now() - from).count() < settings.seconds) wait_and_drain();
    const std::size_t counted = lines() - first;
    const double wall = Seconds(Clock::now() - from).count();
    const auto cpu_to = child.cpu_time();

    return {static_cast<double>(counted) * heartbeat::report_interval / wall,
            wall,
            {cpu_to.user - cpu_from.user, cpu_to.system - cpu_from.system}};
}

// Time from starting a program to reading its first line.
double first_line_seconds(const std::vector<std::string>& command, std::size_t line_size) {
    Pipe output = make_pipe();
    const auto start = Clock::now();
    Child child(command, {{-1, output.write_end.get(), -1}, {}, std::nullopt});
    output.write_end.reset();
    read_bytes(output.read_end.get(), line_size);
    return Seconds(Clock::now() - start).count();
}

// --- Reporting -------------------------------------------------------------

double best(std::vector<double> values) {
    return *std::max_element(values.begin(), values.end());
}
double least(std::vector<double> values) {
    return *std::min_element(values.begin(), values.end());
}
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 != 0 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

std::string find_program(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string folders = path != nullptr ? path : "/usr/bin:/bin";
    for (std::size_t from = 0; from <= folders.size();) {
        const std::size_t to = std::min(folders.find(':', from), folders.size());
        const std::string candidate = folders.substr(from, to - from) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        from = to + 1;
    }
    std::cerr << "no " << name << " on PATH\n";
    std::exit(1);
}

Settings parse(int argc, char** argv) {
    Settings settings;
    int i = 1;
    for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
        const std::string option = argv[i];
        if (option == "--rounds" && i + 1 < argc) {
            settings.rounds = std::max(1, std::atoi(argv[++i]));
        } else if (option == "--seconds" && i + 1 < argc) {
            settings.seconds = std::max(0.1, std::atof(argv[++i]));
        } else {
            std::cerr << "usage: " << argv[0] << " [--rounds N] [--seconds S] -- /path/to/heartbeat\n";
            std::exit(2);
        }
    }
    settings.command.assign(argv + std::min(i + 1, argc), argv + argc);
    if (settings.command.empty()) {
        std::cerr << "no heartbeat to measure: give its path after --\n";
        std::exit(2);
    }
    return settings;
}

}  // namespace

int main(int argc, char** argv) {
    const Settings settings = parse(argc, argv);
    const Cpus cpus = choose_cpus();
    std::printf("heartbeat benchmark: %d rounds, counting on CPU %zu, watching from CPU %zu\n",
                settings.rounds, cpus.counting, cpus.watching);

    // Memory: a heartbeat and a yes, both writing to /dev/null for the whole run.
    Fd null = open_file("/dev/null", O_WRONLY);
    pin_to(cpus.spare);
    Child long_run(settings.command, {{-1, null.get(), -1}, {}, std::nullopt});
    Child yes({find_program("yes")}, {{-1, null.get(), -1}, {}, std::nullopt});
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const long heartbeat_kib = long_run.resident_kib();
    const long yes_kib = yes.resident_kib();
    yes.send(SIGKILL);

    // Let the counting CPU reach its working clock before anything counts.
    pin_to(cpus.counting);
    reference_rate(0.5);

    std::vector<double> clock_mhz, counted, peer;
    double wall = 0;
    Child::Cpu_time cpu;
    for (int round = 0; round < settings.rounds; ++round) {
        pin_to(cpus.counting);
        const double clock_before = reference_rate(0.2);
        const Heartbeat_round run = time_heartbeat(settings, cpus);
        pin_to(cpus.counting);
        const double cycles_per_second = (clock_before + reference_rate(0.2)) / 2;
        const double peer_rate = volatile_peer_rate(static_cast<std::int64_t>(cycles_per_second * 0.05));
        clock_mhz.push_back(cycles_per_second / 1e6);
        counted.push_back(run.passes_per_second / cycles_per_second);
        peer.push_back(peer_rate / cycles_per_second);
        wall += run.wall;
        cpu.user += run.cpu.user;
        cpu.system += run.cpu.system;
        std::printf("  round %d: clock %.0f MHz, heartbeat %.3f, volatile %.3f passes per cycle\n", round + 1,
                    cycles_per_second / 1e6, counted.back(), peer.back());
    }

    std::printf("\nclock from the one-cycle reference (MHz)   lowest %.0f, median %.0f, highest %.0f\n",
                least(clock_mhz), median(clock_mhz), best(clock_mhz));
    std::printf("\npasses per cycle                best    median\n");
    std::printf("  heartbeat                    %.3f   %.3f\n", best(counted), median(counted));
    std::printf("  volatile counter (peer)      %.3f   %.3f\n", best(peer), median(peer));
    std::printf("  heartbeat / peer             %.1fx   %.1fx\n", best(counted) / best(peer),
                median(counted) / median(peer));
    std::printf("\nshare of one core while its output is drained, over all rounds\n");
    std::printf("  user %.1f%%, system %.1f%%, together %.1f%%\n", 100 * cpu.user / wall,
                100 * cpu.system / wall, 100 * cpu.total() / wall);

    pin_to(cpus.counting);
    std::vector<double> heartbeat_start, echo_start;
    const std::vector<std::string> echo = {find_program("echo"), std::string(heartbeat::start_text)};
    for (int i = 0; i < 20; ++i) {
        heartbeat_start.push_back(first_line_seconds(settings.command, heartbeat::start_text.size() + 1));
        echo_start.push_back(first_line_seconds(echo, heartbeat::start_text.size() + 1));
    }
    std::printf("\ntime from start to the first line (ms)   best    median\n");
    std::printf("  heartbeat                               %.3f   %.3f\n", 1e3 * least(heartbeat_start),
                1e3 * median(heartbeat_start));
    std::printf("  echo                                    %.3f   %.3f\n", 1e3 * least(echo_start),
                1e3 * median(echo_start));
    std::printf("  heartbeat / echo (median)               %.2f\n",
                median(heartbeat_start) / median(echo_start));

    std::printf("\nresident memory (KiB)\n");
    std::printf("  heartbeat after 1 s                     %ld\n", heartbeat_kib);
    std::printf("  yes after 1 s                           %ld\n", yes_kib);
    std::printf("  heartbeat at the end of the run         %ld\n", long_run.resident_kib());
    return 0;
}
