// The whole of heartbeat's own behaviour: the start line, then an endless
// count that writes a progress line every million passes.
#pragma once

#include <cstdint>
#include <string_view>

namespace heartbeat {

inline constexpr std::int32_t report_interval = 1'000'000;
inline constexpr std::string_view start_text = "Starting";
inline constexpr std::string_view progress_text = "Another million";

// How many passes the loop runs: the program runs for ever; a test runs a
// bounded number through the same loop. `forever` is a constant the
// optimiser removes, so the bound costs the program's own loop nothing.
struct Forever {
    constexpr bool operator()() const { return true; }
};
inline constexpr Forever forever{};

// Makes the optimiser treat the counter as seen and changed by the outside
// world after every increment, so it can neither fold the million passes into
// one step nor skip any of them. The counter stays in a register, which keeps
// a pass at one dependent addition: the cost of a counter in memory would set
// the line rate instead of the machine's counting speed.
inline void count_is_observed(std::int32_t& counter) {
#if defined(__GNUC__) || defined(__clang__)
    asm volatile("" : "+r"(counter));
#else
    // No register barrier here: a volatile round trip is slower but still
    // keeps every pass.
    volatile std::int32_t in_memory = counter;
    counter = in_memory;
#endif
}

// Output is anything with write_line(text), which writes the text and a line
// end and returns once the line has left the process (or output has failed;
// failing output is the output's business, never the loop's).
template <class Output, class Passes = Forever>
void run(Output& output, Passes more_passes = forever) {
    output.write_line(start_text);
    std::int32_t counter = 0;
    // Passes are laid out several in a row, each still its own compare and
    // increment: with a taken branch after every pass, some cores (Zen 4
    // among them) manage far fewer than one pass per cycle. GCC honours the
    // pragma only on a loop whose condition is written as a constant.
#pragma GCC unroll 4
    while (true) {
        if (!more_passes()) return;
        if (counter == report_interval) [[unlikely]] {
            output.write_line(progress_text);
            counter = 0;
        }
        ++counter;
        count_is_observed(counter);
    }
}

}  // namespace heartbeat
