// A stand-in for the program, for the release checks' own test: it writes
// "Starting" and then the line it was built with, and waits for ever, as the
// program never ends by itself. Built with the wrong line, or linked as the
// program must not be, it is what a check must refuse.
#include <cstdio>
#include <string>
#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

int main() {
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
