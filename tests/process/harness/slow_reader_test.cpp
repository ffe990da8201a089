// A reader that is slow or paused is waited for, blocking or not, and
// nothing is lost.
#include "process_test.hpp"

#include <csignal>
#include <optional>
#include <ostream>
#include <string>

#include <fcntl.h>
#include <sys/ioctl.h>

using namespace process_test;

namespace {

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

}  // namespace
