// A reader that is slow or paused is waited for, blocking or not, and
// nothing is lost.
#include "process_test.hpp"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/ioctl.h>

using namespace process_test;

namespace {

struct Held_up_case {
    const char* name;
    bool non_blocking;       // the pipe was left non-blocking by another program
    bool stop_and_continue;  // Ctrl+Z and fg while the writer waits
    std::size_t copies = 1;  // copies of it sharing the pipe
    // How long the reader holds it up once the pipe is full: a moment, or
    // far longer than any short time limit a careless wait would pick, as a
    // paused terminal or a stalled reader holds it.
    std::chrono::seconds held{0};

    friend void PrintTo(const Held_up_case& given, std::ostream* out) { *out << given.name; }
};

// The start lines and progress lines `bytes` holds, whole, in any order;
// false at the first thing that is neither (a tail shorter than a line too).
struct Lines {
    std::size_t start = 0;
    std::size_t progress = 0;
    bool whole = true;
};
Lines kinds_of_lines(const std::string& bytes) {
    Lines lines;
    for (std::size_t at = 0; at < bytes.size() && lines.whole;) {
        if (bytes.compare(at, start_line().size(), start_line()) == 0) {
            ++lines.start;
            at += start_line().size();
        } else if (bytes.compare(at, progress_line().size(), progress_line()) == 0) {
            ++lines.progress;
            at += progress_line().size();
        } else {
            lines.whole = false;
        }
    }
    return lines;
}

std::string where_it_waits(const Child& child) {
    const std::string proc = "/proc/" + std::to_string(child.pid());
    std::string call = read_whole_file(proc + "/syscall");
    return "wchan " + read_whole_file(proc + "/wchan") + ", system call " +
           call.substr(0, call.find_first_of(" \n"));
}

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
    std::vector<std::unique_ptr<Child>> copies;
    for (std::size_t i = 0; i < given.copies; ++i)
        copies.push_back(std::make_unique<Child>(settings.command, launch_with_output(pipe.write_end.get())));
    pipe.write_end.reset();
    Child& child = *copies.front();
    const auto cpu_time = [&] {
        double total = 0;
        for (const auto& copy : copies) total += copy->cpu_time().total();
        return total;
    };
    // Waiting for the reader: in its write to the full pipe, or its wait for
    // room in it (under wine too, whose write goes through a descriptor of
    // its own for the same pipe).
    const auto waits_for_reader = [](const Child& copy) {
        return copy.activity() == Activity::held_by_output;
    };

    std::string received;
    if (given.copies == 1) {
        // A starved machine may keep it from its first write for a while:
        // the start line is waited for as long as anything is.
        received = read_output(pipe.read_end.get(), start_line().size(), patience);
        ASSERT_EQ(received, start_line());
    }

    // Nobody reads: the pipe fills and the writer waits for the reader
    // instead of counting or giving up. Seen waiting there several times in
    // a row, it truly waits; one that goes on using the processor once the
    // pipe is full does not.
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
    int waiting_in_a_row = 0;
    // However slowly the build counts (a sanitizer's, unoptimised), each
    // line comes within the counting budget of the one before.
    int queued_before = -1;
    double cpu_at_growth = 0;
    const auto filling = [&] {
        int queued = 0;
        ::ioctl(pipe.read_end.get(), FIONREAD, &queued);
        if (queued != queued_before) {
            queued_before = queued;
            cpu_at_growth = cpu_time();
        }
        return pipe_full() || cpu_time() - cpu_at_growth >= counting_budget();
    };
    ASSERT_TRUE(counts_until(child, filling, 1e9)) << "the pipe never filled";
    ASSERT_TRUE(pipe_full()) << "heartbeat stopped writing before the pipe was full: "
                             << cpu_time() - cpu_at_growth << " s of processor time since the last line";
    const auto all_running = [&] {
        return std::all_of(copies.begin(), copies.end(), [](const auto& copy) { return copy->running(); });
    };
    ASSERT_TRUE(wait_until([&] {
        const double cpu = cpu_time();
        if (!cpu_when_full) cpu_when_full = cpu;
        used_since_full = cpu - *cpu_when_full;
        const bool all_wait = std::all_of(copies.begin(), copies.end(),
                                          [&](const auto& copy) { return waits_for_reader(*copy); });
        waiting_in_a_row = all_wait ? waiting_in_a_row + 1 : 0;
        return waiting_in_a_row >= 20 || !all_running() || used_since_full >= counting_budget() ||
               wrote_to_error();
    })) << "the writer never waited for the full pipe: "
        << name_of(child.activity()) << ", " << where_it_waits(child);
    ASSERT_TRUE(all_running()) << "heartbeat should wait for the reader, but " << ended(child);
    ASSERT_LT(used_since_full, counting_budget())
        << "heartbeat does not wait for the full pipe: it used " << used_since_full
        << " s of processor time while the pipe stayed full";

