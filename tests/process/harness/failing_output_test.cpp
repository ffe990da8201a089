// An output that fails for good (a reader gone, a full device, none at all)
// leaves the program counting in silence.
#include "process_test.hpp"

#include <algorithm>
#include <array>
#include <ostream>
#include <string>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace process_test;

namespace {

enum class Failure {
    reader_gone,           // a pipe whose reader exits
    full_device,           // /dev/full
    no_output,             // standard output closed
    stream_peer_gone,      // a Unix stream socket whose peer closes it
    datagram_peer_gone,    // a Unix datagram socket whose peer closes it
    tcp_peer_gone,         // a TCP connection on 127.0.0.1 whose peer closes it
    reader_gone_mid_wait,  // a full non-blocking pipe whose reader exits while it waits for room
};

struct Failure_case {
    const char* name;
    Failure failure;
    // Lines' worth of counting watched after the failure, at the rate it
    // counted before it: 0 for a short watch of half a second of its
    // processor time, a few thousand lines natively.
    double lines_watched = 0;

    friend void PrintTo(const Failure_case& given, std::ostream* out) { *out << given.name; }
};

// The program's end and the test's end of what it writes to.
struct Output_ends {
    Fd program;
    Fd test;
};

Output_ends socket_pair(int type) {
    std::array<int, 2> ends{};
    if (::socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, ends.data()) != 0) return {};
    return {Fd(ends[0]), Fd(ends[1])};
}

Output_ends output_for(Failure failure) {
    switch (failure) {
        case Failure::reader_gone:
        case Failure::reader_gone_mid_wait: {
            Pipe pipe = make_pipe();
            return {std::move(pipe.write_end), std::move(pipe.read_end)};
        }
        case Failure::full_device:
            return {open_file("/dev/full", O_WRONLY), Fd()};
        case Failure::no_output:
            return {};
        case Failure::stream_peer_gone:
            return socket_pair(SOCK_STREAM);
        case Failure::datagram_peer_gone:
            return socket_pair(SOCK_DGRAM);
        case Failure::tcp_peer_gone: {
            auto [program, test] = loopback_connection();
            return {std::move(program), std::move(test)};
        }
    }
    return {};
}

class FailingOutput : public ProcessTest, public testing::WithParamInterface<Failure_case> {};

