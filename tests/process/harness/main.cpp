// heartbeat as a user sees it: the built program started as a real process
// with chosen standard streams, arguments and environment.
//
//   heartbeat_process_tests [gtest options] [--windows] [--keep-env=NAME,...]
//       [--interposer=LIBRARY] [--reference=STAND-IN] [--static=PROGRAM]
//       [--static-reference=STAND-IN] [--processor=NAME] -- COMMAND...
//
// COMMAND starts the program: its path, or an emulator and the path (wine,
// qemu). --windows expects the Windows program (CR LF line ends, and Windows
// in place of POSIX signals); --keep-env names variables the emulator needs
// even where a case gives the program an empty environment. --interposer
// names the write-fault library to preload into the program, where it runs
// natively on Linux. --reference names the stand-in the start-up is compared
// with, --static and --static-reference the statically linked program and
// its stand-in, and --processor the processor they were built for, which
// picks their start-up's allow-list (start_up_test.cpp). A listing of the tests (--gtest_list_tests, which is
// how ctest learns them) needs no COMMAND.
//
// The cases are in one file per behaviour (*_test.cpp), on the fixture and
// helpers of process_test.hpp.
#include "process_test.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>

using namespace process_test;

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    int i = 1;
    for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
        const std::string option = argv[i];
        if (option == "--windows") {
            settings.windows = true;
        } else if (option.rfind("--interposer=", 0) == 0) {
            settings.interposer = option.substr(std::strlen("--interposer="));
        } else if (option.rfind("--caught-by-runtime=", 0) == 0) {
            std::istringstream names(option.substr(std::strlen("--caught-by-runtime=")));
            for (std::string name; std::getline(names, name, ',');) {
                int signal = 1;
                while (signal < NSIG &&
                       (sigabbrev_np(signal) == nullptr || "SIG" + std::string(sigabbrev_np(signal)) != name))
                    ++signal;
                if (signal == NSIG) {
                    std::cerr << "unknown signal " << name << "\n";
                    return 2;
                }
                settings.caught_by_runtime.push_back(signal);
            }
        } else if (option.rfind("--reference=", 0) == 0) {
            settings.reference = option.substr(std::strlen("--reference="));
        } else if (option.rfind("--static=", 0) == 0) {
            settings.static_program = option.substr(std::strlen("--static="));
        } else if (option.rfind("--static-reference=", 0) == 0) {
            settings.static_reference = option.substr(std::strlen("--static-reference="));
        } else if (option.rfind("--processor=", 0) == 0) {
            settings.processor = option.substr(std::strlen("--processor="));
        } else if (option.rfind("--keep-env=", 0) == 0) {
            std::istringstream names(option.substr(std::strlen("--keep-env=")));
            for (std::string name; std::getline(names, name, ',');) settings.kept_environment.push_back(name);
        } else {
            std::cerr << "unknown option " << option << "\n";
            return 2;
        }
    }
    settings.command.assign(argv + std::min(i + 1, argc), argv + argc);
    if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
    if (settings.command.empty() || settings.command.front().front() != '/') {
        std::cerr << "usage: " << argv[0]
                  << " [gtest options] [--windows] [--keep-env=NAME,...] [--interposer=LIBRARY] -- "
                     "/path/to/heartbeat\n";
        return 2;
    }
    return RUN_ALL_TESTS();
}
