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
#include <iostream>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace process_test;

namespace {

struct Settings {
    std::vector<std::string> command;
    bool windows = false;
    std::vector<std::string> kept_environment;
    std::string interposer;
};
Settings settings;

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
        EXPECT_EQ(read_whole_file(error_path), "") << "heartbeat must never write to standard error";
    }

    // Waits until the child has used `seconds` more processor time: it is
    // alive and counting. The test asserts only that this happens at all,
    // and says at once when the child has ended instead.
    static void expect_busy_for(Child& child, double seconds) {
        const double from = child.cpu_time().total();
        const bool counted =
            wait_until([&] { return !child.running() || child.cpu_time().total() >= from + seconds; });
        EXPECT_TRUE(child.running()) << "heartbeat should count on, but " << ended(child);
        EXPECT_TRUE(counted) << "heartbeat stopped counting: " << child.cpu_time().total() - from
                             << " s of CPU used";
    }

    static std::string ended(Child& child) { return describe(child.wait_for_end(std::chrono::seconds(0))); }

    // Waits until `reached` holds while the child counts, and says why not
    // when it does not: the child ended, or it counted on for `budget`
    // seconds of processor time without getting there. Each state waited
    // for this way comes within a few million passes, a few milliseconds of
    // a core's time, so a child that counts for seconds without reaching it
    // never will; no speed is asserted.
    static testing::AssertionResult counts_until(Child& child, const std::function<bool()>& reached,
                                                 double budget = 5) {
        const double from = child.cpu_time().total();
        double used = 0;
        wait_until([&] {
            used = child.cpu_time().total() - from;
            return reached() || !child.running() || used >= budget;
        });
        if (reached()) return testing::AssertionSuccess();
        if (!child.running()) return testing::AssertionFailure() << "heartbeat " << ended(child);
        return testing::AssertionFailure() << "heartbeat counted for " << used << " s of processor time";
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
    Child child(settings.command, {{in, out, error.get()}, given.arguments, environment});
    pipe.write_end.reset();

    const std::string expected = output_with(3);
    EXPECT_EQ(read_bytes(reader, expected.size()), expected);
    EXPECT_TRUE(child.running()) << describe(child.wait_for_end(std::chrono::seconds(0)));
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
    ASSERT_TRUE(wait_until([&] { return file_size(path) != before; }));
    child.send(SIGINT);
    const auto status = child.wait_for_end();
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
    Child child(settings.command, launch_with_output(out));
    pipe.write_end.reset();

    if (failure == Failure::reader_gone) {
        const std::string expected = output_with(1);
        ASSERT_EQ(read_bytes(pipe.read_end.get(), expected.size()), expected);
        pipe.read_end.reset();
    }

    // By the time it has counted for a while, it has met the failure.
    expect_busy_for(child, 0.3);
    const long writes = child.write_calls();
    expect_busy_for(child, 0.5);
    EXPECT_TRUE(child.running()) << describe(child.wait_for_end(std::chrono::seconds(0)));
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
            EXPECT_TRUE(wait_until([&] { return child.stopped() || !child.running(); }));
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
        expect_busy_for(child, 0.1);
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
    expect_busy_for(child, 0.3);
    const long writes = child.write_calls();
    const std::uint64_t calls = record_in(record_path).calls;
    expect_busy_for(child, 0.5);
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
    expect_busy_for(child, 0.5);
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

    EXPECT_TRUE(wait_until([&] {
        return take_what_came(std::chrono::milliseconds(50)) || start_lines >= copies;
    })) << start_lines
        << " of " << copies << " copies wrote their start line";
    const auto until = Clock::now() + std::chrono::seconds(3);
    wait_until([&] { return take_what_came(std::chrono::milliseconds(50)) || Clock::now() >= until; });

    // Each one stopped, what they wrote is complete.
    for (std::size_t i = 0; i < copies; ++i) {
        EXPECT_TRUE(children[i]->running()) << "copy " << i + 1 << " " << ended(*children[i]);
        if (children[i]->running()) children[i]->send(SIGSTOP);
    }
    for (auto& child : children) {
        EXPECT_TRUE(wait_until([&] { return child->stopped() || !child->running(); }));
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
    Child child(settings.command, launch_with_output(pipe.write_end.get()));
    pipe.write_end.reset();

    std::string received = read_bytes(pipe.read_end.get(), start_line().size());
    ASSERT_EQ(received, start_line());

    // Nobody reads: the pipe fills and the writer sleeps instead of counting
    // or giving up. Seen asleep several times in a row, it truly waits.
    int asleep_in_a_row = 0;
    ASSERT_TRUE(wait_until([&] {
        asleep_in_a_row = child.asleep() ? asleep_in_a_row + 1 : 0;
        return asleep_in_a_row >= 20 || !child.running();
    })) << "the writer never waited for the full pipe";
    ASSERT_TRUE(child.running()) << "heartbeat should wait for the reader, but " << ended(child);

    if (given.stop_and_continue) {
        child.send(SIGSTOP);
        ASSERT_TRUE(wait_until([&] { return child.stopped(); }));
        child.send(SIGCONT);
    }

    // Everything written is still there, in whole lines, and more follows.
    const std::size_t enough = 4096 + 10 * progress_line().size();
    received += read_bytes(pipe.read_end.get(), enough);
    EXPECT_EQ(received.size(), enough + start_line().size()) << "output stopped after the reader was held up";
    const std::size_t whole =
        received.size() - (received.size() - start_line().size()) % progress_line().size();
    EXPECT_TRUE(whole_lines(received.substr(0, whole)))
        << "lines were cut or lost while the reader was held up";
    EXPECT_TRUE(child.running()) << describe(child.wait_for_end(std::chrono::seconds(0)));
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

    std::string received = read_bytes(pipe.read_end.get(), output_with(1).size());
    ASSERT_EQ(received, output_with(1));
    child.send(signal);
    const auto status = child.wait_for_end();
    EXPECT_TRUE(ended_as_by(status, signal)) << describe(status);

    received += read_bytes(pipe.read_end.get(), 1 << 20);
    EXPECT_TRUE(whole_lines(received)) << "after the signal: " << received.substr(output_with(1).size());
}

INSTANTIATE_TEST_SUITE_P(Signal, EndedFromOutside, testing::Values(SIGINT, SIGTERM, SIGHUP), signal_name);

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
