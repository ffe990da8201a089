// What it does once it counts: it counts every pass of its loop, and asks
// nothing of the system but its writes.
#include "process_test.hpp"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

using namespace process_test;

namespace {

// --- Its own loop --------------------------------------------------------------

// The program counts every pass of its loop rather than letting the compiler
// fold a million of them away. No core comes near one pass per cycle of a
// 20 GHz clock, so more than 20,000 lines per second of processor time can
// only mean passes were skipped: this bounds the physics, not the speed.
TEST_F(ProcessTest, CountsEveryPassOfItsOwnLoop) {
    const std::string path = scratch.path("out");
    Child child(settings.command, launch_with_output(open_file(path, O_WRONLY | O_CREAT | O_TRUNC).get()));
    ASSERT_TRUE(counts_until(child, [&] { return file_size(path) > 0; }));
    ASSERT_TRUE(busy_for(child, 0.5));
    const double seconds = child.cpu_time().total();
    const long size = file_size(path);
    const auto lines = static_cast<double>(size - static_cast<long>(start_line().size())) /
                       static_cast<double>(progress_line().size());
    EXPECT_LE(lines, 20'000 * seconds)
        << lines << " lines in " << seconds << " s of processor time: its loop does not count every pass";
}

// --- What it asks of the system --------------------------------------------------

// Every system call of a running copy, as strace sees them: the name of each.
std::vector<std::string> call_names(const std::string& trace) {
    std::vector<std::string> names;
    std::istringstream lines(trace);
    for (std::string line; std::getline(lines, line);) {
        // "PID name(arguments) = result", or "PID <... name resumed> ..."
        std::istringstream words(line);
        std::string pid;
        std::string call;
        words >> pid >> call;
        if (call == "<..." && (words >> call)) {
            names.push_back(call);
            continue;
        }
        if (call.rfind("+++", 0) == 0 || call.rfind("---", 0) == 0) {
            names.push_back(call + " " + line.substr(line.find(call) + call.size()));
            continue;
        }
        names.push_back(call.substr(0, call.find('(')));
    }
    return names;
}

// What each write system call strace saw returned ("16", "-1 EAGAIN
// (Resource temporarily unavailable)"), for those it saw end.
std::vector<std::string> write_results(const std::string& trace) {
    std::vector<std::string> results;
    std::istringstream lines(trace);
    for (std::string line; std::getline(lines, line);) {
        const std::vector<std::string> name = call_names(line);
        const auto result = line.rfind(") = ");
        if (name.size() == 1 && (name[0] == "write" || name[0] == "writev") && result != std::string::npos) {
            results.push_back(line.substr(result + 4));
        }
    }
    return results;
}

struct Calls_case {
    const char* name;
    enum Output {
        pipe_read_as_it_comes,
        non_blocking_full_pipe,  // left non-blocking by another program, and it fills up
        file,
    } output;
    std::vector<std::string> allowed;

    friend void PrintTo(const Calls_case& given, std::ostream* out) { *out << given.name; }
};

class OnceStarted : public ProcessTest, public testing::WithParamInterface<Calls_case> {};

// Once it counts, it only writes its lines, each in one write: no other
// system call, and a wait for room only where the output is non-blocking
// and full.
TEST_P(OnceStarted, MakesNoSystemCallButItsWrites) {
    const Calls_case& given = GetParam();
    const bool non_blocking_and_full = given.output == Calls_case::non_blocking_full_pipe;
    const bool to_file = given.output == Calls_case::file;
    if (!sees_the_program_itself()) {
        GTEST_SKIP() << "under an emulator the system calls seen are the emulator's, not the program's";
    }
    const std::string strace = "/usr/bin/strace";
    ASSERT_EQ(::access(strace.c_str(), X_OK), 0) << strace << " is missing: run scripts/install-test-tools";
    Pipe pipe = make_pipe();
    ::fcntl(pipe.write_end.get(), F_SETPIPE_SZ, 4096);
    if (non_blocking_and_full) {
        ASSERT_EQ(::fcntl(pipe.write_end.get(), F_SETFL, O_NONBLOCK), 0);
    }
    const std::string output_path = scratch.path("out");
    const Fd file = to_file ? open_file(output_path, O_WRONLY | O_CREAT | O_TRUNC) : Fd();
    Launch launch = launch_with_output(to_file ? file.get() : pipe.write_end.get());
    launch.traceable = true;
    Child child(settings.command, launch);
    pipe.write_end.reset();
    if (to_file) {
        ASSERT_TRUE(counts_until(
            child, [&] { return file_size(output_path) >= static_cast<long>(output_with(1).size()); }));
    } else {
        std::string received = read_output(pipe.read_end.get(), output_with(1).size(), soon());
        ASSERT_EQ(received, output_with(1));
    }

    const std::string trace_path = scratch.path("trace");
    const std::string tracer_said = scratch.path("strace-said");
    const Fd tracer_error = open_file(tracer_said, O_WRONLY | O_CREAT | O_TRUNC);
    Child tracer({strace, "-f", "-qq", "-o", trace_path, "-p", std::to_string(child.pid())},
                 {{no_input.get(), tracer_error.get(), tracer_error.get()}, {}, std::nullopt});
    ASSERT_TRUE(
        wait_until([&] { return child.status_field("TracerPid") != "0" || !tracer.running(); }, soon()))
        << "strace did not attach";
    ASSERT_TRUE(tracer.running()) << "strace " << ended(tracer) << ": " << read_whole_file(tracer_said);
    // A while of counting: a thousand lines or two seconds of its processor
    // time, whichever comes first (a sanitizer's build counts slowly). With
    // the output full, the reader empties the pipe each time it is full
    // again, so the writer keeps meeting a full pipe. (Emptied, since the
    // room a reader makes in a pipe's page is not written into again until
    // the whole page is read.)
    // Full for a line: less room left than the first lines the test read,
    // which the pipe's page does not give back, and a line.
    const std::size_t line = progress_line().size();
    const auto pipe_full = [&] {
        int queued = 0;
        return ::ioctl(pipe.read_end.get(), FIONREAD, &queued) == 0 &&
               queued > 4096 - static_cast<int>(output_with(1).size() + line);
    };
    const double from = child.cpu_time().total();
    const long file_at_attach = to_file ? file_size(output_path) : 0;
    std::size_t bytes_read = 0;
    bool seen_waiting = false;  // held up by the full pipe: in its wait for room
    while (bytes_read < 1000 * line && child.cpu_time().total() - from < 2 && child.running()) {
        if (to_file) {
            // What a file takes is written at once: the count is its growth.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            bytes_read = static_cast<std::size_t>(file_size(output_path) - file_at_attach);
            continue;
        }
        if (non_blocking_and_full) {
            ASSERT_TRUE(counts_until(child, pipe_full, 1e9)) << "the pipe did not fill again";
            if (wait_until([&] { return child.activity() == Activity::held_by_output; },
                           std::chrono::seconds(1)))
                seen_waiting = true;
        }
        int queued = 0;
        ::ioctl(pipe.read_end.get(), FIONREAD, &queued);
        const std::size_t wanted =
            non_blocking_and_full ? static_cast<std::size_t>(queued) : 1000 * line - bytes_read;
        bytes_read += read_output(pipe.read_end.get(), wanted, std::chrono::milliseconds(200)).size();
    }
    ASSERT_TRUE(child.running()) << "heartbeat " << ended(child);
    ASSERT_GT(bytes_read, 0U) << "output stopped under strace";
    tracer.send(SIGINT);
    ASSERT_TRUE(tracer.wait_for_end(soon())) << "strace did not let go";
    ASSERT_TRUE(child.running()) << "heartbeat " << ended(child);

    std::map<std::string, int> counted;
    for (const std::string& name : call_names(read_whole_file(trace_path))) ++counted[name];
    std::string unexpected;
    for (const auto& [name, times] : counted) {
        if (std::find(given.allowed.begin(), given.allowed.end(), name) == given.allowed.end()) {
            unexpected += " " + name + " (" + std::to_string(times) + " times)";
        }
    }
    EXPECT_EQ(unexpected, "") << "system calls other than its writes:" << unexpected;
    if (non_blocking_and_full && seen_waiting) {
        EXPECT_GT(counted["poll"] + counted["ppoll"] + counted["restart_syscall"], 0)
            << "it waited for the full pipe, yet strace saw no wait for room";
    }
    // All but what the pipe held when strace came (256 lines at most).
    const auto lines_read = static_cast<long>(bytes_read / line);
    EXPECT_GE(counted["write"] + counted["writev"], std::max(1L, lines_read - 257))
        << "strace saw too few of its writes for " << lines_read << " lines";
    // One write a line: each write took a whole line, or (where the output
    // is non-blocking and full) nothing, to be tried again once there is room.
    std::map<std::string, int> results;
    for (const std::string& result : write_results(read_whole_file(trace_path))) ++results[result];
    std::string other_than_a_line;
    for (const auto& [result, times] : results) {
        const bool whole_line = result == std::to_string(line);
        const bool try_again = non_blocking_and_full && result.rfind("-1 EAGAIN", 0) == 0;
        if (!whole_line && !try_again)
            other_than_a_line += " " + result + " (" + std::to_string(times) + " times)";
    }
    EXPECT_EQ(other_than_a_line, "") << "writes that took other than one whole line:" << other_than_a_line;
    EXPECT_GT(results[std::to_string(line)], 0) << "strace saw no write of a line";
}

INSTANTIATE_TEST_SUITE_P(
    Output, OnceStarted,
    testing::Values(Calls_case{"ReadAsItComes", Calls_case::pipe_read_as_it_comes, {"write", "writev"}},
                    // A wait cut short by strace's arrival resumes as restart_syscall.
                    Calls_case{"NonBlockingAndFull",
                               Calls_case::non_blocking_full_pipe,
                               {"write", "writev", "poll", "ppoll", "restart_syscall"}},
                    Calls_case{"IntoAFile", Calls_case::file, {"write", "writev"}}),
    named_case<Calls_case>);

}  // namespace
