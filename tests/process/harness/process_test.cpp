// heartbeat as a user sees it: the built program started as a real process
// with chosen standard streams, arguments and environment.
//
//   heartbeat_process_tests [gtest options] [--windows] [--keep-env=NAME,...]
//       [--interposer=LIBRARY] -- COMMAND...
//
// COMMAND starts the program: its path, or an emulator and the path (wine,
// qemu). --windows expects the Windows program (CR LF line ends, and Windows
// in place of POSIX signals); --keep-env names variables the emulator needs
// even where a case gives the program an empty environment. --interposer
// names the write-fault library to preload into the program, where it runs
// natively on Linux.
//
// The expected bytes are written out here as a user would check them, not
// taken from the program's own constants, so a wrong text fails.
#include "child_process.hpp"
#include "fault_record.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace process_test;

namespace {

struct Settings {
    std::vector<std::string> command;
    bool windows = false;
    std::vector<std::string> kept_environment;
    std::string interposer;
    // Signals the build's own runtime catches (a sanitizer's), not the program.
    std::vector<int> caught_by_runtime;
    // Started through an emulator (qemu, wine): what the kernel shows of the
    // process is the emulator's, and everything starts slower.
    bool emulated() const { return command.size() > 1; }
};
Settings settings;

// How long to wait for what comes at once: the first lines after a start, an
// end after a signal, more output once a reader reads again. Natively that
// is milliseconds; an emulator starting up on a busy machine takes seconds.
// A wrong program is named within these, not after the last-resort patience.
Clock::duration soon() {
    return settings.emulated() ? Clock::duration(std::chrono::seconds(60)) : std::chrono::seconds(5);
}

// Processor time within which a counting program reaches a state that is a
// few million passes away (milliseconds of a core): an emulator translates
// and starts up first.
double counting_budget() {
    return settings.emulated() ? 5 : 1;
}

// The program as the kernel shows it (its signal dispositions, threads and
// system calls) is there to see only where it runs natively.
bool sees_the_program_itself() {
    return !settings.emulated();
}

std::string start_line() {
    return settings.windows ? "Starting\r\n" : "Starting\n";
}
std::string progress_line() {
    return settings.windows ? "Another million\r\n" : "Another million\n";
}

std::string output_with(std::size_t progress_lines) {
    std::string bytes = start_line();
    for (std::size_t i = 0; i < progress_lines; ++i) bytes += progress_line();
    return bytes;
}

// True when `bytes` is the start line and whole progress lines after it.
bool whole_lines(const std::string& bytes) {
    const std::size_t start = start_line().size();
    const std::size_t progress = progress_line().size();
    if (bytes.size() < start || (bytes.size() - start) % progress != 0) return false;
    return bytes == output_with((bytes.size() - start) / progress);
}

std::vector<std::string> environment_with(const std::vector<std::string>& extra) {
    std::vector<std::string> variables;
    for (const std::string& name : settings.kept_environment) {
        if (const char* value = std::getenv(name.c_str())) variables.push_back(name + "=" + value);
    }
    variables.insert(variables.end(), extra.begin(), extra.end());
    return variables;
}

std::string describe(std::optional<int> status) {
    if (!status) return "still running";
    if (WIFSIGNALED(*status)) return std::string("ended by signal ") + strsignal(WTERMSIG(*status));
    return "exited with status " + std::to_string(WEXITSTATUS(*status));
}

// What a user sees when heartbeat is ended from outside by `signal`. POSIX:
// the process ends by that very signal. Under wine the Windows program meets
// a console event (Ctrl+C) or a termination instead, and the exit status is
// wine's own choice (0 for Ctrl+C in wine 8), so what is left to see there is
// that the program ended at once.
bool ended_as_by(std::optional<int> status, int signal) {
    if (!status) return false;
    if (settings.windows) return true;
    return WIFSIGNALED(*status) && WTERMSIG(*status) == signal;
}

template <class Case>
std::string named_case(const testing::TestParamInfo<Case>& param_info) {
    return param_info.param.name;
}

std::string signal_name(const testing::TestParamInfo<int>& param_info) {
    return sigabbrev_np(param_info.param);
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
    // count (seen natively only: an emulator waits on its own affairs); it
    // counted on for `budget` seconds of processor time (by default the
    // target's counting budget) without getting there. Each state waited
    // for this way comes within a few million passes, so a child that counts
    // for that long without reaching it never will; no speed is asserted.
    testing::AssertionResult counts_until(Child& child, const std::function<bool()>& reached,
                                          double budget = 0) {
        if (budget == 0) budget = counting_budget();
        const double from = child.cpu_time().total();
        double used = 0;
        int asleep_in_a_row = 0;
        const bool settled = wait_until([&] {
            used = child.cpu_time().total() - from;
            asleep_in_a_row = sees_the_program_itself() && child.asleep() ? asleep_in_a_row + 1 : 0;
            return reached() || !child.running() || used >= budget || asleep_in_a_row >= 40 ||
                   wrote_to_error();
        });
        if (reached()) return testing::AssertionSuccess();
        if (wrote_to_error()) return testing::AssertionFailure() << "heartbeat wrote to standard error";
        if (!child.running()) return testing::AssertionFailure() << "heartbeat " << ended(child);
        if (asleep_in_a_row >= 40) {
            return testing::AssertionFailure()
                   << "heartbeat sleeps where it should count (after " << used << " s of processor time)";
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

// --- The first lines, whatever the program is given -----------------------

enum class Input { at_end, closed, never_written, unread_data };
enum class Output { pipe, terminal };

struct Start_case {
    const char* name;
    std::vector<std::string> arguments;
    Input input;
    std::optional<std::vector<std::string>> environment;
    Output output;

    friend void PrintTo(const Start_case& given, std::ostream* out) { *out << given.name; }
};

class FirstLines : public ProcessTest, public testing::WithParamInterface<Start_case> {};

TEST_P(FirstLines, AreStartingThenProgressLinesWholeAndExact) {
    const Start_case& given = GetParam();
    if (given.output == Output::terminal && settings.windows) {
        GTEST_SKIP() << "wine puts a console of its own between a Windows program and a terminal";
    }

    Pipe input = make_pipe();
    if (given.input == Input::unread_data) {
        ASSERT_EQ(::write(input.write_end.get(), "stop\nq\n", 7), 7);
        input.write_end.reset();
    }
    Fd at_end = open_file("/dev/null", O_RDONLY);
    const int in = given.input == Input::closed   ? -1
                   : given.input == Input::at_end ? at_end.get()
                                                  : input.read_end.get();

    Pipe pipe = make_pipe();
    Pseudo_terminal terminal = make_raw_terminal();
    const bool to_terminal = given.output == Output::terminal;
    const int out = to_terminal ? terminal.terminal.get() : pipe.write_end.get();
    const int reader = to_terminal ? terminal.controller.get() : pipe.read_end.get();

    std::optional<std::vector<std::string>> environment;
    if (given.environment) environment = environment_with(*given.environment);
    const Given_output given_output = as_given(out);
    Child child(settings.command, {{in, out, error.get()}, given.arguments, environment});
    pipe.write_end.reset();

    const std::string expected = output_with(3);
    EXPECT_EQ(read_output(reader, expected.size(), soon()), expected);
    EXPECT_TRUE(child.running()) << describe(child.wait_for_end(std::chrono::seconds(0)));
    if (!to_terminal) expect_output_kept(child, given_output, "by its first lines");
}

INSTANTIATE_TEST_SUITE_P(
    Given, FirstLines,
    testing::Values(Start_case{"Nothing", {}, Input::at_end, std::nullopt, Output::pipe},
                    Start_case{"Arguments",
                               {"--help", "-n", "5", "", "--", "stop now", "\xc3\xa9t\xc3\xa9"},
                               Input::at_end,
                               std::nullopt,
                               Output::pipe},
                    Start_case{"InputClosed", {}, Input::closed, std::nullopt, Output::pipe},
                    Start_case{"InputNeverWritten", {}, Input::never_written, std::nullopt, Output::pipe},
                    Start_case{"InputWithUnreadData", {}, Input::unread_data, std::nullopt, Output::pipe},
                    Start_case{
                        "EmptyEnvironment", {}, Input::at_end, std::vector<std::string>{}, Output::pipe},
                    Start_case{"UnusualEnvironment",
                               {},
                               Input::at_end,
                               std::vector<std::string>{"HEARTBEAT_INTERVAL=10", "LC_ALL=tr_TR.UTF-8",
                                                        "POSIXLY_CORRECT=1"},
                               Output::pipe},
                    Start_case{"Terminal", {}, Input::at_end, std::nullopt, Output::terminal}),
    named_case<Start_case>);

// --- Output to a file ------------------------------------------------------

TEST_F(ProcessTest, AFileHoldsOnlyWholeLinesAndAnInterruptAddsNothing) {
    const std::string path = scratch.path("out");
    Child child(settings.command, launch_with_output(open_file(path, O_WRONLY | O_CREAT | O_TRUNC).get()));

    // Each line is complete the moment the file grows.
    long size = 0;
    ASSERT_TRUE(counts_until(
        child,
        [&] {
            size = file_size(path);
            EXPECT_TRUE(whole_lines(read_whole_file(path).substr(0, static_cast<std::size_t>(size))) ||
                        size == 0)
                << "the file was seen holding part of a line: " << size << " bytes";
            return size >= static_cast<long>(output_with(3).size());
        }))
        << "only " << size << " bytes were written";

    // Interrupt right after a line has landed.
    const long before = file_size(path);
    ASSERT_TRUE(counts_until(child, [&] { return file_size(path) != before; }));
    child.send(SIGINT);
    const auto status = child.wait_for_end(soon());
    EXPECT_TRUE(ended_as_by(status, SIGINT)) << describe(status);
    const std::string written = read_whole_file(path);
    EXPECT_TRUE(whole_lines(written)) << "the interrupt left " << written.size() << " bytes";
}

// --- Output that fails -----------------------------------------------------

enum class Failure { reader_gone, full_device, no_output };

struct Failure_case {
    const char* name;
    Failure failure;

    friend void PrintTo(const Failure_case& given, std::ostream* out) { *out << given.name; }
};

class FailingOutput : public ProcessTest, public testing::WithParamInterface<Failure_case> {};

// The program neither ends nor complains: it goes on counting in silence, and
// no further write reaches the operating system.
TEST_P(FailingOutput, LeavesItCountingSilently) {
    Pipe pipe = make_pipe();
    Fd full = open_file("/dev/full", O_WRONLY);
    const Failure failure = GetParam().failure;
    const int out = failure == Failure::reader_gone   ? pipe.write_end.get()
                    : failure == Failure::full_device ? full.get()
                                                      : -1;
    const Given_output given_output = as_given(out);
    Child child(settings.command, launch_with_output(out));
    pipe.write_end.reset();

    if (failure == Failure::reader_gone) {
        const std::string expected = output_with(1);
        ASSERT_EQ(read_output(pipe.read_end.get(), expected.size(), soon()), expected);
        expect_output_kept(child, given_output, "before the failure");
        pipe.read_end.reset();
    }

    // By the time it has counted for a while, it has met the failure.
    ASSERT_TRUE(busy_for(child, 0.3));
    const long writes = child.write_calls();
    ASSERT_TRUE(busy_for(child, 0.5));
    EXPECT_TRUE(child.running()) << describe(child.wait_for_end(std::chrono::seconds(0)));
    expect_output_kept(child, given_output, "after the failure");
    if (!settings.windows) {
        // Wine talks to its own server through writes of its own, so the
        // count says nothing of the Windows program there.
        EXPECT_EQ(child.write_calls(), writes) << "writes went on after the output had failed";
    }
}

INSTANTIATE_TEST_SUITE_P(Output, FailingOutput,
                         testing::Values(Failure_case{"PipeWhoseReaderExits", Failure::reader_gone},
                                         Failure_case{"FullDevice", Failure::full_device},
                                         Failure_case{"NoStandardOutputAtAll", Failure::no_output}),
                         named_case<Failure_case>);

// --- Faults put into its writes ----------------------------------------------

// What the interposer has seen so far (all zero before its first call).
write_faults::Record record_in(const std::string& path) {
    write_faults::Record record;
    const std::string bytes = read_whole_file(path);
    if (bytes.size() == sizeof record) std::memcpy(&record, bytes.data(), sizeof record);
    return record;
}

enum class Outcome {
    unharmed,  // the output is byte for byte what it is without the fault
    cut,       // exactly the first `cut_at` bytes went, then silence for good
};

struct Fault_case {
    const char* name;
    // The interposer's fault (see ../faults/write_faults.cpp); nullptr sets
    // a real file size limit of `cut_at` bytes on the child instead.
    const char* fault;
    Outcome outcome;
    std::size_t cut_at = 0;

    friend void PrintTo(const Fault_case& given, std::ostream* out) { *out << given.name; }
};

class FaultyWrites : public ProcessTest, public testing::WithParamInterface<Fault_case> {
protected:
    const std::string output_path = scratch.path("out");
    const std::string record_path = scratch.path("record");

    // The output and the record, read while the child is stopped between two
    // write calls, so that they agree; the child then goes on.
    struct Snapshot {
        std::string output;
        write_faults::Record record;
    };
    Snapshot between_writes(Child& child) {
        while (true) {
            child.send(SIGSTOP);
            EXPECT_TRUE(wait_until([&] { return child.stopped() || !child.running(); }, soon()));
            const write_faults::Record record = record_in(record_path);
            if (record.calls == record.returned || !child.running()) {
                Snapshot seen{read_whole_file(output_path), record};
                if (child.running()) child.send(SIGCONT);
                return seen;
            }
            child.send(SIGCONT);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
};

std::size_t lines_in(const std::string& bytes) {
    return static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), '\n'));
}

// The first `size` bytes the program writes when nothing goes wrong.
std::string first_bytes(std::size_t size) {
    return output_with(size / progress_line().size() + 1).substr(0, size);
}

// Short, interrupted and "try again" writes are finished exactly where they
// stopped; a full disk, an I/O error or a size limit leaves what went and
// ends the output for good, while the program counts on, silent.
TEST_P(FaultyWrites, LeaveWhatWentAndNeverEndIt) {
    const Fault_case& given = GetParam();
    if (settings.windows) {
        GTEST_SKIP() << "a POSIX matter: under wine an LD_PRELOAD library sees wine's own calls, not the "
                        "Windows program's writes, and a file size limit has no Windows counterpart";
    }
    const bool real_limit = given.fault == nullptr;
    if (!real_limit && settings.interposer.empty()) {
        GTEST_SKIP()
            << "the write-fault interposer is preloaded only into a Linux program that runs natively: "
               "under an emulator (qemu) LD_PRELOAD would reach the emulator, not the program";
    }

    const Fd out = open_file(output_path, O_WRONLY | O_CREAT | O_TRUNC);
    Launch launch = launch_with_output(out.get());
    std::optional<long> file_size_limit;
    if (real_limit) {
        file_size_limit = static_cast<long>(given.cut_at);
    } else {
        {
            const Fd record = open_file(record_path, O_WRONLY | O_CREAT | O_TRUNC);
            ASSERT_EQ(::ftruncate(record.get(), sizeof(write_faults::Record)), 0);
        }
        launch.environment = environment_with({
            "LD_PRELOAD=" + settings.interposer,
            std::string(write_faults::fault_variable) + "=" + given.fault,
            std::string(write_faults::record_variable) + "=" + record_path,
        });
    }
    Child child(settings.command, launch, file_size_limit);

    if (given.outcome == Outcome::unharmed) {
        const std::size_t enough = output_with(4).size();
        ASSERT_TRUE(counts_until(child, [&] { return file_size(output_path) >= static_cast<long>(enough); }))
            << "with the fault, output stopped after " << file_size(output_path)
            << " bytes; the interposer saw " << record_in(record_path).calls << " write calls, "
            << record_in(record_path).injected << " of them failed or cut short on purpose";
        const Snapshot seen = between_writes(child);
        EXPECT_EQ(seen.output, first_bytes(seen.output.size()))
            << "with the fault, the output must be byte for byte what it is without it";
        ASSERT_GT(seen.record.calls, 0U) << "the program's writes no longer pass through the interposer";
        EXPECT_EQ(seen.record.bytes, seen.output.size());
        if (*given.fault == '\0') {
            EXPECT_EQ(seen.record.calls, lines_in(seen.output))
                << "each line must reach the system in one write";
        } else {
            EXPECT_GT(seen.record.injected, 0U) << "the fault was never put in";
        }
        ASSERT_TRUE(busy_for(child, 0.1));
        return;
    }

    // The failure is met, then the program counts on in silence.
    if (real_limit) {
        ASSERT_TRUE(
            counts_until(child, [&] { return file_size(output_path) >= static_cast<long>(given.cut_at); }))
            << "the output stopped at " << file_size(output_path) << " bytes, short of the limit";
    } else {
        ASSERT_TRUE(counts_until(child, [&] { return record_in(record_path).failed_at != 0; }))
            << "no write met the failure; the interposer saw " << record_in(record_path).calls << " calls";
    }
    ASSERT_TRUE(busy_for(child, 0.3));
    const long writes = child.write_calls();
    const std::uint64_t calls = record_in(record_path).calls;
    ASSERT_TRUE(busy_for(child, 0.5));
    EXPECT_EQ(read_whole_file(output_path), first_bytes(given.cut_at)) << "the bytes that went must stay";
    EXPECT_EQ(child.write_calls(), writes) << "writes went on after the output had failed";
    if (!real_limit) {
        const write_faults::Record record = record_in(record_path);
        EXPECT_EQ(record.calls, record.failed_at) << "a write was tried again after the failure";
        EXPECT_EQ(record.calls, calls);
    }
    EXPECT_TRUE(child.running()) << ended(child);
}

INSTANTIATE_TEST_SUITE_P(
    Output, FaultyWrites,
    testing::Values(Fault_case{"NoFault", "", Outcome::unharmed},
                    Fault_case{"OneByteAWrite", "short:1", Outcome::unharmed},
                    Fault_case{"EveryOtherWriteInterrupted", "every-other:EINTR", Outcome::unharmed},
                    Fault_case{"EveryOtherWriteTryAgainOnABlockingOutput", "every-other:EAGAIN",
                               Outcome::unharmed},
                    // Nine bytes of "Starting\n", one progress line, then part of the next.
                    Fault_case{"DiskFullInTheMiddleOfALine", "ENOSPC@32", Outcome::cut, 32},
                    Fault_case{"IOErrorAtTheFirstLine", "EIO@0", Outcome::cut, 0},
                    Fault_case{"FileTooLargeInTheMiddleOfALine", "EFBIG@60", Outcome::cut, 60},
                    Fault_case{"RealFileSizeLimitInTheMiddleOfALine", nullptr, Outcome::cut, 48}),
    named_case<Fault_case>);

// --- Its own loop --------------------------------------------------------------

// The program counts every pass of its loop rather than letting the compiler
// fold a million of them away. No core comes near one pass per cycle of a
// 20 GHz clock, so more than 20,000 lines per second of processor time can
// only mean passes were skipped: this bounds the physics, not the speed.
TEST_F(ProcessTest, CountsEveryPassOfItsOwnLoop) {
    const std::string path = scratch.path("out");
    Child child(settings.command, launch_with_output(open_file(path, O_WRONLY | O_CREAT | O_TRUNC).get()));
    ASSERT_TRUE(counts_until(child, [&] { return file_size(path) > 0; }));
    ASSERT_TRUE(busy_for(child, 0.5));
    const double seconds = child.cpu_time().total();
    const long size = file_size(path);
    const auto lines = static_cast<double>(size - static_cast<long>(start_line().size())) /
                       static_cast<double>(progress_line().size());
    EXPECT_LE(lines, 20'000 * seconds)
        << lines << " lines in " << seconds << " s of processor time: its loop does not count every pass";
}

// --- Many copies, one output ---------------------------------------------------

struct Shared_output_case {
    const char* name;
    bool file;  // one file opened for appending by each (>>), else one pipe

    friend void PrintTo(const Shared_output_case& given, std::ostream* out) { *out << given.name; }
};

class ManyCopies : public ProcessTest, public testing::WithParamInterface<Shared_output_case> {};

// Lines from several copies never mix: each is one write of far less than
// PIPE_BUF bytes, which a pipe or a file opened for appending keeps whole.
TEST_P(ManyCopies, WriteWholeLinesThatNeverMix) {
    const Shared_output_case& given = GetParam();
    const std::size_t copies = 2 * std::max(1U, std::thread::hardware_concurrency());
    const std::string path = scratch.path("out");
    Pipe pipe = make_pipe();
    std::vector<std::unique_ptr<Child>> children;
    for (std::size_t i = 0; i < copies; ++i) {
        const Fd appending = given.file ? open_file(path, O_WRONLY | O_CREAT | O_APPEND) : Fd();
        const int out = given.file ? appending.get() : pipe.write_end.get();
        children.push_back(std::make_unique<Child>(settings.command, launch_with_output(out)));
    }
    pipe.write_end.reset();

    // Everything they write, read as it comes and taken apart line by line;
    // a tail shorter than a line may still be on its way.
    Fd file = given.file ? open_file(path, O_RDONLY) : Fd();
    const int source = given.file ? file.get() : pipe.read_end.get();
    std::string received;
    std::size_t at = 0;
    std::size_t start_lines = 0;
    std::size_t progress_lines = 0;
    bool mixed = false;
    const auto take_what_came = [&](Clock::duration wait) {
        if (given.file) {
            std::array<char, 1 << 16> buffer{};
            for (ssize_t got; (got = ::read(source, buffer.data(), buffer.size())) > 0;) {
                received.append(buffer.data(), static_cast<std::size_t>(got));
            }
        } else {
            received += read_bytes(source, 1 << 24, wait);
        }
        while (!mixed && at < received.size()) {
            if (received.compare(at, start_line().size(), start_line()) == 0) {
                ++start_lines;
                at += start_line().size();
            } else if (received.compare(at, progress_line().size(), progress_line()) == 0) {
                ++progress_lines;
                at += progress_line().size();
            } else {
                const std::string_view tail = std::string_view(received).substr(at);
                mixed = !start_line().starts_with(tail) && !progress_line().starts_with(tail);
                break;
            }
        }
        return mixed;
    };
    const auto where_mixed = [&] {
        return "lines mixed or cut at byte " + std::to_string(at) + ": \"" +
               received.substr(at > 20 ? at - 20 : 0, 60) + "\"";
    };

    EXPECT_TRUE(wait_until(
        [&] { return take_what_came(std::chrono::milliseconds(50)) || start_lines >= copies; }, soon()))
        << start_lines << " of " << copies << " copies wrote their start line";
    const auto until = Clock::now() + std::chrono::seconds(3);
    wait_until([&] { return take_what_came(std::chrono::milliseconds(50)) || Clock::now() >= until; });

    // Each one stopped, what they wrote is complete.
    for (std::size_t i = 0; i < copies; ++i) {
        EXPECT_TRUE(children[i]->running()) << "copy " << i + 1 << " " << ended(*children[i]);
        if (children[i]->running()) children[i]->send(SIGSTOP);
    }
    for (auto& child : children) {
        EXPECT_TRUE(wait_until([&] { return child->stopped() || !child->running(); }, soon()));
    }
    // Drained to the end, however many reads it takes: one may stop at any
    // byte (its buffer full, or its time run out on a busy machine).
    wait_until([&] {
        const std::size_t before = received.size();
        return take_what_came(std::chrono::milliseconds(200)) || received.size() == before;
    });
    EXPECT_FALSE(mixed) << where_mixed();
    EXPECT_EQ(at, received.size()) << where_mixed();
    EXPECT_EQ(start_lines, copies) << "every copy's start line, once";
    EXPECT_GT(progress_lines, copies) << "the copies wrote hardly anything";
}

INSTANTIATE_TEST_SUITE_P(Output, ManyCopies,
                         testing::Values(Shared_output_case{"OnePipe", false},
                                         Shared_output_case{"OneFileOpenedForAppending", true}),
                         named_case<Shared_output_case>);

// --- A reader that is slow or paused ---------------------------------------

struct Held_up_case {
    const char* name;
    bool non_blocking;       // the pipe was left non-blocking by another program
    bool stop_and_continue;  // Ctrl+Z and fg while the writer waits

    friend void PrintTo(const Held_up_case& given, std::ostream* out) { *out << given.name; }
};

class HeldUpReader : public ProcessTest, public testing::WithParamInterface<Held_up_case> {};

// The writer waits for the reader, however long, and loses nothing: once the
// reader takes more, whole lines go on arriving.
TEST_P(HeldUpReader, IsWaitedForAndLosesNothing) {
    const Held_up_case& given = GetParam();
    if (given.non_blocking && settings.windows) {
        GTEST_SKIP() << "a non-blocking descriptor is a POSIX matter: a Windows program's pipe handle has no "
                        "such mode";
    }
    Pipe pipe = make_pipe();
    // A small pipe fills after a few hundred lines, even under an emulator.
    ::fcntl(pipe.write_end.get(), F_SETPIPE_SZ, 4096);
    if (given.non_blocking) {
        ASSERT_EQ(::fcntl(pipe.write_end.get(), F_SETFL, O_NONBLOCK), 0);
    }
    const Given_output given_output = as_given(pipe.write_end.get());
    Child child(settings.command, launch_with_output(pipe.write_end.get()));
    pipe.write_end.reset();

    std::string received = read_output(pipe.read_end.get(), start_line().size(), soon());
    ASSERT_EQ(received, start_line());

    // Nobody reads: the pipe fills and the writer sleeps instead of counting
    // or giving up. Seen asleep several times in a row, it truly waits; one
    // that goes on using the processor once the pipe is full does not.
    // Full for a line: what the start line took from the pipe's page may not
    // have been given back yet, so a line may not fit while fewer than two
    // lines' room is left.
    const auto pipe_full = [&] {
        int queued = 0;
        return ::ioctl(pipe.read_end.get(), FIONREAD, &queued) == 0 &&
               queued > 4096 - 2 * static_cast<int>(progress_line().size());
    };
    std::optional<double> cpu_when_full;
    double used_since_full = 0;
    int asleep_in_a_row = 0;
    // However slowly the build counts (a sanitizer's, unoptimised), each
    // line comes within the counting budget of the one before.
    int queued_before = -1;
    double cpu_at_growth = 0;
    const auto filling = [&] {
        int queued = 0;
        ::ioctl(pipe.read_end.get(), FIONREAD, &queued);
        if (queued != queued_before) {
            queued_before = queued;
            cpu_at_growth = child.cpu_time().total();
        }
        return pipe_full() || child.cpu_time().total() - cpu_at_growth >= counting_budget();
    };
    ASSERT_TRUE(counts_until(child, filling, 1e9)) << "the pipe never filled";
    ASSERT_TRUE(pipe_full()) << "heartbeat stopped writing before the pipe was full: "
                             << child.cpu_time().total() - cpu_at_growth
                             << " s of processor time since the last line";
    ASSERT_TRUE(wait_until([&] {
        const double cpu = child.cpu_time().total();
        if (!cpu_when_full) cpu_when_full = cpu;
        used_since_full = cpu - *cpu_when_full;
        asleep_in_a_row = child.asleep() ? asleep_in_a_row + 1 : 0;
        return asleep_in_a_row >= 20 || !child.running() || used_since_full >= counting_budget() ||
               wrote_to_error();
    })) << "the writer never waited for the full pipe";
    ASSERT_TRUE(child.running()) << "heartbeat should wait for the reader, but " << ended(child);
    ASSERT_LT(used_since_full, counting_budget())
        << "heartbeat does not wait for the full pipe: it used " << used_since_full
        << " s of processor time while the pipe stayed full";

    if (given.stop_and_continue) {
        child.send(SIGSTOP);
        ASSERT_TRUE(wait_until([&] { return child.stopped(); }, soon()));
        child.send(SIGCONT);
    }

    // Everything written is still there, in whole lines, and more follows.
    const std::size_t enough = 4096 + 10 * progress_line().size();
    received += read_output(pipe.read_end.get(), enough, soon());
    EXPECT_EQ(received.size(), enough + start_line().size()) << "output stopped after the reader was held up";
    const std::size_t whole =
        received.size() - (received.size() - start_line().size()) % progress_line().size();
    EXPECT_TRUE(whole_lines(received.substr(0, whole)))
        << "lines were cut or lost while the reader was held up";
    EXPECT_TRUE(child.running()) << describe(child.wait_for_end(std::chrono::seconds(0)));
    expect_output_kept(child, given_output, "while the reader was held up");
}

INSTANTIATE_TEST_SUITE_P(Pipe, HeldUpReader,
                         testing::Values(Held_up_case{"Blocking", false, false},
                                         Held_up_case{"BlockingStoppedAndContinued", false, true},
                                         Held_up_case{"NonBlocking", true, false},
                                         Held_up_case{"NonBlockingStoppedAndContinued", true, true}),
                         named_case<Held_up_case>);

// --- Ended from outside ------------------------------------------------------

class EndedFromOutside : public ProcessTest, public testing::WithParamInterface<int> {};

// The default reaction ends it at once: no final line, no message.
TEST_P(EndedFromOutside, EndsByTheSignalAndAddsNothing) {
    const int signal = GetParam();
    Pipe pipe = make_pipe();
    Child child(settings.command, launch_with_output(pipe.write_end.get()));
    pipe.write_end.reset();

    std::string received = read_output(pipe.read_end.get(), output_with(1).size(), soon());
    ASSERT_EQ(received, output_with(1));
    child.send(signal);
    const auto status = child.wait_for_end(soon());
    ASSERT_TRUE(ended_as_by(status, signal)) << describe(status);

    received += read_output(pipe.read_end.get(), 1 << 20, soon());
    EXPECT_TRUE(whole_lines(received)) << "after the signal: " << received.substr(output_with(1).size());
}

INSTANTIATE_TEST_SUITE_P(Signal, EndedFromOutside, testing::Values(SIGINT, SIGTERM, SIGHUP), signal_name);

// --- What it was started with --------------------------------------------------

using Signal_set = std::uint64_t;  // as /proc/PID/status shows one: bit N-1 for signal N

Signal_set signal_set(const std::vector<int>& signals) {
    Signal_set set = 0;
    for (int signal : signals) set |= Signal_set{1} << (signal - 1);
    return set;
}

Signal_set status_signal_set(const Child& child, std::string_view field) {
    const std::string hex = child.status_field(field);
    return hex.empty() ? ~Signal_set{0} : std::stoull(hex, nullptr, 16);
}

std::string signal_names(Signal_set set) {
    std::string names;
    for (int signal = 1; signal <= 64; ++signal) {
        if ((set & signal_set({signal})) == 0) continue;
        const char* name = signal < NSIG ? sigabbrev_np(signal) : nullptr;
        names +=
            (names.empty() ? "SIG" : " SIG") + (name != nullptr ? std::string(name) : std::to_string(signal));
    }
    return names.empty() ? "none" : names;
}

// The C library keeps the signals from 32 up to SIGRTMIN for its own use and
// changes no disposition of theirs, so the program is given those as this
// test was given them (a build root may hand them down ignored).
Signal_set reserved_signals_given() {
    Signal_set reserved = 0;
    for (int signal = 32; signal < SIGRTMIN; ++signal) reserved |= signal_set({signal});
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("SigIgn:", 0) == 0) return std::stoull(line.substr(7), nullptr, 16) & reserved;
    }
    return 0;
}

struct Disposition_case {
    const char* name;
    std::vector<int> ignored;  // as the starter left them

    friend void PrintTo(const Disposition_case& given, std::ostream* out) { *out << given.name; }
};

class StartedWith : public ProcessTest, public testing::WithParamInterface<Disposition_case> {};

// It keeps what it inherited: a signal its starter ignored stays ignored
// (nohup's SIGHUP, a script's background job's SIGINT and SIGQUIT), every
// other one stays at its default, and it catches none. Only a reader gone or
// a file size limit reached must make writes fail rather than end it, so
// SIGPIPE and SIGXFSZ are ignored whatever it was given. It counts on one
// thread.
TEST_P(StartedWith, SignalsKeepTheirDispositionsButThoseOfFailingWrites) {
    const Disposition_case& given = GetParam();
    Pipe pipe = make_pipe();
    Launch launch = launch_with_output(pipe.write_end.get());
    launch.ignored_signals = given.ignored;
    Child child(settings.command, launch);
    pipe.write_end.reset();
    std::string received = read_output(pipe.read_end.get(), output_with(1).size(), soon());
    ASSERT_EQ(received, output_with(1));

    if (sees_the_program_itself()) {
        std::vector<int> ignored = given.ignored;
        ignored.insert(ignored.end(), {SIGPIPE, SIGXFSZ});
        const Signal_set seen_ignored = status_signal_set(child, "SigIgn");
        const Signal_set seen_caught =
            status_signal_set(child, "SigCgt") & ~signal_set(settings.caught_by_runtime);
        const Signal_set expected_ignored = signal_set(ignored) | reserved_signals_given();
        EXPECT_EQ(seen_ignored, expected_ignored)
            << "ignored: " << signal_names(seen_ignored) << "; expected " << signal_names(expected_ignored);
        EXPECT_EQ(seen_caught, 0U) << "caught: " << signal_names(seen_caught);
        EXPECT_EQ(child.status_field("Threads"), "1") << "heartbeat counts on one thread";
    }

    // An ignored SIGHUP (the terminal closed under nohup) leaves it counting.
    const bool hang_up_ignored =
        std::find(given.ignored.begin(), given.ignored.end(), SIGHUP) != given.ignored.end();
    if (hang_up_ignored) {
        child.send(SIGHUP);
        received += read_output(pipe.read_end.get(), 3 * progress_line().size(), soon());
        ASSERT_TRUE(child.running()) << "after SIGHUP, which it was started with ignored, heartbeat "
                                     << ended(child);
        EXPECT_EQ(received, output_with(4)) << "it should count on after SIGHUP";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Inherited, StartedWith,
    testing::Values(Disposition_case{"EveryDefault", {}}, Disposition_case{"AsNohupStartsIt", {SIGHUP}},
                    Disposition_case{"AsABackgroundJobOfAScript", {SIGINT, SIGQUIT}},
                    Disposition_case{"WithWriteFailuresIgnoredAlready", {SIGPIPE, SIGXFSZ, SIGHUP}},
                    Disposition_case{"WithManyIgnored",
                                     {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGALRM}}),
    named_case<Disposition_case>);

// --- What it asks of the system --------------------------------------------------

// Every system call of a running copy, as strace sees them: the name of each.
std::vector<std::string> call_names(const std::string& trace) {
    std::vector<std::string> names;
    std::istringstream lines(trace);
    for (std::string line; std::getline(lines, line);) {
        // "PID name(arguments) = result", or "PID <... name resumed> ..."
        std::istringstream words(line);
        std::string pid;
        std::string call;
        words >> pid >> call;
        if (call == "<..." && (words >> call)) {
            names.push_back(call);
            continue;
        }
        if (call.rfind("+++", 0) == 0 || call.rfind("---", 0) == 0) {
            names.push_back(call + " " + line.substr(line.find(call) + call.size()));
            continue;
        }
        names.push_back(call.substr(0, call.find('(')));
    }
    return names;
}

struct Calls_case {
    const char* name;
    bool non_blocking_and_full;  // the output, left non-blocking by another program, fills up
    std::vector<std::string> allowed;

    friend void PrintTo(const Calls_case& given, std::ostream* out) { *out << given.name; }
};

class OnceStarted : public ProcessTest, public testing::WithParamInterface<Calls_case> {};

// Once it counts, it only writes its lines: no other system call, and a
// wait for room only where the output is non-blocking and full.
TEST_P(OnceStarted, MakesNoSystemCallButItsWrites) {
    const Calls_case& given = GetParam();
    if (!sees_the_program_itself()) {
        GTEST_SKIP() << "under an emulator the system calls seen are the emulator's, not the program's";
    }
    const std::string strace = "/usr/bin/strace";
    ASSERT_EQ(::access(strace.c_str(), X_OK), 0) << strace << " is missing: run scripts/install-test-tools";
    Pipe pipe = make_pipe();
    ::fcntl(pipe.write_end.get(), F_SETPIPE_SZ, 4096);
    if (given.non_blocking_and_full) {
        ASSERT_EQ(::fcntl(pipe.write_end.get(), F_SETFL, O_NONBLOCK), 0);
    }
    Launch launch = launch_with_output(pipe.write_end.get());
    launch.traceable = true;
    Child child(settings.command, launch);
    pipe.write_end.reset();
    std::string received = read_output(pipe.read_end.get(), output_with(1).size(), soon());
    ASSERT_EQ(received, output_with(1));

    const std::string trace_path = scratch.path("trace");
    const std::string tracer_said = scratch.path("strace-said");
    const Fd tracer_error = open_file(tracer_said, O_WRONLY | O_CREAT | O_TRUNC);
    Child tracer({strace, "-f", "-qq", "-o", trace_path, "-p", std::to_string(child.pid())},
                 {{no_input.get(), tracer_error.get(), tracer_error.get()}, {}, std::nullopt});
    ASSERT_TRUE(
        wait_until([&] { return child.status_field("TracerPid") != "0" || !tracer.running(); }, soon()))
        << "strace did not attach";
    ASSERT_TRUE(tracer.running()) << "strace " << ended(tracer) << ": " << read_whole_file(tracer_said);
    // A while of counting: a thousand lines or two seconds of its processor
    // time, whichever comes first (a sanitizer's build counts slowly). With
    // the output full, the reader empties the pipe each time it is full
    // again, so the writer keeps meeting a full pipe. (Emptied, since the
    // room a reader makes in a pipe's page is not written into again until
    // the whole page is read.)
    // Full for a line: less room left than the first lines the test read,
    // which the pipe's page does not give back, and a line.
    const std::size_t line = progress_line().size();
    const auto pipe_full = [&] {
        int queued = 0;
        return ::ioctl(pipe.read_end.get(), FIONREAD, &queued) == 0 &&
               queued > 4096 - static_cast<int>(output_with(1).size() + line);
    };
    const double from = child.cpu_time().total();
    std::size_t bytes_read = 0;
    bool seen_waiting = false;  // asleep with the pipe full: in its wait for room
    while (bytes_read < 1000 * line && child.cpu_time().total() - from < 2 && child.running()) {
        if (given.non_blocking_and_full) {
            ASSERT_TRUE(counts_until(child, pipe_full, 1e9)) << "the pipe did not fill again";
            if (wait_until([&] { return child.asleep(); }, std::chrono::seconds(1))) seen_waiting = true;
        }
        int queued = 0;
        ::ioctl(pipe.read_end.get(), FIONREAD, &queued);
        const std::size_t wanted =
            given.non_blocking_and_full ? static_cast<std::size_t>(queued) : 1000 * line - bytes_read;
        bytes_read += read_output(pipe.read_end.get(), wanted, std::chrono::milliseconds(200)).size();
    }
    ASSERT_TRUE(child.running()) << "heartbeat " << ended(child);
    ASSERT_GT(bytes_read, 0U) << "output stopped under strace";
    tracer.send(SIGINT);
    ASSERT_TRUE(tracer.wait_for_end(soon())) << "strace did not let go";
    ASSERT_TRUE(child.running()) << "heartbeat " << ended(child);

    std::map<std::string, int> counted;
    for (const std::string& name : call_names(read_whole_file(trace_path))) ++counted[name];
    std::string unexpected;
    for (const auto& [name, times] : counted) {
        if (std::find(given.allowed.begin(), given.allowed.end(), name) == given.allowed.end()) {
            unexpected += " " + name + " (" + std::to_string(times) + " times)";
        }
    }
    EXPECT_EQ(unexpected, "") << "system calls other than its writes:" << unexpected;
    if (given.non_blocking_and_full && seen_waiting) {
        EXPECT_GT(counted["poll"] + counted["ppoll"] + counted["restart_syscall"], 0)
            << "it waited for the full pipe, yet strace saw no wait for room";
    }
    // All but what the pipe held when strace came (256 lines at most).
    const auto lines_read = static_cast<long>(bytes_read / line);
    EXPECT_GE(counted["write"] + counted["writev"], std::max(1L, lines_read - 257))
        << "strace saw too few of its writes for " << lines_read << " lines";
}

INSTANTIATE_TEST_SUITE_P(Output, OnceStarted,
                         testing::Values(Calls_case{"ReadAsItComes", false, {"write", "writev"}},
                                         // A wait cut short by strace's arrival resumes as restart_syscall.
                                         Calls_case{"NonBlockingAndFull",
                                                    true,
                                                    {"write", "writev", "poll", "ppoll", "restart_syscall"}}),
                         named_case<Calls_case>);

// --- A long run ------------------------------------------------------------------

class Soak : public ProcessTest {
protected:
    // Its own resident memory: heap, stack and data (RssAnon), which a leak
    // or a growing buffer would add to. Resident pages of its files (its code,
    // the C library's) are left out: the kernel drops and reloads those as
    // memory runs short elsewhere.
    static long own_resident_kib(const Child& child) {
        const std::string field = child.status_field("RssAnon");
        return field.empty() ? -1 : std::stol(field);
    }
};

// Half a minute of its processor time, measured in seconds of that time (so
// a busy machine slows the run but changes none of its figures): it is still
// counting at the end, its resident memory is what it was after its first
// second, and no second brings fewer than half the lines of the median one.
TEST_F(Soak, CountsSteadilyForHalfAMinuteOfItsProcessorTime) {
    constexpr std::size_t seconds = 30;
    const std::string path = scratch.path("out");
    Child child(settings.command, launch_with_output(open_file(path, O_WRONLY | O_CREAT | O_TRUNC).get()));
    ASSERT_TRUE(counts_until(child, [&] { return file_size(path) > 0; }));
    const auto lines_now = [&] {
        return (file_size(path) - static_cast<long>(start_line().size())) /
               static_cast<long>(progress_line().size());
    };
    const auto median_of = [](std::vector<long> values) {
        std::sort(values.begin(), values.end());
        return values[values.size() / 2];
    };
    // Seconds counted from its first line, which leaves an emulator's start
    // out of the first one. Each is checked as it ends, against the median
    // so far, so that a run gone wrong stops there.
    const double from = child.cpu_time().total();
    long lines_before = lines_now();
    std::vector<long> per_second;
    long resident_after_first_second = -1;
    long resident = -1;
    bool slow_second = false;
    int asleep_in_a_row = 0;
    const bool done = wait_until(
        [&] {
            const double used = child.cpu_time().total() - from;
            const long lines = lines_now();
            asleep_in_a_row = sees_the_program_itself() && child.asleep() ? asleep_in_a_row + 1 : 0;
            while (used >= static_cast<double>(per_second.size() + 1) && per_second.size() < seconds) {
                per_second.push_back(lines - lines_before);
                lines_before = lines;
                resident = own_resident_kib(child);
                if (per_second.size() == 1) resident_after_first_second = resident;
                slow_second =
                    slow_second || (per_second.size() >= 3 && 2 * per_second.back() < median_of(per_second));
            }
            return per_second.size() >= seconds || !child.running() || asleep_in_a_row >= 40 ||
                   wrote_to_error() || resident != resident_after_first_second || slow_second;
        },
        std::chrono::minutes(15));
    ASSERT_TRUE(child.running()) << "heartbeat " << ended(child) << " after " << per_second.size()
                                 << " s of its processor time";
    ASSERT_LT(asleep_in_a_row, 40) << "heartbeat sleeps instead of counting";
    ASSERT_FALSE(wrote_to_error()) << "heartbeat wrote to standard error";
    ASSERT_EQ(resident, resident_after_first_second)
        << "its own resident memory (KiB) after " << per_second.size() << " s against after the first";
    ASSERT_TRUE(done) << "heartbeat got only " << per_second.size() << " s of processor time";
    const long median = median_of(per_second);
    for (std::size_t i = 0; i < per_second.size(); ++i) {
        EXPECT_GE(2 * per_second[i], median)
            << "second " << i + 1 << " brought " << per_second[i] << " lines, the median second " << median;
    }
    if (!slow_second) {
        EXPECT_EQ(per_second.size(), seconds);
    }
}

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    int i = 1;
    for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
        const std::string option = argv[i];
        if (option == "--windows") {
            settings.windows = true;
        } else if (option.rfind("--interposer=", 0) == 0) {
            settings.interposer = option.substr(std::strlen("--interposer="));
        } else if (option.rfind("--caught-by-runtime=", 0) == 0) {
            std::istringstream names(option.substr(std::strlen("--caught-by-runtime=")));
            for (std::string name; std::getline(names, name, ',');) {
                int signal = 1;
                while (signal < NSIG &&
                       (sigabbrev_np(signal) == nullptr || "SIG" + std::string(sigabbrev_np(signal)) != name))
                    ++signal;
                if (signal == NSIG) {
                    std::cerr << "unknown signal " << name << "\n";
                    return 2;
                }
                settings.caught_by_runtime.push_back(signal);
            }
        } else if (option.rfind("--keep-env=", 0) == 0) {
            std::istringstream names(option.substr(std::strlen("--keep-env=")));
            for (std::string name; std::getline(names, name, ',');) settings.kept_environment.push_back(name);
        } else {
            std::cerr << "unknown option " << option << "\n";
            return 2;
        }
    }
    settings.command.assign(argv + std::min(i + 1, argc), argv + argc);
    if (settings.command.empty() || settings.command.front().front() != '/') {
        std::cerr << "usage: " << argv[0]
                  << " [gtest options] [--windows] [--keep-env=NAME,...] [--interposer=LIBRARY] -- "
                     "/path/to/heartbeat\n";
        return 2;
    }
    return RUN_ALL_TESTS();
}
