// watch_activity PID SECONDS: looks at a process every 10 ms for SECONDS and
// judges it as the process tests do (activity_of, Sleep_watch), for the
// checks outside C++: the shell's (scripts/image/, the unit's check) and
// the Python ones (tests/readme/). It prints one line, its verdict first:
//
//   VERDICT: N looks running or waiting for a CPU, N looks held up by its
//   output, N looks sleeping, N looks stopped, N looks gone; ran S s,
//   waited for a CPU S s
//
// where VERDICT is `busy` (it kept running, waiting to run, or waiting for
// its reader), `sleeps` (most looks over a second, or over a shorter watch,
// saw it sleep), `stopped` (most looks saw it stopped by a signal or a
// tracer) or `gone` (it ended, or never was). It exits 0 for busy, 1
// otherwise, 2 when asked wrongly. A reader may hold a sound writer up for
// all of the time watched, so how long it ran is shown, not asked. The time
// watched runs from the first look to a last look after it, so SECONDS of 1
// or more give Sleep_watch its whole second.
#include "child_process.hpp"

#include <array>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

using namespace process_test;

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: " << argv[0] << " PID SECONDS\n";
        return 2;
    }
    const auto pid = static_cast<pid_t>(std::atol(argv[1]));
    const auto watched = std::chrono::duration<double>(std::atof(argv[2]));
    std::array<int, 5> seen{};
    int looks = 0;
    Sleep_watch watch;
    const Cpu_share before = cpu_share_of(pid);
    // The time watched runs from the first look, and the last look comes
    // after it: SECONDS of 1 are a whole second of Sleep_watch's, however
    // late this process gets a CPU for each look.
    std::optional<Clock::time_point> until;
    for (;;) {
        const Activity activity = activity_of(pid);
        ++seen.at(static_cast<std::size_t>(activity));
        ++looks;
        watch.look(activity);
        const auto now = Clock::now();
        if (!until) {
            until = now + std::chrono::duration_cast<Clock::duration>(watched);
        } else if (now >= *until) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const Cpu_share after = cpu_share_of(pid);
    const auto looks_at = [&seen](Activity activity) { return seen.at(static_cast<std::size_t>(activity)); };
    const char* verdict = looks_at(Activity::gone) > 0                                 ? "gone"
                          : watch.sleeps() || 2 * looks_at(Activity::sleeping) > looks ? "sleeps"
                          : 2 * looks_at(Activity::stopped) > looks                    ? "stopped"
                                                                                       : "busy";
    std::cout << verdict << ": ";
    const char* between = "";
    for (const Activity activity : {Activity::runnable, Activity::held_by_output, Activity::sleeping,
                                    Activity::stopped, Activity::gone}) {
        std::cout << between << looks_at(activity) << " looks " << name_of(activity);
        between = ", ";
    }
    std::cout << "; ran " << after.ran - before.ran << " s, waited for a CPU " << after.waited - before.waited
              << " s\n";
    return verdict == std::string_view("busy") ? 0 : 1;
}
