// How it ends (by the signal, adding nothing) and the signal dispositions it
// keeps from whoever started it.
#include "process_test.hpp"

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <fstream>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

using namespace process_test;

namespace {

std::string signal_name(const testing::TestParamInfo<int>& param_info) {
    return sigabbrev_np(param_info.param);
}

// --- Ended from outside ------------------------------------------------------

class EndedFromOutside : public ProcessTest, public testing::WithParamInterface<int> {};

// The default reaction ends it at once: no final line, no message.
TEST_P(EndedFromOutside, EndsByTheSignalAndAddsNothing) {
    const int signal = GetParam();
    Pipe pipe = make_pipe();
    Child child(settings.command, launch_with_output(pipe.write_end.get()));
    pipe.write_end.reset();

    std::string received = read_output(pipe.read_end.get(), output_with(1).size(), soon());
    ASSERT_EQ(received, output_with(1));
    child.send(signal);
    const auto status = child.wait_for_end(soon());
    ASSERT_TRUE(ended_as_by(status, signal)) << describe(status);

    received += read_output(pipe.read_end.get(), 1 << 20, soon());
    EXPECT_TRUE(whole_lines(received)) << "after the signal: " << received.substr(output_with(1).size());
}

INSTANTIATE_TEST_SUITE_P(Signal, EndedFromOutside, testing::Values(SIGINT, SIGTERM, SIGHUP), signal_name);

// --- What it was started with --------------------------------------------------

using Signal_set = std::uint64_t;  // as /proc/PID/status shows one: bit N-1 for signal N

Signal_set signal_set(const std::vector<int>& signals) {
    Signal_set set = 0;
    for (int signal : signals) set |= Signal_set{1} << (signal - 1);
    return set;
}

Signal_set status_signal_set(const Child& child, std::string_view field) {
    const std::string hex = child.status_field(field);
    return hex.empty() ? ~Signal_set{0} : std::stoull(hex, nullptr, 16);
}

std::string signal_names(Signal_set set) {
    std::string names;
    for (int signal = 1; signal <= 64; ++signal) {
        if ((set & signal_set({signal})) == 0) continue;
        const char* name = signal < NSIG ? sigabbrev_np(signal) : nullptr;
        names +=
            (names.empty() ? "SIG" : " SIG") + (name != nullptr ? std::string(name) : std::to_string(signal));
    }
    return names.empty() ? "none" : names;
}

// The C library keeps the signals from 32 up to SIGRTMIN for its own use and
// changes no disposition of theirs, so the program is given those as this
// test was given them (a build root may hand them down ignored).
Signal_set reserved_signals_given() {
    Signal_set reserved = 0;
    for (int signal = 32; signal < SIGRTMIN; ++signal) reserved |= signal_set({signal});
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("SigIgn:", 0) == 0) return std::stoull(line.substr(7), nullptr, 16) & reserved;
    }
    return 0;
}

struct Disposition_case {
    const char* name;
    std::vector<int> ignored;  // as the starter left them

    friend void PrintTo(const Disposition_case& given, std::ostream* out) { *out << given.name; }
};

class StartedWith : public ProcessTest, public testing::WithParamInterface<Disposition_case> {};

// It keeps what it inherited: a signal its starter ignored stays ignored
// (nohup's SIGHUP, a script's background job's SIGINT and SIGQUIT), every
// other one stays at its default, and it catches none. Only a reader gone or
// a file size limit reached must make writes fail rather than end it, so
// SIGPIPE and SIGXFSZ are ignored whatever it was given. It counts on one
// thread.
TEST_P(StartedWith, SignalsKeepTheirDispositionsButThoseOfFailingWrites) {
    const Disposition_case& given = GetParam();
    Pipe pipe = make_pipe();
    Launch launch = launch_with_output(pipe.write_end.get());
    launch.ignored_signals = given.ignored;
    Child child(settings.command, launch);
    pipe.write_end.reset();
    std::string received = read_output(pipe.read_end.get(), output_with(1).size(), soon());
    ASSERT_EQ(received, output_with(1));

    if (sees_the_program_itself()) {
        std::vector<int> ignored = given.ignored;
        ignored.insert(ignored.end(), {SIGPIPE, SIGXFSZ});
        const Signal_set seen_ignored = status_signal_set(child, "SigIgn");
        const Signal_set seen_caught =
            status_signal_set(child, "SigCgt") & ~signal_set(settings.caught_by_runtime);
        const Signal_set expected_ignored = signal_set(ignored) | reserved_signals_given();
        EXPECT_EQ(seen_ignored, expected_ignored)
            << "ignored: " << signal_names(seen_ignored) << "; expected " << signal_names(expected_ignored);
        EXPECT_EQ(seen_caught, 0U) << "caught: " << signal_names(seen_caught);
        EXPECT_EQ(child.status_field("Threads"), "1") << "heartbeat counts on one thread";
    }

    // An ignored SIGHUP (the terminal closed under nohup) leaves it counting.
    const bool hang_up_ignored =
        std::find(given.ignored.begin(), given.ignored.end(), SIGHUP) != given.ignored.end();
    if (hang_up_ignored) {
        child.send(SIGHUP);
        received += read_output(pipe.read_end.get(), 3 * progress_line().size(), soon());
        ASSERT_TRUE(child.running()) << "after SIGHUP, which it was started with ignored, heartbeat "
                                     << ended(child);
        EXPECT_EQ(received, output_with(4)) << "it should count on after SIGHUP";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Inherited, StartedWith,
    testing::Values(Disposition_case{"EveryDefault", {}}, Disposition_case{"AsNohupStartsIt", {SIGHUP}},
                    Disposition_case{"AsABackgroundJobOfAScript", {SIGINT, SIGQUIT}},
                    Disposition_case{"WithWriteFailuresIgnoredAlready", {SIGPIPE, SIGXFSZ, SIGHUP}},
                    Disposition_case{"WithManyIgnored",
                                     {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGALRM}}),
    named_case<Disposition_case>);

}  // namespace
