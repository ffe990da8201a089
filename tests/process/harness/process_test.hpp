// What every process test shares: how the harness was told to start the
// program (main.cpp), the lines a user expects from it, and the fixture that
// starts it with standard error going to a file that must stay empty.
//
// The lines' texts are the program's own (heartbeat.hpp): these cases judge
// how and when the lines come. What the texts must be is held once for the
// checks, in machinery/program.py, against which the README's examples and
// the archive's checks read the built program (readme_posix_examples,
// archive_checked), so a text spelt wrong in the program still fails.
#pragma once
#include "child_process.hpp"
#include "heartbeat.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace process_test {

// What the harness was told on its command line (main.cpp).
struct Settings {
    std::vector<std::string> command;
    bool windows = false;
    std::vector<std::string> kept_environment;
    std::string interposer;
    // Signals the build's own runtime catches (a sanitizer's), not the program.
    std::vector<int> caught_by_runtime;
    // The reference the start-up is held to: a stand-in that only writes its
    // lines, built and linked as the program is; and where the build makes
    // one, the statically linked program and its reference.
    std::string reference;
    std::string static_program;
    std::string static_reference;
    // The processor the program was built for (CMAKE_SYSTEM_PROCESSOR).
    std::string processor;
    // Started through an emulator (qemu, wine): what the kernel shows of the
    // process is the emulator's, and everything starts slower.
    bool emulated() const { return command.size() > 1; }
};
inline Settings settings;

// How long to wait for what comes at once: the first lines after a start, an
// end after a signal, more output once a reader reads again. Natively that
// is milliseconds; an emulator starting up on a busy machine takes seconds.
// A wrong program is named within these, not after the last-resort patience.
inline Clock::duration soon() {
    return settings.emulated() ? Clock::duration(std::chrono::seconds(60)) : std::chrono::seconds(5);
}

// Processor time within which a counting program reaches a state that is a
// few million passes away (milliseconds of a core): an emulator translates
// and starts up first.
inline double counting_budget() {
    return settings.emulated() ? 5 : 1;
}

// The program as the kernel shows it (its signal dispositions, threads and
// system calls) is there to see only where it runs natively.
inline bool sees_the_program_itself() {
    return !settings.emulated();
}

inline std::string line_end() {
    return settings.windows ? "\r\n" : "\n";
}
inline std::string start_line() {
    return std::string(heartbeat::start_text) + line_end();
}
inline std::string progress_line() {
    return std::string(heartbeat::progress_text) + line_end();
}

inline std::string output_with(std::size_t progress_lines) {
    std::string bytes = start_line();
    for (std::size_t i = 0; i < progress_lines; ++i) bytes += progress_line();
    return bytes;
}

// True when `bytes` is the start line and whole progress lines after it.
inline bool whole_lines(const std::string& bytes) {
    const std::size_t start = start_line().size();
    const std::size_t progress = progress_line().size();
    if (bytes.size() < start || (bytes.size() - start) % progress != 0) return false;
    return bytes == output_with((bytes.size() - start) / progress);
}

inline std::vector<std::string> environment_with(const std::vector<std::string>& extra) {
    std::vector<std::string> variables;
    for (const std::string& name : settings.kept_environment) {
        if (const char* value = std::getenv(name.c_str())) variables.push_back(name + "=" + value);
    }
    variables.insert(variables.end(), extra.begin(), extra.end());
    return variables;
}

inline std::string describe(std::optional<int> status) {
    if (!status) return "still running";
    if (WIFSIGNALED(*status)) return std::string("ended by signal ") + strsignal(WTERMSIG(*status));
    return "exited with status " + std::to_string(WEXITSTATUS(*status));
}

// What a user sees when heartbeat is ended from outside by `signal`. POSIX:
// the process ends by that very signal. Under wine the Windows program meets
// a console event (Ctrl+C) or a termination instead, and the exit status is
// wine's own choice (0 for Ctrl+C in wine 8), so what is left to see there is
// that the program ended at once.
inline bool ended_as_by(std::optional<int> status, int signal) {
    if (!status) return false;
    if (settings.windows) return true;
    return WIFSIGNALED(*status) && WTERMSIG(*status) == signal;
}

template <class Case>
std::string named_case(const testing::TestParamInfo<Case>& param_info) {
    return param_info.param.name;
}

// Standard error of every case goes to a file that must stay empty.
class ProcessTest : public testing::Test {
protected:
    Scratch_folder scratch;
    const std::string error_path = scratch.path("stderr");
    Fd error = open_file(error_path, O_WRONLY | O_CREAT | O_TRUNC);
    Fd no_input = open_file("/dev/null", O_RDONLY);

    Launch launch_with_output(int out) { return {{no_input.get(), out, error.get()}, {}, std::nullopt}; }

    void TearDown() override {
        const std::string said = read_whole_file(error_path);
        EXPECT_TRUE(said.empty()) << "heartbeat must never write to standard error, but wrote " << said.size()
                                  << " bytes: \"" << said.substr(0, 100)
                                  << (said.size() > 100 ? "\"..." : "\"");
    }

    // Anything on standard error is wrong at once: a case stops waiting.
    bool wrote_to_error() const { return file_size(error_path) > 0; }

    // Reads what the program writes until `count` bytes have come, the
    // stream ends, `limit` runs out or the program writes to standard error.
    std::string read_output(int fd, std::size_t count, Clock::duration limit) const {
        return read_bytes(fd, count, limit, [this] { return wrote_to_error(); });
    }

    // Waits until the child has used `seconds` more processor time: it is
    // alive and counting. Says at once when it has ended instead, or, where
    // the kernel shows the program itself, when it has fallen asleep.
    testing::AssertionResult busy_for(Child& child, double seconds) {
        const double from = child.cpu_time().total();
        return counts_until(
            child, [&] { return child.cpu_time().total() >= from + seconds; }, seconds + 1);
    }

