// How it starts: from exec to its first line it asks the system for nothing
// but what the C runtime asks for as any program starts, and its own two
// dispositions; and once it counts, the kernel shows of it all that it shows
// of a reference started the same way, a stand-in that only writes its
// lines (tests/shipped/stand_in.cpp, built and linked as the program is).
// What the stand-in keeps, the program must keep; a change either makes at
// start shows as a difference, whatever the change.
//
// Both are started with values neither would choose: soft limits below the
// hard ones, a program file named otherwise, a terminal with flow control on
// and other modes off their defaults, an OOM score raised, the batch policy
// at a raised nice value on two CPUs, a signal ignored and others blocked.
// A program that set any of them to its default, or to what the test uses
// elsewhere, would still differ from the reference.
#include "process_test.hpp"

#include <algorithm>
#include <array>
#include <csignal>
#include <fstream>
#include <iomanip>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

using namespace process_test;

namespace {

enum class Link { dynamic, static_ };

struct Link_case {
    const char* name;
    Link link;
    friend void PrintTo(const Link_case& given, std::ostream* out) { *out << given.name; }
};

const std::vector<Link_case> link_kinds = {{"Dynamic", Link::dynamic}, {"Static", Link::static_}};

// The program and its reference for a link kind, each as a path; empty
// where the build makes no such program (Windows and a distribution's
// build have no static one).
std::string program_file(Link link) {
    return link == Link::dynamic ? settings.command.back() : settings.static_program;
}
std::string reference_file(Link link) {
    return link == Link::dynamic ? settings.reference : settings.static_reference;
}
// The command that starts `file`: the target's runner, then the file.
std::vector<std::string> command_for(const std::string& file) {
    std::vector<std::string> command(settings.command.begin(), settings.command.end() - 1);
    command.push_back(file);
    return command;
}

// What a shell, a service manager or a user leaves a process that neither
// the program nor the stand-in would choose: soft limits below the hard
// ones, an OOM score raised, the batch policy at a raised nice value on two
// CPUs (the last ones), SIGHUP ignored as nohup leaves it, and signals
// blocked.
void start_off_its_defaults(Launch& launch) {
    launch.ignored_signals = {SIGHUP};
    launch.blocked_signals = {SIGUSR1, SIGWINCH};
    launch.soft_limits = {{RLIMIT_NOFILE, 1000},      {RLIMIT_CORE, 1 << 20},   {RLIMIT_STACK, 5 << 20},
                          {RLIMIT_CPU, 1'000'000},    {RLIMIT_NPROC, 10'000},   {RLIMIT_SIGPENDING, 1000},
                          {RLIMIT_MSGQUEUE, 100'000}, {RLIMIT_MEMLOCK, 1 << 16}};
    launch.oom_score_adj = 345;
    launch.nicer_by = 3;
    launch.scheduling_policy = SCHED_BATCH;
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ::sched_getaffinity(0, sizeof allowed, &allowed);
    for (int cpu = CPU_SETSIZE - 1; cpu >= 0 && launch.cpus.size() < 2; --cpu) {
        if (CPU_ISSET(static_cast<std::size_t>(cpu), &allowed)) launch.cpus.push_back(cpu);
    }
}

// --- From exec to the first line -------------------------------------------------

// Every call the program may make before its first line, as strace (natively)
// or qemu's -strace (a target under qemu: strace would see the emulator) shows
// it, without the process ID qemu puts first. A call is allowed when one row's
// pattern matches its text from the start; anything else fails, however
// harmless. The runtime's rows name what it does, not just which call: an
// open that is not a library read-only, a limit other than the stack's read
// back, a read or a close of the standard streams, would all fail.
struct Start_call {
    const char* pattern;
    enum { any, dynamic, static_ } links;
    // Empty for every processor, else the processors (CMAKE_SYSTEM_PROCESSOR)
    // whose C runtime or emulator shows it this way, comma-separated.
    const char* processors;
    // The program's own: it must be seen, or the trace missed the start.
    bool own;
};

const std::vector<Start_call> start_calls = {
    // The kernel's start of the program, where the tracer shows it (strace;
    // qemu loads the program itself).
    {R"re(execve\()re", Start_call::any, "", false},
    // The runtime's memory: its heap, the loader's mappings of itself and
    // of the C library, and its pages made read-only once relocated.
    {R"re(brk\()re", Start_call::any, "", false},
    {R"re(mmap2?\()re", Start_call::any, "", false},
    {R"re(munmap\()re", Start_call::any, "", false},
    {R"re(mprotect\()re", Start_call::any, "", false},
    // The dynamic loader finding and reading the C library: its preload
    // file, cache, and each library opened read-only, looked at, read and
    // closed (descriptors past the standard three only).
    {R"re((access|faccessat)\((AT_FDCWD, ?)?"/etc/ld\.so\.preload")re", Start_call::dynamic, "", false},
    {R"re(openat\(AT_FDCWD, ?"(/etc/ld\.so\.cache|[^"]*/[^"/]*\.so(\.[0-9]+)*)", ?O_RDONLY(\|O_LARGEFILE)?\|O_CLOEXEC\))re",
     Start_call::dynamic, "", false},
    // (Debian 13's strace shows a look at an open file by its descriptor
    // alone as fstat, where Debian 12's shows newfstatat with "".)
    {R"re((newfstatat|fstatat64|fstat64|fstat|statx)\(([3-9]|AT_FDCWD), ?("[^"]*"|\{))re",
     Start_call::dynamic, "", false},
    {R"re((read|pread64)\([3-9],)re", Start_call::dynamic, "", false},
    {R"re(close\([3-9]\))re", Start_call::dynamic, "", false},
    // The runtime's thread: its thread pointer, its ID's address, its robust
    // futex list and its restartable sequences.
    {R"re(arch_prctl\(ARCH_SET_FS,)re", Start_call::any, "x86_64", false},
    {R"re(set_thread_area\()re", Start_call::any, "i686,mips,mips64", false},
    {R"re(set_tid_address\()re", Start_call::any, "", false},
    {R"re(set_robust_list\()re", Start_call::any, "", false},
    {R"re(rseq\()re", Start_call::any, "", false},
    // qemu 7.2 has no name for rseq: its number on each.
    {R"re(Unknown syscall 293$)re", Start_call::any, "aarch64,riscv64", false},
    {R"re(Unknown syscall 398$)re", Start_call::any, "armv7l,armv5tel", false},
    {R"re(Unknown syscall 387$)re", Start_call::any, "ppc64le", false},
    {R"re(Unknown syscall 383$)re", Start_call::any, "s390x", false},
    {R"re(Unknown syscall 4367$)re", Start_call::any, "mips", false},
    {R"re(Unknown syscall 5327$)re", Start_call::any, "mips64", false},
    // The MIPS loader asks which floating-point mode it runs in (qemu shows
    // PR_GET_FP_MODE by its number).
    {R"re(prctl\((PR_GET_FP_MODE|46),)re", Start_call::any, "mips", false},
    // The stack's limit read, never set: NULL (qemu: 0) for a new limit, and
    // RLIMIT_STACK (qemu: its number, 3); a 32-bit x86, Arm or MIPS runtime
    // reads it with a call of its own.
    {R"re(prlimit64\(0, ?(RLIMIT_STACK|3), ?(NULL|0),)re", Start_call::any, "", false},
    {R"re(u?getrlimit\((RLIMIT_STACK|3),)re", Start_call::any, "i686,armv7l,armv5tel,mips", false},
    // The static runtime finding itself and seeding its heap's checks.
    {R"re(readlink(at)?\((AT_FDCWD, ?)?"/proc/self/exe",)re", Start_call::static_, "", false},
    {R"re(getrandom\()re", Start_call::static_, "", false},
    // Its own: a write to a pipe with no reader, or past a file size limit,
    // must fail rather than end it (standard_output_posix.cpp). strace shows
    // that each is ignored; qemu shows only the signal.
    {R"re(rt_sigaction\(SIGPIPE, ?(\{sa_handler=SIG_IGN,|0x))re", Start_call::any, "", true},
    {R"re(rt_sigaction\(SIGXFSZ, ?(\{sa_handler=SIG_IGN,|0x))re", Start_call::any, "", true},
};

bool applies(const Start_call& call, Link link) {
    if (call.links == Start_call::dynamic && link != Link::dynamic) return false;
    if (call.links == Start_call::static_ && link != Link::static_) return false;
    if (*call.processors == '\0') return true;
    std::istringstream names(call.processors);
    for (std::string name; std::getline(names, name, ',');) {
        if (name == settings.processor) return true;
    }
    return false;
}

// The calls of a trace up to its first line, each as the tracer wrote it
// without qemu's process ID; notes on signals and the tracer's own are left
// out. Empty when the trace holds no first line yet.
std::vector<std::string> calls_before_first_line(const std::string& trace) {
    static const std::regex first_line(R"re(writev?\(1,)re");
    static const std::regex process_id(R"re(^[0-9]+ +)re");
    std::vector<std::string> calls;
    std::istringstream lines(trace);
    for (std::string line; std::getline(lines, line);) {
        line = std::regex_replace(line, process_id, "", std::regex_constants::format_first_only);
        if (line.empty() || line.rfind("---", 0) == 0 || line.rfind("+++", 0) == 0 ||
            line.rfind("[ ", 0) == 0)
            continue;
        if (std::regex_search(line, first_line, std::regex_constants::match_continuous)) return calls;
        calls.push_back(line);
    }
    return {};
}

class StartUp : public ProcessTest, public testing::WithParamInterface<Link_case> {};

TEST_P(StartUp, AsksTheSystemForNothingButTheRuntimesCallsAndItsOwn) {
    const Link link = GetParam().link;
    if (settings.windows) GTEST_SKIP() << "under wine the calls made at start are wine's";
    if (!settings.caught_by_runtime.empty())
        GTEST_SKIP() << "the sanitizer's runtime starts with calls of its own";
    if (program_file(link).empty())
        GTEST_SKIP() << "no " << GetParam().name << " program here (none built, or a sanitizer's)";
    const std::string trace_path = scratch.path("trace");
    std::vector<std::string> command;
    Launch launch{{no_input.get(), -1, error.get()}, {}, environment_with({})};
    if (settings.emulated()) {
        // qemu's own strace, of the program it runs: the process started is
        // still the program's, as everywhere else.
        command = command_for(program_file(link));
        launch.environment = environment_with({"QEMU_STRACE=1", "QEMU_LOG_FILENAME=" + trace_path});
    } else {
        // -D: strace traces from a process of its own, and the process
        // started becomes the program, which ends with the test.
        const std::string strace = "/usr/bin/strace";
        ASSERT_EQ(::access(strace.c_str(), X_OK), 0)
            << strace << " is missing: run scripts/install-test-tools";
        command = {strace, "-D", "-qq", "-o", trace_path, "--", program_file(link)};
        // Where Yama lets a process trace only its descendants: with -D,
        // strace descends from the program.
        launch.traceable = true;
    }
    // As the reference case starts it, so that a call made only off the
    // defaults is seen too.
    start_off_its_defaults(launch);
    Pipe output = make_pipe();
    launch.streams.out = output.write_end.get();
    Child child(command, launch);
    output.write_end.reset();
    ASSERT_EQ(read_output(output.read_end.get(), start_line().size(), soon()), start_line())
        << "heartbeat " << ended(child);
    std::vector<std::string> calls;
    // The tracer writes a call down once it returns, just after the reader
    // has its line.
    ASSERT_TRUE(wait_until(
        [&] { return !(calls = calls_before_first_line(read_whole_file(trace_path))).empty(); }, soon()))
        << "the trace holds no first line:\n"
        << read_whole_file(trace_path).substr(0, 4000);

    std::string not_allowed;
    std::vector<bool> seen(start_calls.size(), false);
    for (const std::string& call : calls) {
        bool allowed = false;
        for (std::size_t i = 0; i < start_calls.size(); ++i) {
            if (applies(start_calls[i], link) && std::regex_search(call, std::regex(start_calls[i].pattern),
                                                                   std::regex_constants::match_continuous)) {
                allowed = seen[i] = true;
                break;
            }
        }
        if (!allowed) not_allowed += "\n  " + call;
    }
    EXPECT_EQ(not_allowed, "")
        << "before its first line it made calls that are neither the C runtime's nor its "
           "own ("
        << settings.processor << ", " << GetParam().name << "):" << not_allowed;
    for (std::size_t i = 0; i < start_calls.size(); ++i) {
        EXPECT_TRUE(!start_calls[i].own || !applies(start_calls[i], link) || seen[i])
            << "before its first line it did not make its own call " << start_calls[i].pattern;
    }
}

INSTANTIATE_TEST_SUITE_P(Program, StartUp, testing::ValuesIn(link_kinds), named_case<Link_case>);

// --- Once it counts, against the reference ----------------------------------------

// The terminal's modes as the test sets them: what the stand-in's raw terminal
// has (bytes pass unchanged), with flow control on both ways and any
// character restarting output, a stop for background output, odd start
// and stop characters, and reads that wait for three bytes.
Pseudo_terminal planted_terminal() {
    Pseudo_terminal terminal = make_raw_terminal();
    termios mode{};
    ::tcgetattr(terminal.terminal.get(), &mode);
    mode.c_iflag |= IXON | IXOFF | IXANY;
    mode.c_lflag |= TOSTOP;
    mode.c_cc[VSTART] = 0x11 + 2;
    mode.c_cc[VSTOP] = 0x13 + 2;
    mode.c_cc[VMIN] = 3;
    mode.c_cc[VTIME] = 7;
    ::tcsetattr(terminal.terminal.get(), TCSANOW, &mode);
    return terminal;
}

std::string terminal_modes(int fd) {
    termios mode{};
    if (::tcgetattr(fd, &mode) != 0) return "(no terminal)";
    std::ostringstream text;
    text << std::oct << "iflag " << mode.c_iflag << ", oflag " << mode.c_oflag << ", cflag " << mode.c_cflag
         << ", lflag " << mode.c_lflag << ", speed " << ::cfgetospeed(&mode) << ", characters" << std::hex;
    for (const cc_t c : mode.c_cc) text << ' ' << static_cast<int>(c);
    return text.str();
}

// One line of /proc/PID/status, or of stat by field number (proc(5)).
std::string status_line(pid_t pid, const std::string& name) {
    std::istringstream status(read_whole_file("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(name + ":", 0) == 0) return line.substr(name.size() + 1);
    }
    return "(none)";
}
std::string stat_field(pid_t pid, std::size_t number) {
    const std::string text = read_whole_file("/proc/" + std::to_string(pid) + "/stat");
    std::istringstream rest(text.substr(std::min(text.size(), text.rfind(')') + 1)));
    std::string field;
    for (std::size_t at = 3; rest >> field; ++at) {
        if (at == number) return field;
    }
    return "(none)";
}

// What the kernel keeps of a process, read from outside, and the terminal
// it runs on.
struct Kept {
    const char* name;
    std::string (*read)(pid_t pid, int terminal);
    // Under wine the main thread's mask and the number of threads are
    // wine's own, and change from moment to moment as it works.
    bool under_wine = true;
};

std::string proc(pid_t pid, const char* file) {
    return read_whole_file("/proc/" + std::to_string(pid) + "/" + file);
}

const std::vector<Kept> kept = {
    {"resource limits", [](pid_t pid, int) { return proc(pid, "limits"); }},
    {"name", [](pid_t pid, int) { return proc(pid, "comm"); }},
    {"command line", [](pid_t pid, int) { return proc(pid, "cmdline"); }},
    {"OOM score adjustment", [](pid_t pid, int) { return proc(pid, "oom_score_adj"); }},
    {"scheduling policy and nice value",
     [](pid_t pid, int) {
         return "policy " + stat_field(pid, 41) + ", real-time priority " + stat_field(pid, 40) + ", nice " +
                stat_field(pid, 19);
     }},
    {"CPU affinity", [](pid_t pid, int) { return status_line(pid, "Cpus_allowed_list"); }},
    {"blocked signals", [](pid_t pid, int) { return status_line(pid, "SigBlk"); }, false},
    {"ignored signals", [](pid_t pid, int) { return status_line(pid, "SigIgn"); }},
    {"caught signals", [](pid_t pid, int) { return status_line(pid, "SigCgt"); }},
    {"threads", [](pid_t pid, int) { return status_line(pid, "Threads"); }, false},
    {"terminal modes", [](pid_t, int terminal) { return terminal_modes(terminal); }},
};

// The one difference named: the program ignores these two, which a
// stand-in leaves at their defaults (standard_output_posix.cpp). Where the
// process shows its dispositions (natively, and under qemu, which ignores
// for the guest and catches every other signal itself), they are ignored
// and so not caught, and no other disposition differs.
std::string as_the_program_holds(const std::string& attribute, const std::string& mask) {
    const bool ignored = attribute == "ignored signals";
    if (settings.windows || (!ignored && attribute != "caught signals")) return mask;
    std::istringstream hex(mask);
    unsigned long long bits = 0;
    hex >> std::hex >> bits;
    const unsigned long long own = 1ULL << (SIGPIPE - 1) | 1ULL << (SIGXFSZ - 1);
    bits = ignored ? bits | own : bits & ~own;
    std::ostringstream text;
    text << '\t' << std::hex << std::setfill('0') << std::setw(static_cast<int>(mask.size()) - 1) << bits;
    return text.str();
}

class AsTheReference : public ProcessTest, public testing::WithParamInterface<Link_case> {
protected:
    // Starts `file` as a program file named otherwise, in the planted state,
    // and reads what the kernel keeps of it once it has written its lines.
    std::map<std::string, std::string> kept_by(const std::string& file, std::string& terminal_before) {
        const std::string renamed = scratch.path(settings.windows ? "tick-tock.exe" : "tick-tock");
        ::unlink(renamed.c_str());
        {
            std::ifstream from(file, std::ios::binary);
            std::ofstream to(renamed, std::ios::binary);
            to << from.rdbuf();
        }
        ::chmod(renamed.c_str(), 0755);
        Pseudo_terminal terminal = planted_terminal();
        terminal_before = terminal_modes(terminal.terminal.get());
        Launch launch{{terminal.terminal.get(), terminal.terminal.get(), error.get()},
                      {"--an-option", "an argument", ""},
                      std::nullopt};
        start_off_its_defaults(launch);
        Child child(command_for(renamed), launch);
        // Its lines, as a terminal shows them: wine's console draws each
        // character between escape sequences of its own, and a space as a
        // move of the cursor.
        static const std::regex drawing("\x1b\\[[0-9;?]*[A-Za-z]");
        std::string got;
        const auto shown = [&] { return std::regex_replace(got, drawing, ""); };
        wait_until(
            [&] {
                got += read_bytes(terminal.controller.get(), 1, std::chrono::milliseconds(20));
                return shown().find("million") != std::string::npos || !child.running() || wrote_to_error();
            },
            patience);
        std::map<std::string, std::string> seen;
        if (shown().find("million") == std::string::npos) {
            seen["its lines"] = "none but \"" + got + "\", and " + ended(child);
            return seen;
        }
        for (const Kept& attribute : kept)
            seen[attribute.name] = attribute.read(child.pid(), terminal.terminal.get());
        if (!child.running()) seen["its lines"] = "written, and then " + ended(child);
        return seen;
    }
};

TEST_P(AsTheReference, KeepsWhatTheKernelKeepsOfIt) {
    const Link link = GetParam().link;
    if (program_file(link).empty())
        GTEST_SKIP() << "no " << GetParam().name << " program here (none built, or a sanitizer's)";
    ASSERT_FALSE(reference_file(link).empty()) << "no reference given (--reference, --static-reference)";
    std::string before_reference;
    std::string before_program;
    const auto reference = kept_by(reference_file(link), before_reference);
    ASSERT_EQ(reference.count("its lines"), 0U) << "the reference wrote " << reference.at("its lines");
    const auto program = kept_by(program_file(link), before_program);
    ASSERT_EQ(program.count("its lines"), 0U) << "heartbeat wrote " << program.at("its lines");
    for (const Kept& attribute : kept) {
        if (settings.windows && !attribute.under_wine) continue;
        EXPECT_EQ(program.at(attribute.name),
                  as_the_program_holds(attribute.name, reference.at(attribute.name)))
            << "its " << attribute.name << ": not as the reference's, started the same way";
    }
    EXPECT_EQ(reference.at("terminal modes"), before_reference)
        << "the reference changed its terminal's modes: the check cannot see a change";
    EXPECT_EQ(program.at("terminal modes"), before_program) << "it changed its terminal's modes";
}

INSTANTIATE_TEST_SUITE_P(Program, AsTheReference, testing::ValuesIn(link_kinds), named_case<Link_case>);

}  // namespace