    // Held up for long, each copy still waits in its write, at every look:
    // neither gone, nor asleep anywhere else, nor counting on. And it waits
    // in that one write (or that one wait for room): a copy that gives a line
    // up after a while and writes the next one looks held up at nearly every
    // look, but makes write calls that the kernel counts (wine's own writes
    // would swell the count).
    std::vector<long> write_calls;
    for (const auto& copy : copies) write_calls.push_back(copy->write_calls());
    const auto hold_until = Clock::now() + given.held;
    while (Clock::now() < hold_until) {
        for (std::size_t i = 0; i < copies.size(); ++i) {
            ASSERT_TRUE(waits_for_reader(*copies[i]))
                << "copy " << i + 1 << " of " << copies.size()
                << " no longer waits for the reader it was held "
                << "up by, but is " << name_of(copies[i]->activity()) << " (" << where_it_waits(*copies[i])
                << "; " << ended(*copies[i]) << ")";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_LT(cpu_time() - *cpu_when_full, counting_budget())
        << "heartbeat used processor time while its reader held it up";
    for (std::size_t i = 0; i < copies.size() && !settings.windows; ++i) {
        EXPECT_EQ(copies[i]->write_calls(), write_calls[i])
            << "copy " << i + 1 << " of " << copies.size()
            << " wrote again while its reader held it up: it gave a line up and went on to the next";
    }

    if (given.stop_and_continue) {
        child.send(SIGSTOP);
        ASSERT_TRUE(wait_until([&] { return child.stopped(); }, soon()));
        child.send(SIGCONT);
    }

    // Everything written is still there, in whole lines, and more follows.
    const std::size_t enough = 4096 + 10 * progress_line().size() * given.copies;
    received += read_output(pipe.read_end.get(), enough, soon());
    EXPECT_GE(received.size(), enough) << "output stopped after the reader was held up";
    // Then, every copy stopped, all they wrote, to the last byte: what their
    // writes took is what arrived (the kernel's count, which wine's own
    // writes would swell).
    for (const auto& copy : copies) copy->send(SIGSTOP);
    for (const auto& copy : copies) EXPECT_TRUE(wait_until([&] { return copy->stopped(); }, soon()));
    for (std::size_t got = 1; got > 0;) {
        const std::string more = read_output(pipe.read_end.get(), 1 << 20, std::chrono::milliseconds(200));
        got = more.size();
        received += more;
    }
    const Lines lines = kinds_of_lines(received);
    EXPECT_TRUE(lines.whole) << "lines were cut or mixed while the reader was held up";
    EXPECT_EQ(lines.start, given.copies) << "every copy's start line, once";
    if (given.copies == 1) {
        EXPECT_TRUE(whole_lines(received)) << "the start line came first";
    }
    if (!settings.windows) {
        long written = 0;
        for (const auto& copy : copies) written += copy->bytes_written();
        EXPECT_EQ(static_cast<long>(received.size()), written)
            << "bytes were lost or added while the reader was held up: " << received.size()
            << " arrived, its writes took " << written;
    }
    for (const auto& copy : copies) {
        EXPECT_TRUE(copy->running()) << describe(copy->wait_for_end(std::chrono::seconds(0)));
        expect_output_kept(*copy, given_output, "while the reader was held up");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Pipe, HeldUpReader,
    testing::Values(Held_up_case{"Blocking", false, false},
                    Held_up_case{"BlockingStoppedAndContinued", false, true},
                    Held_up_case{"NonBlocking", true, false},
                    Held_up_case{"NonBlockingStoppedAndContinued", true, true},
                    // The slow ones (label slow): held for minutes' worth of
                    // short time limits.
                    Held_up_case{"LongBlocking", false, false, 1, std::chrono::seconds(40)},
                    Held_up_case{"LongManyCopiesNonBlocking", true, false, 4, std::chrono::seconds(40)}),
    named_case<Held_up_case>);

}  // namespace
