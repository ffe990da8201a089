// A long run: half a minute of its processor time, steady, and its memory
// flat.
#include "process_test.hpp"

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <fcntl.h>

using namespace process_test;

namespace {

class Soak : public ProcessTest {
protected:
    // Its own resident memory: heap, stack and data (RssAnon), which a leak
    // or a growing buffer would add to. Resident pages of its files (its code,
    // the C library's) are left out: the kernel drops and reloads those as
    // memory runs short elsewhere.
    static long own_resident_kib(const Child& child) {
        const std::string field = child.status_field("RssAnon");
        return field.empty() ? -1 : std::stol(field);
    }
};

// Half a minute of its processor time, measured in seconds of that time (so
// a busy machine slows the run but changes none of its figures): it is still
// counting at the end, its resident memory is what it was after its first
// second, and no second brings fewer than half the lines of the median one.
TEST_F(Soak, CountsSteadilyForHalfAMinuteOfItsProcessorTime) {
    constexpr std::size_t seconds = 30;
    const std::string path = scratch.path("out");
    Child child(settings.command, launch_with_output(open_file(path, O_WRONLY | O_CREAT | O_TRUNC).get()));
    ASSERT_TRUE(counts_until(child, [&] { return file_size(path) > 0; }));
    const auto lines_now = [&] {
        return (file_size(path) - static_cast<long>(start_line().size())) /
               static_cast<long>(progress_line().size());
    };
    const auto median_of = [](std::vector<long> values) {
        std::sort(values.begin(), values.end());
        return values[values.size() / 2];
    };
    // Seconds counted from its first line, which leaves an emulator's start
    // out of the first one. Each is checked as it ends, against the median
    // so far, so that a run gone wrong stops there.
    const double from = child.cpu_time().total();
    long lines_before = lines_now();
    std::vector<long> per_second;
    long resident_after_first_second = -1;
    long resident = -1;
    bool slow_second = false;
    Sleep_watch watch;
    const bool done = wait_until(
        [&] {
            const double used = child.cpu_time().total() - from;
            const long lines = lines_now();
            if (sees_the_program_itself()) watch.look(child.activity());
            while (used >= static_cast<double>(per_second.size() + 1) && per_second.size() < seconds) {
                per_second.push_back(lines - lines_before);
                lines_before = lines;
                resident = own_resident_kib(child);
                if (per_second.size() == 1) resident_after_first_second = resident;
                slow_second =
                    slow_second || (per_second.size() >= 3 && 2 * per_second.back() < median_of(per_second));
            }
            return per_second.size() >= seconds || !child.running() || watch.sleeps() || wrote_to_error() ||
                   resident != resident_after_first_second || slow_second;
        },
        std::chrono::minutes(15));
    ASSERT_TRUE(child.running()) << "heartbeat " << ended(child) << " after " << per_second.size()
                                 << " s of its processor time";
    ASSERT_FALSE(watch.sleeps()) << "heartbeat sleeps instead of counting";
    ASSERT_FALSE(wrote_to_error()) << "heartbeat wrote to standard error";
    ASSERT_EQ(resident, resident_after_first_second)
        << "its own resident memory (KiB) after " << per_second.size() << " s against after the first";
    ASSERT_TRUE(done) << "heartbeat got only " << per_second.size() << " s of processor time";
    const long median = median_of(per_second);
    for (std::size_t i = 0; i < per_second.size(); ++i) {
        EXPECT_GE(2 * per_second[i], median)
            << "second " << i + 1 << " brought " << per_second[i] << " lines, the median second " << median;
    }
    if (!slow_second) {
        EXPECT_EQ(per_second.size(), seconds);
    }
}

}  // namespace
