// Only whole lines reach the output: a file seen at any moment, after an
// interrupt, and the output that many copies share.
#include "process_test.hpp"

#include <algorithm>
#include <array>
#include <csignal>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

using namespace process_test;

namespace {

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

// --- One write a line, however long it waits for room ----------------------------

struct Packet_case {
    const char* name;
    bool non_blocking;  // the pipe was left non-blocking by another program

    friend void PrintTo(const Packet_case& given, std::ostream* out) { *out << given.name; }
};

class EachLine : public ProcessTest, public testing::WithParamInterface<Packet_case> {};

// The next packet of a pipe in packet mode: what one write put in it, or
// nothing if none comes soon.
std::string next_packet(int fd) {
    pollfd readable{fd, POLLIN, 0};
    if (!wait_until([&] { return ::poll(&readable, 1, 0) > 0; }, soon())) return {};
    std::array<char, 4096> packet{};
    const ssize_t got = ::read(fd, packet.data(), packet.size());
    return got > 0 ? std::string(packet.data(), static_cast<std::size_t>(got)) : std::string();
}

// A line is one write even when it had to wait for room first: a pipe in
// packet mode (O_DIRECT) keeps each write a packet of its own, which one
// read returns whole, and with room for one packet every line waits for the
// reader. A line written in parts once the wait is over arrives as two
// packets, every time.
TEST_P(EachLine, IsOneWriteAfterAWaitForRoom) {
    const Packet_case& given = GetParam();
    if (given.non_blocking && settings.windows) {
        GTEST_SKIP() << "a non-blocking descriptor is a POSIX matter: a Windows program's pipe handle has no "
                        "such mode";
    }
    std::array<int, 2> ends{};
    ASSERT_EQ(::pipe2(ends.data(), O_DIRECT | O_CLOEXEC), 0);
    Pipe pipe{Fd(ends[0]), Fd(ends[1])};
    // One page: room for one packet.
    ASSERT_EQ(::fcntl(pipe.write_end.get(), F_SETPIPE_SZ, 4096), 4096);
    if (given.non_blocking) {
        ASSERT_EQ(::fcntl(pipe.write_end.get(), F_SETFL, O_NONBLOCK | O_DIRECT), 0);
    }
    Child child(settings.command, launch_with_output(pipe.write_end.get()));
    pipe.write_end.reset();
    for (std::size_t line = 0; line < 50; ++line) {
        // Held up: the pipe holds the line before, and this one waits.
        ASSERT_TRUE(counts_until(child, [&] { return child.activity() == Activity::held_by_output; }))
            << "at line " << line + 1 << ", it never waited for room in the full pipe";
        const std::string packet = next_packet(pipe.read_end.get());
        ASSERT_EQ(packet, line == 0 ? start_line() : progress_line())
            << "line " << line + 1 << " did not arrive as one write";
    }
    EXPECT_TRUE(child.running()) << ended(child);
}

INSTANTIATE_TEST_SUITE_P(Pipe, EachLine,
                         testing::Values(Packet_case{"Blocking", false}, Packet_case{"NonBlocking", true}),
                         named_case<Packet_case>);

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
    // byte (its buffer full, or its time run out on a busy machine). With
    // every copy stopped the output ends; should it go on (a copy that left
    // the process it was started as), the test says so rather than read on.
    EXPECT_TRUE(wait_until(
        [&] {
            const std::size_t before = received.size();
            return take_what_came(std::chrono::milliseconds(200)) || received.size() == before;
        },
        soon()))
        << "output went on after every copy was stopped";
    EXPECT_FALSE(mixed) << where_mixed();
    EXPECT_EQ(at, received.size()) << where_mixed();
    EXPECT_EQ(start_lines, copies) << "every copy's start line, once";
    EXPECT_GT(progress_lines, copies) << "the copies wrote hardly anything";
}

INSTANTIATE_TEST_SUITE_P(Output, ManyCopies,
                         testing::Values(Shared_output_case{"OnePipe", false},
                                         Shared_output_case{"OneFileOpenedForAppending", true}),
                         named_case<Shared_output_case>);

}  // namespace
