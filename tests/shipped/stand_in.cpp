// A stand-in for the program, for the release checks' own test: it writes
// "Starting" and then the line it was built with, and waits for ever, as the
// program never ends by itself. Built with the wrong line, linked as the
// program must not be, or for a later CPU, it is what a check must refuse.
#include <cstdio>
#include <string>
#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

int main() {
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
