// The priority class a Windows program was started with is the one it keeps:
// a load that raised itself would starve the machine's other work, one that
// lowered itself would stop being a load. Windows keeps the class where no
// Linux tool sees it (under wine, in wine's server), so this check is a
// Windows program of its own, run where the program runs. It starts the
// program suspended, sets a class, lets it run, and once its first lines are
// there asks which class it has: once above normal and once idle, one on
// each side of the default and neither of them below normal, so a program
// that set itself to any one class, the default or below normal among them,
// is seen in at least one. Given a stand-in that changes its own class, it
// must see that too in each, or it could not fail.
//
//   priority_class PROGRAM.exe STAND-IN.exe
//
// Exits 0 when the program keeps its class and the stand-in is seen
// changing its own.
#include <windows.h>

#include <cstdio>
#include <string>

#include "heartbeat.hpp"

namespace {

// Both are classes wine keeps as asked, and a process of any user may take.
constexpr DWORD started_with[] = {ABOVE_NORMAL_PRIORITY_CLASS, IDLE_PRIORITY_CLASS};
const std::string first_lines =
    std::string(heartbeat::start_text) + "\r\n" + std::string(heartbeat::progress_text) + "\r\n";

// The priority class of the program once it has written its first lines,
// or 0 when it did not write them within a minute (wine starting up on a
// busy machine takes seconds).
DWORD class_once_counting(const char* program, DWORD priority_class) {
    // Whatever becomes of this check, the program ends with it: the job's
    // last handle closes when this process ends, however it ends.
    HANDLE job = CreateJobObjectA(nullptr, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);

    SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
    HANDLE reading = nullptr;
    HANDLE writing = nullptr;
    CreatePipe(&reading, &writing, &inherited, 0);
    SetHandleInformation(reading, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = writing;
    startup.hStdError = writing;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    PROCESS_INFORMATION started{};
    std::string command = std::string("\"") + program + "\"";
    if (!CreateProcessA(program, command.data(), nullptr, nullptr, TRUE, CREATE_SUSPENDED, nullptr, nullptr,
                        &startup, &started)) {
        std::printf("FAILED: cannot start %s (error %lu)\n", program, GetLastError());
        return 0;
    }
    CloseHandle(writing);
    AssignProcessToJobObject(job, started.hProcess);
    SetPriorityClass(started.hProcess, priority_class);
    ResumeThread(started.hThread);

    std::string got;
    const ULONGLONG deadline = GetTickCount64() + 60'000;
    while (got.size() < first_lines.size() && GetTickCount64() < deadline) {
        DWORD waiting = 0;
        if (!PeekNamedPipe(reading, nullptr, 0, nullptr, &waiting, nullptr)) break;
        if (waiting == 0) {
            Sleep(10);
            continue;
        }
        char chunk[64];
        DWORD taken = 0;
        const DWORD wanted = static_cast<DWORD>(first_lines.size() - got.size());
        if (!ReadFile(reading, chunk, wanted < sizeof chunk ? wanted : sizeof chunk, &taken, nullptr)) break;
        got.append(chunk, taken);
    }
    const DWORD found = got == first_lines ? GetPriorityClass(started.hProcess) : 0;
    if (!found) std::printf("FAILED: %s wrote \"%s\", not its first lines\n", program, got.c_str());
    TerminateProcess(started.hProcess, 1);
    CloseHandle(started.hProcess);
    CloseHandle(started.hThread);
    CloseHandle(reading);
    CloseHandle(job);
    return found;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::printf("usage: priority_class PROGRAM.exe STAND-IN.exe\n");
        return 2;
    }
    bool all_kept = true;
    for (const DWORD priority_class : started_with) {
        const DWORD program = class_once_counting(argv[1], priority_class);
        const DWORD stand_in = class_once_counting(argv[2], priority_class);
        const bool kept = program == priority_class;
        const bool seen = stand_in && stand_in != priority_class;
        std::printf("%s: the program, started with priority class %#lx, has %#lx once counting\n",
                    kept ? "ok" : "FAILED", priority_class, program);
        std::printf(
            "%s: the stand-in that changes its own class, started with %#lx, has %#lx, which this "
            "check sees\n",
            seen ? "ok" : "FAILED", priority_class, stand_in);
        all_kept = all_kept && kept && seen;
    }
    return all_kept ? 0 : 1;
}