    static std::string ended(Child& child) { return describe(child.wait_for_end(std::chrono::seconds(0))); }

    // Waits until `reached` holds while the child counts, and says why not
    // as soon as it can tell: the child ended; it sleeps where it should
    // count (seen natively only: an emulator waits on its own affairs), not
    // merely waiting for a CPU or for its reader; it
    // counted on for `budget` seconds of processor time (by default the
    // target's counting budget) without getting there. Each state waited
    // for this way comes within a few million passes, so a child that counts
    // for that long without reaching it never will; no speed is asserted.
    // A long watch gives a longer `limit` than the patience: a loaded
    // machine hands out processor time slowly.
    testing::AssertionResult counts_until(Child& child, const std::function<bool()>& reached,
                                          double budget = 0, Clock::duration limit = patience) {
        if (budget == 0) budget = counting_budget();
        const double from = child.cpu_time().total();
        double used = 0;
        // Seen sleeping, where the kernel shows the program itself: waiting
        // for a CPU or for its reader is no sleep (Sleep_watch).
        Sleep_watch watch;
        Activity last = Activity::runnable;
        const bool settled = wait_until(
            [&] {
                used = child.cpu_time().total() - from;
                if (sees_the_program_itself()) watch.look(last = child.activity());
                return reached() || !child.running() || used >= budget || watch.sleeps() || wrote_to_error();
            },
            limit);
        if (reached()) return testing::AssertionSuccess();
        if (wrote_to_error()) return testing::AssertionFailure() << "heartbeat wrote to standard error";
        if (!child.running()) return testing::AssertionFailure() << "heartbeat " << ended(child);
        if (watch.sleeps()) {
            const Cpu_share share = cpu_share_of(child.pid());
            return testing::AssertionFailure()
                   << "heartbeat sleeps where it should count (after " << used
                   << " s of processor time; mostly sleeping for a second, last seen " << name_of(last)
                   << "; ran " << share.ran << " s, waited for a CPU " << share.waited << " s)";
        }
        if (!settled) return testing::AssertionFailure() << "heartbeat got hardly any processor time";
        return testing::AssertionFailure() << "heartbeat counted for " << used << " s of processor time";
    }

    // Its standard output is still the very file the test gave it, with the
    // same status flags: nothing was reopened, closed or made (non-)blocking.
    struct Given_output {
        std::string target;
        std::optional<int> flags;
    };
    static Given_output as_given(int fd) {
        return {link_of("/proc/self/fd/" + std::to_string(fd)), open_file_flags(::getpid(), fd)};
    }
    // Silent since its output failed: not one write more than the count
    // taken then; and counting is the program's own work, so a program that
    // keeps asking the system about an output that will never take anything
    // again (a wait for room that the kernel answers at once) spends most of
    // its time in the kernel (four fifths, seen). Half, not less: where the
    // kernel keeps no separate count of interrupt time, a tick that lands in
    // an interrupt is charged to whatever ran, so a busy machine's
    // interrupts add system time to a program that makes no call. Wine
    // talks to its own server through writes of its own, so the count says
    // nothing of the Windows program there, and an emulator's time is its
    // own affair.
    static void expect_silent_since(const Child& child, long writes, const Child::Cpu_time& before) {
        if (!settings.windows) {
            EXPECT_EQ(child.write_calls(), writes) << "writes went on after the output had failed";
        }
        if (sees_the_program_itself()) {
            const Child::Cpu_time after = child.cpu_time();
            const double used = after.total() - before.total();
            EXPECT_LT(after.system - before.system, used / 2)
                << "of " << used << " s of processor time since the failure, " << after.system - before.system
                << " s went to system calls";
        }
    }
    static void expect_output_kept(const Child& child, const Given_output& given, const char* when) {
        // Given none, a Windows program has none either, while wine takes
        // the free descriptor 1 for files of its own.
        if (given.target.empty() && settings.windows) return;
        EXPECT_EQ(child.descriptor_target(1), given.target) << "standard output was replaced " << when;
        EXPECT_EQ(child.descriptor_flags(1), given.flags)
            << "standard output's status flags (octal " << std::oct << given.flags.value_or(-1)
            << ") were changed " << when << ", to octal " << child.descriptor_flags(1).value_or(-1)
            << std::dec;
    }
    static std::string link_of(const std::string& path) {
        std::array<char, 4096> target{};
        const ssize_t length = ::readlink(path.c_str(), target.data(), target.size());
        return length > 0 ? std::string(target.data(), static_cast<std::size_t>(length)) : std::string();
    }
};

// A TCP connection over the loopback, the program's end first. Given
// buffer_bytes, each end's buffer is that small (the accepted end takes the
// listener's), so that a full output is a few lines away; else the kernel's.
inline std::pair<Fd, Fd> loopback_connection(int buffer_bytes = 0) {
    Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (buffer_bytes > 0)
        ::setsockopt(listener.get(), SOL_SOCKET, SO_RCVBUF, &buffer_bytes, sizeof buffer_bytes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    auto* named = reinterpret_cast<sockaddr*>(&address);
    if (::bind(listener.get(), named, size) != 0 || ::listen(listener.get(), 1) != 0 ||
        ::getsockname(listener.get(), named, &size) != 0)
        return {};
    Fd program(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (buffer_bytes > 0)
        ::setsockopt(program.get(), SOL_SOCKET, SO_SNDBUF, &buffer_bytes, sizeof buffer_bytes);
    if (::connect(program.get(), named, size) != 0) return {};
    return {std::move(program), Fd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC))};
}

}  // namespace process_test
