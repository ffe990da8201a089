// The process heartbeat is started as is the process it stays: while it
// counts, the kernel shows the very descriptors it inherited, and the nice
// value, scheduling policy, CPU affinity, process group, session, umask,
// working folder, resource limits and signal mask it was started with, and
// the name and command line it was started as. A program has no business
// changing any of them: a user who starts it with `nice`, `taskset`,
// `ulimit`, in a shell's job or in a folder of their own finds it as they
// started it, and `ps` or `pgrep` find it by the name and arguments given.
//
// Each is started off its default where that shows a change: a nice value
// raised, the batch policy, two CPUs of those allowed, an odd umask, a
// folder of the test's own, a descriptor beyond the standard three, soft
// limits lowered, a few signals blocked, and arguments. The
// program is started from a thread of the test's own that holds that state
// (Linux keeps the nice value, policy and affinity per thread, and the
// thread unshares its umask and folder), so the rest of the test keeps its
// own.
//
// It reads what to start from the harness's command line, as the harness's
// other tests do: heartbeat_process_tests [options] -- COMMAND...
#include "child_process.hpp"
#include "heartbeat.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <exception>
#include <future>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace process_test;

namespace {

struct Under_test {
    std::vector<std::string> command;
    bool windows = false;
    // Started through qemu or wine's loader, which run the program in the
    // process started, so /proc shows the program's process.
    bool emulated() const { return command.size() > 1; }
};

const Under_test& under_test() {
    static const Under_test found = [] {
        const std::string line = read_whole_file("/proc/self/cmdline");
        std::vector<std::string> words;
        std::istringstream split(line);
        for (std::string word; std::getline(split, word, '\0');) words.push_back(word);
        Under_test under;
        const auto end_of_options = std::find(words.begin(), words.end(), "--");
        under.windows = std::find(words.begin(), end_of_options, "--windows") != end_of_options;
        if (end_of_options != words.end()) under.command.assign(end_of_options + 1, words.end());
        return under;
    }();
    return found;
}

std::string link_target(const std::string& path) {
    std::array<char, 4096> target{};
    const ssize_t length = ::readlink(path.c_str(), target.data(), target.size());
    return length > 0 ? std::string(target.data(), static_cast<std::size_t>(length)) : std::string();
}

std::vector<std::string> entries(const std::string& folder) {
    std::vector<std::string> names;
    if (DIR* listing = ::opendir(folder.c_str())) {
        while (const dirent* entry = ::readdir(listing)) {
            if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
        }
        ::closedir(listing);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The fields of a task's stat after its command name, numbered as proc(5)
// numbers them: field(3) is the state.
struct Stat {
    std::vector<std::string> fields;
    explicit Stat(const std::string& task) {
        const std::string text = read_whole_file(task + "/stat");
        const auto end_of_name = text.rfind(')');
        if (end_of_name == std::string::npos) return;
        std::istringstream rest(text.substr(end_of_name + 1));
        for (std::string field; rest >> field;) fields.push_back(field);
    }
    std::string field(std::size_t number) const {
        return number >= 3 && number - 3 < fields.size() ? fields[number - 3] : "(none)";
    }
};

std::string status_field(const std::string& task, const std::string& name) {
    std::istringstream status(read_whole_file(task + "/status"));
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(name + ":", 0) == 0) {
            const auto value = line.find_first_not_of(" \t", name.size() + 1);
            return value == std::string::npos ? std::string() : line.substr(value);
        }
    }
    return "(none)";
}

pid_t task_id(const std::string& task) {
    return static_cast<pid_t>(std::stol(task.substr(task.rfind('/') + 1)));
}

// The arguments it is started with: accepted and ignored, so they stay as
// given in its command line.
const std::vector<std::string> arguments = {"--an-option", "an argument", ""};

// What it is started as, where that is not what the starting thread holds:
// its name, which the kernel takes from the file it runs (at most 15
// bytes), and its command line, NUL after each word.
std::string started_name() {
    const std::string& file = under_test().command.front();
    return file.substr(file.rfind('/') + 1).substr(0, 15) + "\n";
}
std::string started_command_line() {
    std::string line;
    for (const std::string& word : under_test().command) line += word + '\0';
    for (const std::string& word : arguments) line += word + '\0';
    return line;
}

// Resource limits are the process's: the test lowers the soft limits of its
// own while it starts the program, each to a value of its own.
const std::vector<std::pair<int, rlim_t>> lowered_limits = {
    {RLIMIT_NOFILE, 1000},  {RLIMIT_CORE, 1 << 20},    {RLIMIT_STACK, 5 << 20},   {RLIMIT_CPU, 1'000'000},
    {RLIMIT_NPROC, 10'000}, {RLIMIT_SIGPENDING, 1000}, {RLIMIT_MSGQUEUE, 100'000}};

// Signals the program starts with blocked, as a parent's mask leaves them
// across exec.
const std::vector<int> blocked_signals = {SIGUSR1, SIGWINCH, SIGALRM};

// One thing a task holds, as the kernel shows it for /proc/PID or
// /proc/PID/task/TID.
struct Attribute {
    std::string name;
    std::string (*read)(const std::string& task);
    // What it was started with where that is not the starting thread's own.
    std::string (*started)() = nullptr;
    // Where an emulator runs the program the process shows the emulator's
    // own: under wine its name and command line (the Windows program's), its
    // descriptor limit (raised to the hard limit) and its threads' masks;
    // under qemu the guest's signal mask, which it keeps to itself.
    bool under_wine = true;
    bool under_qemu = true;
};

const std::vector<Attribute> attributes = {
    {"nice_value", [](const std::string& task) { return Stat(task).field(19); }},
    {"scheduling_policy",
     [](const std::string& task) {
         // sched_getscheduler also shows the reset-on-fork flag.
         return "policy " + Stat(task).field(41) + ", real-time priority " + Stat(task).field(40) +
                ", sched_getscheduler " + std::to_string(::sched_getscheduler(task_id(task)));
     }},
    {"cpu_affinity", [](const std::string& task) { return status_field(task, "Cpus_allowed_list"); }},
    {"process_group", [](const std::string& task) { return Stat(task).field(5); }},
    {"session",
     [](const std::string& task) {
         return "session " + Stat(task).field(6) + ", controlling terminal " + Stat(task).field(7);
     }},
    {"umask", [](const std::string& task) { return status_field(task, "Umask"); }},
    {"working_folder", [](const std::string& task) { return link_target(task + "/cwd"); }},
    {"name", [](const std::string& task) { return read_whole_file(task + "/comm"); }, started_name, false},
    {"command_line", [](const std::string& task) { return read_whole_file(task + "/cmdline"); },
     started_command_line, false},
    {"resource_limits", [](const std::string& task) { return read_whole_file(task + "/limits"); }, nullptr,
     false},
    {"signal_mask", [](const std::string& task) { return status_field(task, "SigBlk"); }, nullptr, false,
     false},
};

// What a descriptor refers to and its open file's status flags.
std::string describe_descriptor(pid_t pid, int fd) {
    const auto flags = open_file_flags(pid, fd);
    std::ostringstream text;
    text << link_target("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd)) << ", flags octal "
         << std::oct << flags.value_or(-1);
    return text.str();
}

std::map<int, std::string> descriptors_of(pid_t pid) {
    std::map<int, std::string> table;
    for (const std::string& fd : entries("/proc/" + std::to_string(pid) + "/fd"))
        table[std::stoi(fd)] = describe_descriptor(pid, std::stoi(fd));
    return table;
}

std::string listing(const std::map<int, std::string>& table) {
    std::string text;
    for (const auto& [fd, what] : table) text += "\n  " + std::to_string(fd) + ": " + what;
    return text;
}

class StartedOffDefaults : public testing::Test {
protected:
    Scratch_folder scratch;
    Fd no_input = open_file("/dev/null", O_RDONLY);
    Fd error = open_file(scratch.path("stderr"), O_WRONLY | O_CREAT | O_TRUNC);
    Pipe output = make_pipe();

    // Read in the thread that starts the program, just before it does.
    std::map<std::string, std::string> given;
    std::map<int, std::string> given_descriptors;
    std::optional<Child> child;

    ~StartedOffDefaults() override {
        if (starter.joinable()) {
            finish.set_value();
            starter.join();
        }
    }

    // Starts the program from a thread of its own, holding the planted state
    // for as long as the program runs: a program may be set to end with the
    // thread that started it.
    void start() {
        std::promise<void> started;
        auto started_or_failed = started.get_future();
        starter = std::thread([this, &started] {
            try {
                plant_and_start();
                started.set_value();
            } catch (...) {
                started.set_exception(std::current_exception());
                return;
            }
            finish.get_future().wait();
            child.reset();
        });
        started_or_failed.get();
    }

    // Waits until it has written its start line and a few progress lines.
    // Started at nice +5 on two CPUs, it may get little of a busy machine:
    // it is waited for as long as it counts, and given up on once it has
    // had the processor time that those three million passes never need,
    // or once it sleeps.
    testing::AssertionResult counting() {
        const std::string end = under_test().windows ? "\r\n" : "\n";
        const std::string start = std::string(heartbeat::start_text) + end;
        const std::string progress = std::string(heartbeat::progress_text) + end;
        const std::string expected = start + progress + progress + progress;
        const double budget = under_test().emulated() ? 60 : 5;
        Sleep_watch watch;
        const std::string got = read_bytes(output.read_end.get(), expected.size(), patience, [&] {
            if (!under_test().emulated()) watch.look(child->activity());
            return child->cpu_time().total() >= budget || watch.sleeps() || !child->running();
        });
        if (got == expected) return testing::AssertionSuccess();
        return testing::AssertionFailure() << "heartbeat wrote \"" << got << "\", not its first lines"
                                           << (watch.sleeps() ? ", and sleeps" : "");
    }

private:
    std::thread starter;
    std::promise<void> finish;

    void plant_and_start() {
        const pid_t self = ::gettid();
        if (::unshare(CLONE_FS) != 0) throw std::runtime_error("unshare(CLONE_FS)");
        ::umask(0035);
        if (::chdir(scratch.path("").c_str()) != 0) throw std::runtime_error("chdir");
        const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(self));
        ::setpriority(PRIO_PROCESS, static_cast<id_t>(self), std::min(nice + 5, 19));
        const sched_param no_priority{};
        if (::sched_setscheduler(0, SCHED_BATCH, &no_priority) != 0)
            throw std::runtime_error("sched_setscheduler");
        cpu_set_t allowed;
        CPU_ZERO(&allowed);
        ::sched_getaffinity(0, sizeof allowed, &allowed);
        cpu_set_t two;
        CPU_ZERO(&two);
        for (std::size_t cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu) {
            if (CPU_ISSET(cpu, &allowed)) {
                CPU_SET(cpu, &two);
                ++taken;
            }
        }
        ::sched_setaffinity(0, sizeof two, &two);

        // A descriptor the program inherits beyond the standard three, as a
        // shell's `3>file` or a service manager's socket gives one.
        const Fd opened = open_file(scratch.path("inherited"), O_WRONLY | O_CREAT | O_APPEND);
        const Fd inherited(::fcntl(opened.get(), F_DUPFD, 10));

        // The limits for as long as the program starts, and the mask on this
        // thread alone.
        std::vector<std::pair<int, rlimit>> own_limits;
        for (const auto& [resource, soft] : lowered_limits) {
            rlimit limit{};
            ::getrlimit(resource, &limit);
            own_limits.emplace_back(resource, limit);
            limit.rlim_cur = std::min(soft, limit.rlim_max);
            ::setrlimit(resource, &limit);
        }
        sigset_t blocked;
        sigemptyset(&blocked);
        for (const int signal : blocked_signals) sigaddset(&blocked, signal);
        ::pthread_sigmask(SIG_BLOCK, &blocked, nullptr);

        const std::string me = "/proc/self/task/" + std::to_string(self);
        for (const Attribute& attribute : attributes)
            given[attribute.name] = attribute.started ? attribute.started() : attribute.read(me);
        // What the program inherits: its three streams, and every descriptor
        // of the test's that stays open across exec (the planted one, and any
        // the test was itself given that way).
        const pid_t test = ::getpid();
        given_descriptors = {{0, describe_descriptor(test, no_input.get())},
                             {1, describe_descriptor(test, output.write_end.get())},
                             {2, describe_descriptor(test, error.get())}};
        for (const std::string& name : entries("/proc/self/fd")) {
            const int fd = std::stoi(name);
            const int flags = ::fcntl(fd, F_GETFD);
            if (fd > 2 && flags >= 0 && (flags & FD_CLOEXEC) == 0)
                given_descriptors[fd] = describe_descriptor(test, fd);
        }
        Launch launch{{no_input.get(), output.write_end.get(), error.get()}, arguments, {}};
        launch.blocked_signals = blocked_signals;
        child.emplace(under_test().command, launch);
        for (const auto& [resource, limit] : own_limits) ::setrlimit(resource, &limit);
    }
};

class WhileCounting : public StartedOffDefaults, public testing::WithParamInterface<std::string> {};

// Every thread of it holds what the thread that started it held.
TEST_P(WhileCounting, KeepsWhatItWasStartedWith) {
    ASSERT_FALSE(under_test().command.empty()) << "no program to start after -- on the command line";
    start();
    ASSERT_TRUE(counting());
    const pid_t pid = child->pid();
    const auto attribute = std::find_if(attributes.begin(), attributes.end(),
                                        [](const Attribute& a) { return a.name == GetParam(); });
    ASSERT_NE(attribute, attributes.end());
    const bool under_wine = under_test().emulated() && under_test().windows;
    const bool under_qemu = under_test().emulated() && !under_test().windows;
    if ((under_wine && !attribute->under_wine) || (under_qemu && !attribute->under_qemu))
        GTEST_SKIP() << "the emulator's own " << GetParam() << " is what the process shows";
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    const std::vector<std::string> threads = entries(tasks);
    ASSERT_FALSE(threads.empty()) << "no threads of " << pid << " in /proc";
    const std::string& when_started = given.at(attribute->name);
    for (const std::string& thread : threads) {
        const std::string now = attribute->read(tasks + "/" + thread);
        EXPECT_EQ(now, when_started) << GetParam() << " of thread " << thread << " (one of " << threads.size()
                                     << ") is not what it was started with";
    }
    EXPECT_TRUE(child->running()) << "heartbeat ended while it was looked at";
}

// Exactly the descriptors it was given, each still the same file with the
// same status flags: none closed, replaced, duplicated or opened anew. Under
// qemu too, which keeps none of its own there. Under wine the process also
// holds wine's own, among them copies of the standard streams for their
// Windows handles, so what is left to see there is that the given ones are
// still there as given.
TEST_F(StartedOffDefaults, HoldsExactlyTheDescriptorsItInherited) {
    ASSERT_FALSE(under_test().command.empty()) << "no program to start after -- on the command line";
    start();
    ASSERT_TRUE(counting());
    const auto held = descriptors_of(child->pid());
    if (!under_test().windows) {
        EXPECT_EQ(held, given_descriptors)
            << "its descriptors are not those it inherited; it holds:" << listing(held)
            << "\nand was given:" << listing(given_descriptors);
    } else {
        for (const auto& [fd, what] : given_descriptors) {
            const auto found = held.find(fd);
            EXPECT_TRUE(found != held.end() && found->second == what)
                << "descriptor " << fd << " was given as " << what << ", and is now "
                << (found == held.end() ? "closed" : found->second);
        }
    }
    EXPECT_TRUE(child->running()) << "heartbeat ended while it was looked at";
}

INSTANTIATE_TEST_SUITE_P(Process, WhileCounting,
                         testing::Values("nice_value", "scheduling_policy", "cpu_affinity", "process_group",
                                         "session", "umask", "working_folder", "name", "command_line",
                                         "resource_limits", "signal_mask"),
                         [](const testing::TestParamInfo<std::string>& param_info) {
                             return param_info.param;
                         });

}  // namespace
