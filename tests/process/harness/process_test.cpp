// heartbeat as a user sees it: the built program started as a real process
// with chosen standard streams, arguments and environment.
//
//   heartbeat_process_tests [gtest options] [--windows] [--keep-env=NAME,...] -- COMMAND...
//
// COMMAND starts the program: its path, or an emulator and the path (wine,
// qemu). --windows expects the Windows program (CR LF line ends, and Windows
// in place of POSIX signals); --keep-env names variables the emulator needs
// even where a case gives the program an empty environment.
#include "child_process.hpp"
#include "heartbeat.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <iostream>
#include <ostream>
#include <sstream>
#include <string>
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
};
Settings settings;

std::string line_end() {
    return settings.windows ? "\r\n" : "\n";
}
std::string start_line() {
    return std::string(heartbeat::start_text) + line_end();
}
std::string progress_line() {
    return std::string(heartbeat::progress_text) + line_end();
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
    // alive and counting. The test asserts only that this happens at all.
    static void expect_busy_for(const Child& child, double seconds) {
        const double from = child.cpu_time().total();
        EXPECT_TRUE(wait_until([&] { return child.cpu_time().total() >= from + seconds; }))
            << "heartbeat stopped counting: " << child.cpu_time().total() - from << " s of CPU used";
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
    ASSERT_TRUE(wait_until([&] {
        size = file_size(path);
        EXPECT_TRUE(whole_lines(read_whole_file(path).substr(0, static_cast<std::size_t>(size))) || size == 0)
            << "the file was seen holding part of a line: " << size << " bytes";
        return size >= static_cast<long>(output_with(3).size());
    })) << "only "
        << size << " bytes were written";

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
        return asleep_in_a_row >= 20;
    })) << "the writer never waited for the full pipe";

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
                  << " [gtest options] [--windows] [--keep-env=NAME,...] -- /path/to/heartbeat\n";
        return 2;
    }
    return RUN_ALL_TESTS();
}
