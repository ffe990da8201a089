// What the process tests take a program to be doing (activity_of, and
// Sleep_watch's verdict over a second), tried on ordinary programs that do
// each thing for sure: a busy loop, writers held up by a full pipe or
// terminal (blocking, or waiting for room in one left non-blocking), and
// programs that sleep, read, or write to something that is not their
// output. A busy machine's waits (for a CPU, for a starved reader) must
// never read as sleep, and a sleep must never read as either.
#include "process_test.hpp"

#include <chrono>
#include <csignal>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

using namespace process_test;

namespace {

struct Activity_case {
    const char* name;
    std::vector<std::string> command;
    enum Output { pipe_nobody_reads, terminal_nobody_reads, non_blocking_pipe_nobody_reads, nothing } output;
    Activity expected;
    bool stop = false;  // stopped with SIGSTOP once started

    friend void PrintTo(const Activity_case& given, std::ostream* out) { *out << given.name; }
};

const std::string python =
    "import os, select\n"
    "os.set_blocking(1, False)\n"
    "try:\n"
    "    while True: os.write(1, b'x' * 4096)\n"
    "except BlockingIOError: pass\n"
    "waiting = select.poll()\n"
    "waiting.register(%s)\n"
    "waiting.poll()\n";

std::string with(const std::string& registered) {
    std::string program = python;
    return program.replace(program.find("%s"), 2, registered);
}

class ActivityOf : public ProcessTest, public testing::WithParamInterface<Activity_case> {};

TEST_P(ActivityOf, IsWhatTheProgramDoes) {
    const Activity_case& given = GetParam();
    Pipe pipe = make_pipe();
    ::fcntl(pipe.write_end.get(), F_SETPIPE_SZ, 4096);
    Pseudo_terminal terminal = make_raw_terminal();
    Fd nowhere = open_file("/dev/null", O_WRONLY);
    if (given.output == Activity_case::non_blocking_pipe_nobody_reads) {
        ASSERT_EQ(::fcntl(pipe.write_end.get(), F_SETFL, O_NONBLOCK), 0);
    }
    const int out = given.output == Activity_case::terminal_nobody_reads ? terminal.terminal.get()
                    : given.output == Activity_case::nothing             ? nowhere.get()
                                                                         : pipe.write_end.get();
    // Its standard input is a pipe that nobody writes to; the file named
    // "fifo" is a named pipe that the test holds open and never reads.
    Pipe input = make_pipe();
    const std::string fifo = scratch.path("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const Fd fifo_reader = open_file(fifo, O_RDONLY | O_NONBLOCK);
    std::vector<std::string> command = given.command;
    for (std::string& word : command) {
        if (word == "FIFO") word = fifo;
    }
    Child child(command, {{input.read_end.get(), out, error.get()}, {}, std::nullopt});
    if (given.stop) child.send(SIGSTOP);
    // On its way to what it does for good a program may wait for its pages
    // from a cold or busy disk, which reads as sleep, and runs between those
    // waits. It has settled once it is seen doing it and has gone a third of
    // a second with no such wait: running a tenth of a second of processor
    // time in it if it runs, and none at all if it does not.
    struct Mark {
        long faults;
        double ran;
        Clock::time_point when;
    };
    std::optional<Mark> since;
    ASSERT_TRUE(wait_until(
        [&] {
            const Mark now{major_faults_of(child.pid()), cpu_share_of(child.pid()).ran, Clock::now()};
            const bool runs = given.expected == Activity::runnable;
            if (child.activity() != given.expected || !since || now.faults != since->faults ||
                (!runs && now.ran != since->ran)) {
                since = now;
                return false;
            }
            return now.when - since->when >= std::chrono::milliseconds(300) &&
                   (!runs || now.ran - since->ran >= 0.1);
        },
        soon()))
        << "seen " << name_of(child.activity())
        << (child.activity() == given.expected ? ", and never settled there"
                                               : ", not " + std::string(name_of(given.expected)));
    // A second of looks, the last one past it however late the test gets a
    // CPU: always the same, and a sleep only if it sleeps.
    Sleep_watch watch;
    std::optional<Clock::time_point> first;
    for (;;) {
        const bool last = first && Clock::now() - *first >= std::chrono::milliseconds(1200);
        const Activity seen = child.activity();
        watch.look(seen);
        if (!first) first = Clock::now();
        EXPECT_EQ(name_of(seen), name_of(given.expected));
        if (seen != given.expected || last) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(watch.sleeps(), given.expected == Activity::sleeping);
}

INSTANTIATE_TEST_SUITE_P(
    Programs, ActivityOf,
    testing::Values(
        Activity_case{
            "BusyLoop", {"/bin/sh", "-c", "while :; do :; done"}, Activity_case::nothing, Activity::runnable},
        Activity_case{"WriterOnAFullPipe",
                      {"/bin/dd", "if=/dev/zero", "bs=4096"},
                      Activity_case::pipe_nobody_reads,
                      Activity::held_by_output},
        Activity_case{"WriterOnAFullTerminal",
                      {"/bin/dd", "if=/dev/zero", "bs=4096"},
                      Activity_case::terminal_nobody_reads,
                      Activity::held_by_output},
        Activity_case{"WaitingForRoomInANonBlockingPipe",
                      {"/usr/bin/python3", "-c", with("1, select.POLLOUT")},
                      Activity_case::non_blocking_pipe_nobody_reads,
                      Activity::held_by_output},
        Activity_case{"Sleeper", {"/bin/sleep", "1000"}, Activity_case::nothing, Activity::sleeping},
        Activity_case{"ReaderOfItsInput", {"/bin/dd", "bs=1"}, Activity_case::nothing, Activity::sleeping},
        Activity_case{"PollerOfItsInput",
                      {"/usr/bin/python3", "-c", with("0, select.POLLIN")},
                      Activity_case::non_blocking_pipe_nobody_reads,
                      Activity::sleeping},
        Activity_case{"WriterToAnotherFile",
                      {"/usr/bin/python3", "-c",
                       "import os, sys\nfifo = os.open(sys.argv[1], os.O_WRONLY)\nwhile True: os.write(fifo, "
                       "b'x' * 4096)",
                       "FIFO"},
                      Activity_case::nothing,
                      Activity::sleeping},
        Activity_case{"Stopped", {"/bin/sleep", "1000"}, Activity_case::nothing, Activity::stopped, true}),
    named_case<Activity_case>);

}  // namespace
