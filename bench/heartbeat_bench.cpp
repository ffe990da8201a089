// How fast heartbeat counts, measured against the machine's own limit.
//
//   heartbeat_bench [--rounds N] [--seconds S] [--gate] -- /path/to/heartbeat
//   heartbeat_bench [--rounds N] [--seconds S] [--gate]
//                   --build LABEL COMMAND... [--build LABEL COMMAND...]...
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
// Each is reported in passes per cycle, best and median of the rounds, where
// a pass and a cycle are both counted per second that the counting thread
// actually ran. Then, for each build, the start-up time against echo, the
// resident memory against yes, and the share of a core it uses while its
// output is drained.
//
// With --gate it is a check: it measures passes per cycle alone, and fails
// (exit status 1) when even a build's best round counts fewer than the floor,
// gate_floor (why the best and not the median: gate_verdict). It reports
// whether the volatile peer falls short of the floor too: where it does not,
// speed cannot tell a counter in memory on this processor, and the loop's
// machine code, which scripts/bench --gate reads first, is what tells.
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
    // As a check: only passes per cycle are measured, and a build that falls
    // short of the floor fails it (gate_verdict).
    bool gate = false;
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

// One block of the reference: a chain of dependent register additions, each
// waiting for the one before, which any modern core runs at exactly one a
// cycle.
constexpr int chain = 100;
inline void chain_block(std::uint64_t& value) {
#if defined(__x86_64__)
    asm volatile(".rept 100\n\tadd $1, %0\n\t.endr" : "+r"(value));
#elif defined(__aarch64__)
    asm volatile(".rept 100\n\tadd %0, %0, #1\n\t.endr" : "+r"(value));
#else
#error "no one-cycle reference for this processor"
#endif
}

// Blocks of the chain a second, learnt from each measurement for the length
// of the next.
double chain_blocks_per_second = 1e7;

// Seconds the thread ran for `blocks` blocks of the chain.
double time_chain(std::uint64_t blocks) {
    std::uint64_t value = 0;
    const double from = thread_seconds();
    for (std::uint64_t i = 0; i < blocks; ++i) chain_block(value);
    return thread_seconds() - from;
}

// Additions per second of the chain that the thread ran: the clock rate.
// Two lengths are timed and the shorter one's time taken from the longer's,
// so what starting and reading the clock costs is in both and cancels. That
// is done `turns` times, `between()` after each: whatever is timed in turns
// with the chain, so that both see the same stretches of the clock.
template <class Between>
double chain_rate(int turns, std::uint64_t blocks, Between between) {
    double chain_run = 0;
    for (int turn = 0; turn < turns; ++turn) {
        const double once = time_chain(blocks);
        const double twice = time_chain(2 * blocks);
        chain_run += twice - once;
        between();
    }
    const double rate = static_cast<double>(turns) * static_cast<double>(blocks) * chain / chain_run;
    if (rate > 0) chain_blocks_per_second = rate / chain;
    return rate;
}

// The clock rate, measured alone for about `seconds`.
double reference_rate(double seconds) {
    const auto blocks = static_cast<std::uint64_t>(std::max(1e3, chain_blocks_per_second * seconds / 3));
    return chain_rate(1, blocks, [] {});
}

// Seconds the thread ran for the same passes as heartbeat's, with the
// counter kept in memory.
double volatile_peer_seconds(std::int64_t passes) {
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
    return thread_seconds() - start;
}

struct Peer_round {
    double passes_per_cycle = 0;
    double clock = 0;
};

// The peer in short turns with the chain, on the one thread, for `seconds`
// in all: both see the same mix of the clock, as heartbeat and the chain do.
Peer_round time_peer(double seconds) {
    constexpr int turns = 10;
    const auto blocks =
        static_cast<std::uint64_t>(std::max(1e3, chain_blocks_per_second * seconds / (4 * turns)));
    // Far slower than a pass a cycle: a quarter of the chain's additions take
    // about as long as its shorter length.
    const auto passes = static_cast<std::int64_t>(blocks) * chain / 4;
    double peer_run = 0;
    const double clock = chain_rate(turns, blocks, [&] { peer_run += volatile_peer_seconds(passes); });
    return {static_cast<double>(turns) * static_cast<double>(passes) / peer_run / clock, clock};
}