// The program neither ends nor complains: it goes on counting in silence, and
// no further write reaches the operating system, nor does it spin in system
// calls waiting for an output that will never take anything again.
TEST_P(FailingOutput, LeavesItCountingSilently) {
    const Failure_case& given = GetParam();
    const Failure failure = given.failure;
    const bool mid_wait = failure == Failure::reader_gone_mid_wait;
    if (mid_wait && settings.windows) {
        GTEST_SKIP() << "a non-blocking descriptor is a POSIX matter: a Windows program's pipe handle has no "
                        "such mode";
    }
    if (given.lines_watched > 0 && settings.windows) {
        GTEST_SKIP() << "wine talks to its own server through writes of its own, so no count of write calls "
                        "says whether the Windows program wrote again";
    }
    Output_ends ends = output_for(failure);
    const bool has_reader = failure != Failure::full_device && failure != Failure::no_output;
    ASSERT_TRUE(failure == Failure::no_output || ends.program.get() >= 0) << "no output to give it";
    ASSERT_TRUE(!has_reader || ends.test.get() >= 0) << "no reader's end for the output";
    if (mid_wait) {
        // A small pipe fills after a few hundred lines, even under an emulator.
        ::fcntl(ends.program.get(), F_SETPIPE_SZ, 4096);
        ASSERT_EQ(::fcntl(ends.program.get(), F_SETFL, O_NONBLOCK), 0);
    }
    const Given_output given_output = as_given(ends.program.get());
    Child child(settings.command, launch_with_output(ends.program.get()));
    ends.program.reset();

    // Lines a second of its processor time, measured before the failure
    // over lines it wrote once it had started.
    double lines_per_second = 0;
    if (mid_wait) {
        // Nobody reads: the pipe fills, and the reader leaves while the
        // program waits for room (seen there several looks in a row).
        const auto pipe_full = [&] {
            int queued = 0;
            return ::ioctl(ends.test.get(), FIONREAD, &queued) == 0 &&
                   queued > 4096 - 2 * static_cast<int>(progress_line().size());
        };
        ASSERT_TRUE(counts_until(child, pipe_full, 1e9)) << "the pipe never filled";
        int waiting_in_a_row = 0;
        ASSERT_TRUE(wait_until(
            [&] {
                waiting_in_a_row = child.activity() == Activity::held_by_output ? waiting_in_a_row + 1 : 0;
                return waiting_in_a_row >= 20 || !child.running();
            },
            soon()))
            << "it never waited for room in the full pipe: " << name_of(child.activity());
        ASSERT_TRUE(child.running()) << "heartbeat " << ended(child);
    } else if (has_reader) {
        const std::string expected = output_with(1);
        ASSERT_EQ(read_output(ends.test.get(), expected.size(), soon()), expected);
        if (given.lines_watched > 0) {
            const std::size_t lines = 2000;
            const double from = child.cpu_time().total();
            const std::string more = read_output(ends.test.get(), lines * progress_line().size(), patience);
            ASSERT_EQ(more.size(), lines * progress_line().size()) << "output stopped before the failure";
            lines_per_second = static_cast<double>(lines) / std::max(0.01, child.cpu_time().total() - from);
        }
    }
    if (has_reader) {
        expect_output_kept(child, given_output, "before the failure");
        ends.test.reset();
    }

    // By the time it has counted for a while, it has met the failure.
    ASSERT_TRUE(busy_for(child, 0.3));
    const long writes = child.write_calls();
    const Child::Cpu_time before = child.cpu_time();
    if (given.lines_watched > 0) {
        // As many lines' worth as asked, at the rate it counted before (a
        // minute of its processor time at most: a sanitizer's build counts
        // far slower), stopping at the first write it makes.
        const double seconds = std::min(60.0, given.lines_watched / lines_per_second);
        ASSERT_TRUE(counts_until(
            child,
            [&] {
                return child.write_calls() != writes || child.cpu_time().total() >= before.total() + seconds;
            },
            seconds + 1, std::chrono::minutes(15)))
            << "watched for " << seconds << " s of its processor time, " << lines_per_second
            << " lines a second before the failure";
    } else {
        ASSERT_TRUE(busy_for(child, 0.5));
    }
    EXPECT_TRUE(child.running()) << describe(child.wait_for_end(std::chrono::seconds(0)));
    expect_output_kept(child, given_output, "after the failure");
    expect_silent_since(child, writes, before);
}

INSTANTIATE_TEST_SUITE_P(
    Output, FailingOutput,
    testing::Values(Failure_case{"PipeWhoseReaderExits", Failure::reader_gone},
                    Failure_case{"FullDevice", Failure::full_device},
                    Failure_case{"NoStandardOutputAtAll", Failure::no_output},
                    Failure_case{"UnixStreamSocketWhosePeerCloses", Failure::stream_peer_gone},
                    Failure_case{"UnixDatagramSocketWhosePeerCloses", Failure::datagram_peer_gone},
                    Failure_case{"TcpConnectionWhosePeerCloses", Failure::tcp_peer_gone},
                    Failure_case{"NonBlockingPipeWhoseReaderExitsWhileItWaitsForRoom",
                                 Failure::reader_gone_mid_wait},
                    // The slow one (label slow): far more lines than any
                    // short watch, which a program that tries its output
                    // again every few thousand lines would pass.
                    Failure_case{"LongAfterThePipesReaderExits", Failure::reader_gone, 100'000}),
    named_case<Failure_case>);

}  // namespace
