// watch_activity PID SECONDS: looks at a process every 10 ms for SECONDS and
// says what it was doing (activity_of), and how long it ran and waited for a
// CPU meanwhile. Exits 0 if it kept running or waiting to run, or waited for
// its reader; 1 if it slept (Sleep_watch) or went. A reader may hold a sound
// writer up for all of the time watched, so running at all is shown, not
// asked. For checks in shell (scripts/check-image) that judge a program busy
// as the process tests do.
#include "child_process.hpp"

#include <array>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

using namespace process_test;

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: " << argv[0] << " PID SECONDS\n";
        return 2;
    }
    const auto pid = static_cast<pid_t>(std::atol(argv[1]));
    const auto until = Clock::now() + std::chrono::duration<double>(std::atof(argv[2]));
    std::array<int, 5> seen{};
    Sleep_watch watch;
    const Cpu_share before = cpu_share_of(pid);
    while (Clock::now() < until) {
        const Activity activity = activity_of(pid);
        ++seen.at(static_cast<std::size_t>(activity));
        watch.look(activity);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const Cpu_share after = cpu_share_of(pid);
    const double ran = after.ran - before.ran;
    for (const Activity activity : {Activity::runnable, Activity::held_by_output, Activity::sleeping,
                                    Activity::stopped, Activity::gone}) {
        std::cout << seen.at(static_cast<std::size_t>(activity)) << " looks " << name_of(activity) << ", ";
    }
    std::cout << "ran " << ran << " s, waited for a CPU " << after.waited - before.waited << " s\n";
    return watch.sleeps() || seen.at(static_cast<std::size_t>(Activity::gone)) > 0 ? 1 : 0;
}
