// A stand-in for the program, for the release checks' own test: it writes
// "Starting" and then the line it was built with, and waits for ever, as the
// program never ends by itself. Built with the wrong line, linked as the
// program must not be, or for a later CPU, it is what a check must refuse.
// Built for Windows with HEARTBEAT_STAND_IN_RAISES_ITS_PRIORITY, it first
// raises its own priority class.
// Built with one of these, it counts instead, writing the line every million
// passes, with a loop the program must not have:
//   HEARTBEAT_STAND_IN_COUNTS_IN_MEMORY     the counter kept in memory;
//   HEARTBEAT_STAND_IN_COUNTS_AND_STORES    the counter kept in a register,
//                                           but stored every pass, never
//                                           loaded back;
//   HEARTBEAT_STAND_IN_COUNTS_A_PASS_A_TURN a branch back after every pass;
//   HEARTBEAT_STAND_IN_COUNTS_SLOWLY        two dependent additions a pass,
//                                           half the program's speed.
#include <cstdint>
#include <cstdio>
#include <string>
#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

int main() {
#ifdef HEARTBEAT_STAND_IN_RAISES_ITS_PRIORITY
    // What a program that wants more than its share of the machine would do.
    SetPriorityClass(GetCurrentProcess(), HIGH_PRIORITY_CLASS);
#endif
#ifdef HEARTBEAT_STAND_IN_NEWER_CPU
    // An instruction of a later x86 than its architecture's oldest (AVX2),
    // as -march=native brings in on a build machine that has it.
#ifdef __SSE__
    __asm__ volatile("vpxor %%ymm0, %%ymm0, %%ymm0" ::: "xmm0");
#else
    // No SSE register is in the compiler's use to be clobbered (i686).
    __asm__ volatile("vpxor %%ymm0, %%ymm0, %%ymm0" :::);
#endif
#endif
#if defined(HEARTBEAT_STAND_IN_COUNTS_IN_MEMORY) || defined(HEARTBEAT_STAND_IN_COUNTS_A_PASS_A_TURN) || \
    defined(HEARTBEAT_STAND_IN_COUNTS_SLOWLY) || defined(HEARTBEAT_STAND_IN_COUNTS_AND_STORES)
    std::fputs("Starting\n", stdout);
    std::fflush(stdout);
    // The program's loop, but for the one thing made wrong.
#ifdef HEARTBEAT_STAND_IN_COUNTS_IN_MEMORY
    volatile std::int32_t counter = 0;
#else
    std::int32_t counter = 0;
#endif
#ifdef HEARTBEAT_STAND_IN_COUNTS_AND_STORES
    // On the stack, so that every CPU's store names a register and an
    // offset, as a spilled counter's would.
    [[maybe_unused]] volatile std::int32_t stored = 0;
#endif
#ifdef HEARTBEAT_STAND_IN_COUNTS_A_PASS_A_TURN
#pragma GCC unroll 1
#else
#pragma GCC unroll 4
#endif
    while (true) {
        if (counter == 1'000'000) [[unlikely]] {
            std::fputs(HEARTBEAT_STAND_IN_LINE "\n", stdout);
            std::fflush(stdout);
            counter = 0;
        }
#ifdef HEARTBEAT_STAND_IN_COUNTS_IN_MEMORY
        counter = counter + 1;
#else
#ifdef HEARTBEAT_STAND_IN_COUNTS_SLOWLY
        // Two additions that depend on each other: two cycles a pass.
        counter += 2;
        asm volatile("" : "+r"(counter));
        --counter;
#else
        ++counter;
#endif
        asm volatile("" : "+r"(counter));
#ifdef HEARTBEAT_STAND_IN_COUNTS_AND_STORES
        stored = counter;
#endif
#endif
    }
#endif
    const std::string lines = std::string("Starting\n") + HEARTBEAT_STAND_IN_LINE + "\n";
    std::fputs(lines.c_str(), stdout);
    std::fflush(stdout);
    for (;;) {
#ifdef _WIN32
        Sleep(INFINITE);
#else
        pause();
#endif
    }
}