struct Heartbeat_round {
    double passes_per_cycle = 0;  // side by side with the chain, each per second that it ran
    double clock = 0;             // the chain's additions per second that it ran meanwhile
    double wall = 0;              // seconds it was drained alone, and the processor time used meanwhile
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

// Starts a build on the counting CPU and, once it counts, runs the chain on
// that same CPU beside it. The two take turns every few milliseconds, so
// whatever the clock and the machine's other work do to one in a stretch
// they do to the other, and each is counted per second that it ran: the
// program's counting thread by its schedstat, the chain by its own clock,
// from two lengths differenced. Then, but for a gate, the build is drained
// alone from the watching CPU for the share of a core it uses.
Heartbeat_round time_heartbeat(const Settings& settings, const Build& build, const Cpus& cpus) {
    Pipe output = make_pipe();
    // Room for all its lines while the chain runs, so that it never waits
    // for a reader then (a smaller pipe only makes it wait sooner).
    ::fcntl(output.read_end.get(), F_SETPIPE_SZ, 1 << 20);
    pin_to(cpus.counting);
    Child child(build.command, {{-1, output.write_end.get(), -1}, {}, std::nullopt});
    pin_to(cpus.watching);
    output.write_end.reset();

    const int fd = output.read_end.get();
    const std::size_t start_line = read_line(fd).size();
    if (start_line < heartbeat::start_text.size() + 1) {
        std::cerr << build.label << ": no start line\n";
        std::exit(1);
    }
    const std::size_t line = heartbeat::progress_text.size() + start_line - heartbeat::start_text.size();
    std::size_t received = start_line;
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    auto lines = [&] { return (received - start_line) / line; };
    auto wait_and_drain = [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        received += drain(fd);
    };
    const auto warm_up_until = Clock::now() + Seconds(0.1);
    while (Clock::now() < warm_up_until) wait_and_drain();

    // On the counting CPU this thread runs and the program waits, so its
    // lines and its run time are read at one moment; read again should the
    // program have had a turn in between.
    pin_to(cpus.counting);
    auto at_once = [&] {
        std::map<std::string, double> run;
        for (int attempt = 0; attempt < 10; ++attempt) {
            run = thread_run_seconds(child.pid());
            received += drain(fd);
            if (thread_run_seconds(child.pid()) == run) break;
        }
        return std::pair(lines(), run);
    };
    constexpr int pairs = 10;
    const auto blocks = static_cast<std::uint64_t>(
        std::max(1e3, chain_blocks_per_second * settings.seconds / 2 / (3 * pairs)));
    const auto [first, run_from] = at_once();
    const double clock = chain_rate(pairs, blocks, [&] { received += drain(fd); });
    const auto [last, run_to] = at_once();
    const double run = counting_thread_seconds(run_from, run_to);
    const double passes = static_cast<double>(last - first) * heartbeat::report_interval;
    Heartbeat_round round{passes / run / clock, clock, 0, {}};

    if (!settings.gate) {
        pin_to(cpus.watching);
        const auto from = Clock::now();
        const auto cpu_from = child.cpu_time();
        while (Seconds(Clock::now() - from).count() < settings.seconds) wait_and_drain();
        const auto cpu_to = child.cpu_time();
        round.wall = Seconds(Clock::now() - from).count();
        round.cpu = {cpu_to.user - cpu_from.user, cpu_to.system - cpu_from.system};
    }
    return round;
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
    std::cerr << "usage: " << program << " [--rounds N] [--seconds S] [--gate] -- /path/to/heartbeat\n"
              << "       " << program
              << " [--rounds N] [--seconds S] [--gate] --build LABEL COMMAND... [--build LABEL "
                 "COMMAND...]...\n";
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
        } else if (option == "--gate") {
            settings.gate = true;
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

// What each build counted over the rounds.
struct Figures {
    std::vector<double> counted;  // passes per cycle, both per second that it ran
    double wall = 0;
    Child::Cpu_time cpu;
};

// The least passes per cycle a build must count in its best round.
constexpr double gate_floor = 0.9;

// The gate passes when every build's best round reaches the floor. Its best,
// not its median: on a shared machine a neighbour on the same core (a
// hyperthread of the host's, say) slows a loop of compares and branches more
// than the chain, for seconds at a time, and only ever slows it; a build
// whose loop cannot count at the floor never gets there in any round. The
// peer, a counter in memory, is reported, not judged: on some processors
// (Zen 5) memory counts as fast as a register, and a sound build must pass
// there all the same. There speed tells a slow build, and the loop's machine
// code tells a counter in memory.
int gate_verdict(const std::vector<Build>& builds, const std::vector<Figures>& figures,
                 const std::vector<double>& peer, int label_width) {
    std::printf("\ngate: each build counts at least %.2f passes per cycle (best round)\n", gate_floor);
    bool passed = true;
    for (std::size_t b = 0; b < builds.size(); ++b) {
        const double counted = best(figures[b].counted);
        const bool enough = counted >= gate_floor;
        passed = passed && enough;
        std::printf("  %-*s   %.3f   %s\n", label_width, builds[b].label.c_str(), counted,
                    enough ? "passed" : "FAILED: it counts slower than the machine");
    }
    std::printf("  %-*s   %.3f   %s\n", label_width, "volatile counter (peer)", best(peer),
                best(peer) < gate_floor ? "below the floor: speed alone tells a counter in memory here"
                                        : "as fast as a register on this processor: speed cannot tell a "
                                          "counter in memory here, the loop's code does");
    std::printf("gate %s\n", passed ? "passed" : "FAILED");
    return passed ? 0 : 1;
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
    // The gate measures passes per cycle alone.
    Fd null = open_file("/dev/null", O_WRONLY);
    std::vector<std::unique_ptr<Child>> long_runs;
    std::vector<long> first_kib;
    long yes_kib = 0;
    if (!settings.gate) {
        pin_to(cpus.spare);
        for (const Build& build : builds) {
            long_runs.push_back(
                std::make_unique<Child>(build.command, Launch{{-1, null.get(), -1}, {}, std::nullopt}));
        }
        Child yes({find_program("yes")}, {{-1, null.get(), -1}, {}, std::nullopt});
        std::this_thread::sleep_for(std::chrono::seconds(1));
        for (const auto& long_run : long_runs) first_kib.push_back(long_run->resident_kib());
        yes_kib = yes.resident_kib();
    }

    // Let the counting CPU reach its working clock before anything counts.
    pin_to(cpus.counting);
    reference_rate(0.5);

    std::vector<Figures> figures(builds.size());
    std::vector<double> clock_mhz, peer;
    for (int round = 0; round < settings.rounds; ++round) {
        std::printf("  round %d:", round + 1);
        for (std::size_t b = 0; b < builds.size(); ++b) {
            const Heartbeat_round run = time_heartbeat(settings, builds[b], cpus);
            Figures& f = figures[b];
            f.counted.push_back(run.passes_per_cycle);
            f.wall += run.wall;
            f.cpu.user += run.cpu.user;
            f.cpu.system += run.cpu.system;
            clock_mhz.push_back(run.clock / 1e6);
            std::printf(" %s %.3f,", builds[b].label.c_str(), f.counted.back());
        }
        pin_to(cpus.counting);
        const Peer_round peer_round = time_peer(0.3);
        peer.push_back(peer_round.passes_per_cycle);
        std::printf(" volatile %.3f passes per cycle (clock %.0f MHz)\n", peer.back(),
                    peer_round.clock / 1e6);
        std::fflush(stdout);
    }

    std::printf("\nclock from the one-cycle reference (MHz)   lowest %.0f, median %.0f, highest %.0f\n",
                least(clock_mhz), median(clock_mhz), best(clock_mhz));
    std::printf("\npasses per cycle%*s   best    median   against the peer (median)\n",
                std::max(0, label_width - 14), "");
    for (std::size_t b = 0; b < builds.size(); ++b) {
        std::printf("  %-*s   %.3f   %.3f    %.1fx\n", label_width, builds[b].label.c_str(),
                    best(figures[b].counted), median(figures[b].counted),
                    median(figures[b].counted) / median(peer));
    }
    std::printf("  %-*s   %.3f   %.3f\n", label_width, "volatile counter (peer)", best(peer), median(peer));
    if (settings.gate) return gate_verdict(builds, figures, peer, label_width);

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
