// How fast heartbeat counts, measured against the machine's own limit.
//
//   heartbeat_bench [--rounds N] [--seconds S] -- /path/to/heartbeat
//   heartbeat_bench [--rounds N] [--seconds S] --build LABEL COMMAND... [--build LABEL COMMAND...]...
//
// Each build is a command that starts one heartbeat: its path, or wine's
// loader and the path of a Windows build. Everything that is timed runs
// pinned to one CPU, in alternating rounds, so a change of clock speed or a
// noisy neighbour touches all of it alike:
//   - a one-cycle reference: a chain of dependent register additions, which
//     any modern core runs at exactly one a cycle, so its rate is the clock;
//     it runs before and after each build's turn;
//   - each build of heartbeat: its lines per second, times 1,000,000 passes,
//     reading its lines as it writes them (16 bytes, or 17 with CR LF);
//   - a peer loop that keeps its counter in memory (volatile).
// Each is reported in passes per cycle, best and median of the rounds. Then,
// for each build, the start-up time against echo, the resident memory
// against yes, and the share of a core it uses while its output is drained.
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
#include <ctime>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

using namespace process_test;
using Seconds = std::chrono::duration<double>;

namespace {

struct Build {
    std::string label;
    std::vector<std::string> command;
};

struct Settings {
    std::vector<Build> builds;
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

// Rates per second of the wall clock, and per second that the counting
// thread actually ran. On a shared machine another process may take turns on
// the counting CPU; the time a thread ran leaves those turns out.
struct Rate {
    double per_second = 0;
    double per_second_run = 0;
};

double thread_seconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// How long each thread of a process has run, in seconds, from its schedstat.
std::map<std::string, double> thread_run_seconds(pid_t pid) {
    std::map<std::string, double> run;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    if (DIR* folder = ::opendir(tasks.c_str())) {
        while (const dirent* entry = ::readdir(folder)) {
            if (entry->d_name[0] == '.') continue;
            std::ifstream schedstat(tasks + "/" + entry->d_name + "/schedstat");
            double nanoseconds = 0;
            if (schedstat >> nanoseconds) run[entry->d_name] = nanoseconds / 1e9;
        }
        ::closedir(folder);
    }
    return run;
}

// How long the busiest thread ran between two readings: the counting one.
double counting_thread_seconds(const std::map<std::string, double>& from,
                               const std::map<std::string, double>& to) {
    double most = 0;
    for (const auto& [thread, seconds] : to) {
        const auto before = from.find(thread);
        most = std::max(most, seconds - (before == from.end() ? 0 : before->second));
    }
    return most;
}

// Additions per second of a dependent chain: one a cycle, so the clock rate.
// Timed over a whole stretch, as heartbeat's lines are: the clock wanders by
// several per cent from one millisecond to the next on a shared machine, and
// both must see the same mix of it.
Rate reference_rate(double seconds) {
    constexpr int chain = 100;
    constexpr int blocks = 10'000;
    std::uint64_t value = 0;
    std::uint64_t done = 0;
    const double run_from = thread_seconds();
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
    const double additions = static_cast<double>(done) * chain;
    return {additions / Seconds(Clock::now() - start).count(), additions / (thread_seconds() - run_from)};
}

// The same passes as heartbeat's, with the counter kept in memory.
double volatile_peer_rate(std::int64_t passes) {
    volatile std::int32_t counter = 0;
    volatile std::int64_t lines = 0;
    const double start = thread_seconds();
    for (std::int64_t pass = 0; pass < passes; ++pass) {
        if (counter == heartbeat::report_interval) {
            lines = lines + 1;
            counter = 0;
        }
        counter = counter + 1;
    }
    return static_cast<double>(passes) / (thread_seconds() - start);
}

struct Heartbeat_round {
    Rate passes;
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

// The first line, however it ends: its length tells LF from CR LF.
std::string read_line(int fd) {
    std::string line;
    while (line.empty() || line.back() != '\n') {
        const std::string more = read_bytes(fd, 1);
        if (more.empty()) break;
        line += more;
    }
    return line;
}

// Starts a build on the counting CPU, drains its output from the watching
// one, and times the lines that arrive over `seconds` after a warm-up.
Heartbeat_round time_heartbeat(const Settings& settings, const Build& build, const Cpus& cpus) {
    Pipe output = make_pipe();
    pin_to(cpus.counting);
    Child child(build.command, {{-1, output.write_end.get(), -1}, {}, std::nullopt});
    pin_to(cpus.watching);
    output.write_end.reset();

    const std::size_t start_line = read_line(output.read_end.get()).size();
    if (start_line < heartbeat::start_text.size() + 1) {
        std::cerr << build.label << ": no start line\n";
        std::exit(1);
    }
    const std::size_t line = heartbeat::progress_text.size() + start_line - heartbeat::start_text.size();
    std::size_t received = start_line;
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
    const auto run_from = thread_run_seconds(child.pid());
    while (Seconds(Clock::now() - from).count() < settings.seconds) wait_and_drain();
    const std::size_t counted = lines() - first;
    const double wall = Seconds(Clock::now() - from).count();
    const auto run = counting_thread_seconds(run_from, thread_run_seconds(child.pid()));
    const auto cpu_to = child.cpu_time();

    const double passes = static_cast<double>(counted) * heartbeat::report_interval;
    return {
        {passes / wall, passes / run}, wall, {cpu_to.user - cpu_from.user, cpu_to.system - cpu_from.system}};
}

// Time from starting a program to reading its first line.
double first_line_seconds(const std::vector<std::string>& command) {
    Pipe output = make_pipe();
    const auto start = Clock::now();
    Child child(command, {{-1, output.write_end.get(), -1}, {}, std::nullopt});
    output.write_end.reset();
    read_line(output.read_end.get());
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

[[noreturn]] void usage(const char* program) {
    std::cerr << "usage: " << program << " [--rounds N] [--seconds S] -- /path/to/heartbeat\n"
              << "       " << program
              << " [--rounds N] [--seconds S] --build LABEL COMMAND... [--build LABEL COMMAND...]...\n";
    std::exit(2);
}

Settings parse(int argc, char** argv) {
    Settings settings;
    int i = 1;
    for (; i < argc && std::strcmp(argv[i], "--") != 0 && std::strcmp(argv[i], "--build") != 0; ++i) {
        const std::string option = argv[i];
        if (option == "--rounds" && i + 1 < argc) {
            settings.rounds = std::max(1, std::atoi(argv[++i]));
        } else if (option == "--seconds" && i + 1 < argc) {
            settings.seconds = std::max(0.1, std::atof(argv[++i]));
        } else {
            usage(argv[0]);
        }
    }
    if (i < argc && std::strcmp(argv[i], "--") == 0) {
        settings.builds.push_back({"heartbeat", {argv + i + 1, argv + argc}});
    } else {
        while (i + 1 < argc && std::strcmp(argv[i], "--build") == 0) {
            Build build{argv[i + 1], {}};
            for (i += 2; i < argc && std::strcmp(argv[i], "--build") != 0; ++i)
                build.command.emplace_back(argv[i]);
            settings.builds.push_back(build);
        }
        if (i < argc) usage(argv[0]);
    }
    if (settings.builds.empty()) {
        std::cerr << "no heartbeat to measure: give its path after --, or builds after --build\n";
        std::exit(2);
    }
    for (const Build& build : settings.builds) {
        if (build.command.empty() || build.command.front().front() != '/') {
            std::cerr << build.label << ": the command must start with an absolute path\n";
            std::exit(2);
        }
    }
    return settings;
}

}  // namespace

int main(int argc, char** argv) {
    const Settings settings = parse(argc, argv);
    const std::vector<Build>& builds = settings.builds;
    const Cpus cpus = choose_cpus();
    std::printf("heartbeat benchmark: %zu build(s), %d rounds, counting on CPU %zu, watching from CPU %zu\n",
                builds.size(), settings.rounds, cpus.counting, cpus.watching);
    std::size_t width = std::strlen("volatile counter (peer)");
    for (const Build& build : builds) width = std::max(width, build.label.size());
    const int label_width = static_cast<int>(width);

    // Memory: each build and a yes, all writing to /dev/null for the whole run.
    Fd null = open_file("/dev/null", O_WRONLY);
    pin_to(cpus.spare);
    std::vector<std::unique_ptr<Child>> long_runs;
    for (const Build& build : builds) {
        long_runs.push_back(
            std::make_unique<Child>(build.command, Launch{{-1, null.get(), -1}, {}, std::nullopt}));
    }
    Child yes({find_program("yes")}, {{-1, null.get(), -1}, {}, std::nullopt});
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::vector<long> first_kib;
    for (const auto& long_run : long_runs) first_kib.push_back(long_run->resident_kib());
    const long yes_kib = yes.resident_kib();
    yes.send(SIGKILL);

    // Let the counting CPU reach its working clock before anything counts.
    pin_to(cpus.counting);
    reference_rate(0.5);

    struct Figures {
        std::vector<double> counted;  // per cycle that it ran
        std::vector<double> by_wall;  // per cycle of the wall clock
        double wall = 0;
        Child::Cpu_time cpu;
    };
    std::vector<Figures> figures(builds.size());
    std::vector<double> clock_mhz, peer;
    for (int round = 0; round < settings.rounds; ++round) {
        std::printf("  round %d:", round + 1);
        pin_to(cpus.counting);
        Rate clock_before = reference_rate(0.2);
        for (std::size_t b = 0; b < builds.size(); ++b) {
            const Heartbeat_round run = time_heartbeat(settings, builds[b], cpus);
            pin_to(cpus.counting);
            const Rate clock_after = reference_rate(0.2);
            const double cycles_per_second = (clock_before.per_second_run + clock_after.per_second_run) / 2;
            const double cycles_per_wall_second = (clock_before.per_second + clock_after.per_second) / 2;
            clock_before = clock_after;
            Figures& f = figures[b];
            f.counted.push_back(run.passes.per_second_run / cycles_per_second);
            f.by_wall.push_back(run.passes.per_second / cycles_per_wall_second);
            f.wall += run.wall;
            f.cpu.user += run.cpu.user;
            f.cpu.system += run.cpu.system;
            clock_mhz.push_back(cycles_per_second / 1e6);
            std::printf(" %s %.3f,", builds[b].label.c_str(), f.counted.back());
        }
        const double clock = clock_before.per_second_run;
        const double peer_rate = volatile_peer_rate(static_cast<std::int64_t>(clock * 0.05));
        peer.push_back(peer_rate / clock);
        std::printf(" volatile %.3f passes per cycle (clock %.0f MHz)\n", peer.back(), clock / 1e6);
        std::fflush(stdout);
    }

    std::printf("\nclock from the one-cycle reference (MHz)   lowest %.0f, median %.0f, highest %.0f\n",
                least(clock_mhz), median(clock_mhz), best(clock_mhz));
    std::printf(
        "\npasses per cycle%*s   best    median   against the peer (median)   by the wall clock (median)\n",
        std::max(0, label_width - 14), "");
    for (std::size_t b = 0; b < builds.size(); ++b) {
        std::printf("  %-*s   %.3f   %.3f    %.1fx                         %.3f\n", label_width,
                    builds[b].label.c_str(), best(figures[b].counted), median(figures[b].counted),
                    median(figures[b].counted) / median(peer), median(figures[b].by_wall));
    }
    std::printf("  %-*s   %.3f   %.3f\n", label_width, "volatile counter (peer)", best(peer), median(peer));

    std::printf("\nshare of one core while its output is drained, over all rounds\n");
    for (std::size_t b = 0; b < builds.size(); ++b) {
        const Figures& f = figures[b];
        std::printf("  %-*s   user %.1f%%, system %.1f%%, together %.1f%%\n", label_width,
                    builds[b].label.c_str(), 100 * f.cpu.user / f.wall, 100 * f.cpu.system / f.wall,
                    100 * f.cpu.total() / f.wall);
    }

    pin_to(cpus.counting);
    const std::vector<std::string> echo = {find_program("echo"), std::string(heartbeat::start_text)};
    std::vector<double> echo_start;
    std::vector<std::vector<double>> start(builds.size());
    for (int i = 0; i < 20; ++i) {
        for (std::size_t b = 0; b < builds.size(); ++b)
            start[b].push_back(first_line_seconds(builds[b].command));
        echo_start.push_back(first_line_seconds(echo));
    }
    std::printf("\ntime from start to the first line (ms)%*s   best    median   against echo (median)\n",
                std::max(0, label_width - 36), "");
    for (std::size_t b = 0; b < builds.size(); ++b) {
        std::printf("  %-*s   %.3f   %.3f   %.2f\n", label_width, builds[b].label.c_str(),
                    1e3 * least(start[b]), 1e3 * median(start[b]), median(start[b]) / median(echo_start));
    }
    std::printf("  %-*s   %.3f   %.3f\n", label_width, "echo", 1e3 * least(echo_start),
                1e3 * median(echo_start));

    std::printf("\nresident memory (KiB)%*s   after 1 s   at the end\n", std::max(0, label_width - 19), "");
    for (std::size_t b = 0; b < builds.size(); ++b) {
        std::printf("  %-*s   %9ld   %9ld\n", label_width, builds[b].label.c_str(), first_kib[b],
                    long_runs[b]->resident_kib());
    }
    std::printf("  %-*s   %9ld\n", label_width, "yes", yes_kib);
    return 0;
}
