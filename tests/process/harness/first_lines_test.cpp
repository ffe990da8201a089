// The first lines, whatever the program is given: arguments, standard input
// in any state, an empty or an unusual environment, a terminal.
#include "process_test.hpp"

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

using namespace process_test;

namespace {

// Each value becomes a descriptor in the test body: /dev/null for at_end, -1 for closed, and the
// read end of a pipe for the other two, which differ in whether the write end stays open.
enum class Input { at_end, closed, never_written, unread_data };
enum class Output { pipe, terminal };

struct Start_case {
    const char* name;
    std::vector<std::string> arguments;
    Input input;
    // No value and an empty list are separate cases: even an empty list goes through
    // environment_with, while no value is handed to the launch as it is.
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
    // The seven bytes ("stop\n" is 5, "q\n" is 2) fit in the pipe's buffer, so this write cannot
    // block although nobody reads yet. With the write end then closed, a reader would get those
    // bytes and then end of file. For never_written the test keeps its write end open, so a read
    // would wait instead.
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
    // Taken before the program starts, so it describes the output before the program can have
    // changed it.
    const Given_output given_output = as_given(out);
    Child child(settings.command, {{in, out, error.get()}, given.arguments, environment});
    // With the test's own copy closed, a program that ends early leaves the pipe at end of file,
    // and the read below need not wait for its deadline.
    pipe.write_end.reset();

    const std::string expected = output_with(3);
    // Asks for no more bytes than expected, since the program goes on writing. A mismatch does not
    // stop the test, so whether the program still runs is reported too.
    EXPECT_EQ(read_output(reader, expected.size(), soon()), expected);
    EXPECT_TRUE(child.running()) << describe(child.wait_for_end(std::chrono::seconds(0)));
    if (!to_terminal) expect_output_kept(child, given_output, "by its first lines");
}

// Each row after "Nothing" changes one thing from it, so a failure there alone points at that one
// condition.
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

}  // namespace
