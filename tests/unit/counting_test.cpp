// The real counting loop, run for a bounded number of passes into memory:
// where each line falls, counted in passes. The expected numbers are
// written out here, not taken from the program's constants, so a wrong one
// fails; the texts are the program's own, held to what they must be by the
// checks of the built program (machinery/program.py).
#include "heartbeat.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace {

// Allows `limit` passes and tells which pass is under way.
struct Bounded_passes {
    std::int64_t limit;
    std::int64_t started = 0;
    bool operator()() { return started++ < limit; }
};

// A memory stream that also notes the pass each line was written in; the
// start line comes before pass 1, so it is noted as pass 0.
struct Recording_output {
    const Bounded_passes& passes;
    std::string bytes;
    std::vector<std::int64_t> line_passes;

    void write_line(std::string_view text) {
        bytes.append(text).push_back('\n');
        line_passes.push_back(passes.started);
    }
};

struct Counted {
    std::string bytes;
    std::vector<std::int64_t> progress_passes;
};

Counted count_for(std::int64_t passes) {
    Bounded_passes bound{passes};
    Recording_output output{bound, {}, {}};
    heartbeat::run(output, std::ref(bound));
    EXPECT_EQ(bound.started, passes + 1) << "the loop stops only when its bound says so";
    return {output.bytes, {output.line_passes.begin() + 1, output.line_passes.end()}};
}

std::string expected_bytes(std::size_t progress_lines) {
    std::string bytes = std::string(heartbeat::start_text) + "\n";
    for (std::size_t i = 0; i < progress_lines; ++i) bytes.append(heartbeat::progress_text).push_back('\n');
    return bytes;
}

TEST(Counting, WritesTheStartLineBeforeTheFirstPass) {
    EXPECT_EQ(count_for(0).bytes, expected_bytes(0));
}

struct Boundary {
    std::int64_t passes;
    std::vector<std::int64_t> progress_passes;

    friend void PrintTo(const Boundary& boundary, std::ostream* out) { *out << boundary.passes << " passes"; }
};

class CountingBoundary : public testing::TestWithParam<Boundary> {};

// A line comes in the pass after the millionth increment since the previous
// reset: never a pass early, never a pass late.
TEST_P(CountingBoundary, ProgressLinesFallInExactlyThesePasses) {
    const Boundary& boundary = GetParam();
    const Counted counted = count_for(boundary.passes);
    EXPECT_EQ(counted.progress_passes, boundary.progress_passes);
    EXPECT_EQ(counted.bytes, expected_bytes(boundary.progress_passes.size()));
}

INSTANTIATE_TEST_SUITE_P(Passes, CountingBoundary,
                         testing::Values(Boundary{1, {}}, Boundary{999'999, {}}, Boundary{1'000'000, {}},
                                         Boundary{1'000'001, {1'000'001}}, Boundary{1'000'002, {1'000'001}},
                                         Boundary{2'000'000, {1'000'001}},
                                         Boundary{2'000'001, {1'000'001, 2'000'001}},
                                         Boundary{3'000'001, {1'000'001, 2'000'001, 3'000'001}}));

// However many lines have gone before, the next one is exactly a million
// increments after the previous one: the counter never drifts or overflows.
TEST(Counting, ManyLinesInARowKeepTheGap) {
    constexpr std::int64_t lines = 150;
    constexpr std::int64_t gap = 1'000'000;
    const Counted counted = count_for(lines * gap + 1);
    ASSERT_EQ(counted.progress_passes.size(), static_cast<std::size_t>(lines));
    EXPECT_EQ(counted.progress_passes.front(), gap + 1);
    for (std::size_t i = 1; i < counted.progress_passes.size(); ++i) {
        ASSERT_EQ(counted.progress_passes[i] - counted.progress_passes[i - 1], gap)
            << "between lines " << i << " and " << i + 1;
    }
}

// Past the point where a 32-bit count of all passes would wrap (2^31), the
// gaps stay exactly a million: the counter starts again after each line
// rather than running on and being compared with multiples of a million.
TEST(CountingPastTheWrap, KeepsEveryGapAtAMillion) {
    constexpr std::int64_t gap = 1'000'000;
    constexpr std::int64_t passes = (std::int64_t{1} << 31) + 3 * gap;
    const Counted counted = count_for(passes);
    ASSERT_EQ(counted.progress_passes.size(), static_cast<std::size_t>((passes - 1) / gap))
        << "a line in the pass after each millionth";
    EXPECT_EQ(counted.progress_passes.front(), gap + 1);
    for (std::size_t i = 1; i < counted.progress_passes.size(); ++i) {
        ASSERT_EQ(counted.progress_passes[i] - counted.progress_passes[i - 1], gap)
            << "between lines " << i << " and " << i + 1 << ", at pass " << counted.progress_passes[i];
    }
}

}  // namespace
