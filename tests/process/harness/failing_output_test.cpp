// An output that fails for good (a reader gone, a full device, none at all)
// leaves the program counting in silence.
#include "process_test.hpp"

#include <ostream>

#include <fcntl.h>

using namespace process_test;

namespace {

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

}  // namespace
