// What the process tests take a program to be doing (activity_of, and
// Sleep_watch's verdict over a second), tried on ordinary programs that do
// each thing for sure: a busy loop, writers held up by a full pipe or
// terminal (blocking, or waiting for room in one left non-blocking), and
// programs that sleep, read, or write to something that is not their
// output. A busy machine's waits (for a CPU, for a starved reader) must
// never read as sleep, and a sleep must never read as either. Each state the
// kernel shows a program in is among them: R (running), S (asleep), D (asleep
// and not to be woken by a signal), T (stopped by a signal), t (stopped by
// its tracer) and Z (ended, not yet reaped). X is the moment of its reaping,
// and I a kernel thread's idle wait, neither of which a program can be held
// in.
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
#include <unistd.h>

using namespace process_test;

namespace {

struct Activity_case {
    const char* name;
    std::vector<std::string> command;
    enum Output { pipe_nobody_reads, terminal_nobody_reads, non_blocking_pipe_nobody_reads, nothing } output;
    Activity expected;
    enum Then {
        left_alone,
        stopped_by_a_signal,    // SIGSTOP once started
        stopped_by_its_tracer,  // traced by strace, which is itself stopped
    } then = left_alone;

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
    Launch launch{{input.read_end.get(), out, error.get()}, {}, std::nullopt};
    launch.traceable = true;
    Child child(command, launch);
    if (given.then == Activity_case::stopped_by_a_signal) child.send(SIGSTOP);
    // Its tracer, stopped once attached: the program halts at its next
    // system call, waiting for a tracer that never answers.
    std::optional<Child> tracer;
    if (given.then == Activity_case::stopped_by_its_tracer) {
        const std::string strace = "/usr/bin/strace";
        ASSERT_EQ(::access(strace.c_str(), X_OK), 0)
            << strace << " is missing: run scripts/install-test-tools";
        tracer.emplace(
            std::vector<std::string>{strace, "-qq", "-o", "/dev/null", "-p", std::to_string(child.pid())},
            Launch{{no_input.get(), nowhere.get(), nowhere.get()}, {}, std::nullopt});
        ASSERT_TRUE(
            wait_until([&] { return child.status_field("TracerPid") != "0" || !tracer->running(); }, soon()))
            << "strace did not attach";
        tracer->send(SIGSTOP);
    }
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
        Activity_case{"Stopped",
                      {"/bin/sleep", "1000"},
                      Activity_case::nothing,
                      Activity::stopped,
                      Activity_case::stopped_by_a_signal},
        Activity_case{"StoppedByItsTracer",
                      {"/bin/dd", "if=/dev/zero", "of=/dev/null"},
                      Activity_case::nothing,
                      Activity::stopped,
                      Activity_case::stopped_by_its_tracer},
        // In state D until its child execs or ends, which this one never does.
        Activity_case{"ParentOfAVforkChild",
                      {"/usr/bin/python3", "-c",
                       "import ctypes\nlibc = ctypes.CDLL(None)\nif libc.vfork() == 0: libc.pause()"},
                      Activity_case::nothing,
                      Activity::sleeping},
        Activity_case{"EndedButNotYetReaped", {"/bin/true"}, Activity_case::nothing, Activity::gone}),
    named_case<Activity_case>);

}  // namespace
