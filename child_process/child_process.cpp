#include "child_process.hpp"

#include <dirent.h>
#include <array>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

extern char** environ;

namespace process_test {

namespace {

[[noreturn]] void fail(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

int checked(int result, const char* what) {
    if (result < 0) fail(what);
    return result;
}

std::vector<char*> pointers_to(std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    for (std::string& s : strings) pointers.push_back(s.data());
    pointers.push_back(nullptr);
    return pointers;
}

std::vector<std::string> own_environment() {
    std::vector<std::string> variables;
    for (char** v = environ; *v != nullptr; ++v) variables.emplace_back(*v);
    return variables;
}

// Runs in the child between fork and exec, so it uses system calls only.
[[noreturn]] void become(const Streams& streams, std::optional<long> file_size_limit, char* const argv[],
                         char* const envp[]) {
    // The test's own descriptors may sit on 0, 1 or 2 (CI runs with no
    // standard input), so move each source out of the way before placing it.
    const std::array<int, 3> wanted{streams.in, streams.out, streams.err};
    std::array<int, 3> moved{-1, -1, -1};
    for (std::size_t i = 0; i < wanted.size(); ++i) {
        if (wanted[i] >= 0) moved[i] = ::fcntl(wanted[i], F_DUPFD_CLOEXEC, 10);
    }
    for (int target = 0; target < 3; ++target) {
        const int source = moved[static_cast<std::size_t>(target)];
        if (source >= 0) {
            ::dup2(source, target);
        } else {
            ::close(target);
        }
    }
    // Dispositions set to "ignore" survive exec: start the program with the
    // defaults a shell gives it, so only the program's own choices count.
    for (int signal : {SIGPIPE, SIGXFSZ, SIGINT, SIGTERM, SIGHUP, SIGQUIT}) std::signal(signal, SIG_DFL);
    if (file_size_limit) {
        const auto bytes = static_cast<rlim_t>(*file_size_limit);
        const rlimit limit{bytes, bytes};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(argv[0], argv, envp);
    _exit(127);
}

// A file under /proc, read with plain system calls: the process it describes
// may end meanwhile, and then what was read so far (often nothing) is all.
std::string read_proc_file(const std::string& path) {
    std::string text;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    std::array<char, 4096> buffer{};
    ssize_t got = 0;
    while ((got = ::read(fd, buffer.data(), buffer.size())) > 0)
        text.append(buffer.data(), static_cast<std::size_t>(got));
    ::close(fd);
    return text;
}

// The fields of /proc/PID/stat (or of one thread's) after the command name,
// which may itself hold spaces and parentheses.
std::vector<std::string> stat_fields(const std::string& path) {
    const std::string text = read_proc_file(path);
    const auto end_of_name = text.rfind(')');
    if (end_of_name == std::string::npos) return {};
    std::istringstream rest(text.substr(end_of_name + 1));
    return {std::istream_iterator<std::string>(rest), std::istream_iterator<std::string>()};
}

struct Process_entry {
    pid_t parent = 0;
    char state = '?';
    unsigned long long start_ticks = 0;  // since boot, in clock ticks
};

std::optional<Process_entry> process_entry(pid_t pid) {
    const auto fields = stat_fields("/proc/" + std::to_string(pid) + "/stat");
    if (fields.size() < 20) return std::nullopt;
    // state, ppid and starttime: the 3rd, 4th and 22nd fields of the line.
    return Process_entry{static_cast<pid_t>(std::stol(fields[1])), fields[0][0], std::stoull(fields[19])};
}

bool gone(const std::optional<Process_entry>& entry) {
    // A zombie has ended, whether or not anyone reaps it.
    return !entry || entry->state == 'Z' || entry->state == 'X';
}

std::map<pid_t, Process_entry> all_processes() {
    std::map<pid_t, Process_entry> processes;
    if (DIR* folder = ::opendir("/proc")) {
        while (const dirent* entry = ::readdir(folder)) {
            if (!std::isdigit(static_cast<unsigned char>(entry->d_name[0]))) continue;
            const auto pid = static_cast<pid_t>(std::stol(entry->d_name));
            if (const auto found = process_entry(pid)) processes.emplace(pid, *found);
        }
        ::closedir(folder);
    }
    return processes;
}

// The NUL-separated strings of /proc/PID/cmdline or /proc/PID/environ.
std::vector<std::string> proc_strings(pid_t pid, const char* file) {
    const std::string text = read_proc_file("/proc/" + std::to_string(pid) + "/" + file);
    std::vector<std::string> strings;
    for (std::size_t from = 0; from < text.size();) {
        const std::size_t to = std::min(text.find('\0', from), text.size());
        strings.push_back(text.substr(from, to - from));
        from = to + 1;
    }
    return strings;
}

// The file a process's first argument names. Wine shows a Windows program's
// own path there, on drive Z: (wine's name for /) when started by path.
std::optional<struct stat> file_named_by(pid_t pid, std::string path) {
    if (path.size() > 2 && (path[0] == 'Z' || path[0] == 'z') && path[1] == ':') {
        path = path.substr(2);
        for (char& c : path) {
            if (c == '\\') c = '/';
        }
    } else if (path.empty() || path.front() != '/') {
        path = "/proc/" + std::to_string(pid) + "/cwd/" + path;
    }
    struct stat file {};
    if (::stat(path.c_str(), &file) != 0) return std::nullopt;
    return file;
}

bool ends_in_exe(const std::string& path) {
    constexpr std::string_view exe = ".exe";
    if (path.size() < exe.size()) return false;
    for (std::size_t i = 0; i < exe.size(); ++i) {
        const auto c = static_cast<unsigned char>(path[path.size() - exe.size() + i]);
        if (std::tolower(c) != exe[i]) return false;
    }
    return true;
}

std::string link_target(const std::string& path) {
    std::array<char, 4096> target{};
    const ssize_t length = ::readlink(path.c_str(), target.data(), target.size());
    return length > 0 ? std::string(target.data(), static_cast<std::size_t>(length)) : std::string();
}

// In another root or process namespace (a test run inside a fresh Debian
// root, say) process ids repeat, and with them the same mark may be another
// run's.
bool shares_our_root_and_namespace(pid_t pid) {
    const std::string proc = "/proc/" + std::to_string(pid);
    return link_target(proc + "/root") == link_target("/proc/self/root") &&
           link_target(proc + "/ns/pid") == link_target("/proc/self/ns/pid");
}

}  // namespace

bool wait_until(const std::function<bool()>& done, Clock::duration limit) {
    const auto deadline = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

Fd& Fd::operator=(Fd&& other) noexcept {
    if (this != &other) {
        reset();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

void Fd::reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

Pipe make_pipe() {
    std::array<int, 2> ends{};
    checked(::pipe2(ends.data(), O_CLOEXEC), "pipe2");
    return {Fd(ends[0]), Fd(ends[1])};
}

Pseudo_terminal make_raw_terminal() {
    Fd controller(checked(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC), "posix_openpt"));
    checked(::grantpt(controller.get()), "grantpt");
    checked(::unlockpt(controller.get()), "unlockpt");
    const char* name = ::ptsname(controller.get());
    if (name == nullptr) fail("ptsname");
    Fd terminal = open_file(name, O_RDWR | O_NOCTTY);
    termios mode{};
    checked(::tcgetattr(terminal.get(), &mode), "tcgetattr");
    ::cfmakeraw(&mode);
    checked(::tcsetattr(terminal.get(), TCSANOW, &mode), "tcsetattr");
    return {std::move(controller), std::move(terminal)};
}

Fd open_file(const std::string& path, int flags) {
    return Fd(checked(::open(path.c_str(), flags | O_CLOEXEC, 0600), ("open " + path).c_str()));
}

Scratch_folder::Scratch_folder() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/heartbeat-test-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) fail("mkdtemp");
    path_ = pattern;
}

Scratch_folder::~Scratch_folder() {
    if (DIR* folder = ::opendir(path_.c_str())) {
        while (const dirent* entry = ::readdir(folder)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") ::unlink(path(name).c_str());
        }
        ::closedir(folder);
    }
    ::rmdir(path_.c_str());
}

std::string read_whole_file(const std::string& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

long file_size(const std::string& path) {
    struct stat info {};
    checked(::stat(path.c_str(), &info), ("stat " + path).c_str());
    return static_cast<long>(info.st_size);
}

std::string read_bytes(int fd, std::size_t count, Clock::duration limit) {
    const auto deadline = Clock::now() + limit;
    std::string bytes;
    std::array<char, 4096> buffer{};
    while (bytes.size() < count) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) break;
        pollfd readable{fd, POLLIN, 0};
        const int ready = ::poll(&readable, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        checked(ready, "poll");
        if (ready == 0) break;
        const ssize_t got = ::read(fd, buffer.data(), std::min(buffer.size(), count - bytes.size()));
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (got <= 0) break;  // the end, or EIO from a terminal nobody holds any more
        bytes.append(buffer.data(), static_cast<std::size_t>(got));
    }
    return bytes;
}

Child::Child(const std::vector<std::string>& command, const Launch& launch,
             std::optional<long> file_size_limit) {
    std::vector<std::string> argv_strings = command;
    argv_strings.insert(argv_strings.end(), launch.arguments.begin(), launch.arguments.end());
    std::vector<std::string> envp_strings = launch.environment.value_or(own_environment());
    if (ends_in_exe(command.back())) {
        windows_program_ = command.back();
        static unsigned long marked = 0;
        mark_ = "HEARTBEAT_TEST_CHILD=" + std::to_string(::getpid()) + "." + std::to_string(++marked);
        envp_strings.push_back(mark_);
        // A program started apart is an orphan: adopt it, so that it can be
        // reaped once ended rather than left a zombie.
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    }
    const std::vector<char*> argv = pointers_to(argv_strings);
    const std::vector<char*> envp = pointers_to(envp_strings);

    pid_ = ::fork();
    if (pid_ < 0) fail("fork");
    if (pid_ == 0) become(launch.streams, file_size_limit, argv.data(), envp.data());
    if (const auto entry = process_entry(pid_)) start_ticks_ = entry->start_ticks;
}

Child::~Child() {
    if (windows_program_ && !program_ && !gone(process_entry(pid_))) {
        // Never looked for: find it before its starter goes, or it may be
        // left behind.
        program_pid();
    }
    const bool program_known = program_.has_value();
    if (program_apart_running()) {
        ::kill(*program_, SIGKILL);
        wait_until([this] { return !program_apart_running(); });
    }
    if (running()) {
        ::kill(pid_, SIGKILL);
        wait_until([this] { return !running(); });
    }
    if (windows_program_ && !program_known) {
        // Whatever the child may have started just before it was ended.
        wait_until(
            [this] {
                const auto stray = find_program();
                if (stray && *stray != pid_) ::kill(*stray, SIGKILL);
                return false;
            },
            std::chrono::milliseconds(500));
    }
}

std::optional<pid_t> Child::find_program() const {
    struct stat program_file {};
    if (::stat(windows_program_->c_str(), &program_file) != 0) return std::nullopt;
    const struct stat* program = &program_file;
    const auto processes = all_processes();
    auto descends_from_child = [&](pid_t pid) {
        for (int depth = 0; depth < 64 && pid > 1; ++depth) {
            if (pid == pid_) return true;
            const auto parent = processes.find(pid);
            if (parent == processes.end()) return false;
            pid = parent->second.parent;
        }
        return false;
    };
    std::optional<pid_t> marked;
    for (const auto& [pid, entry] : processes) {
        if (gone(entry) || entry.start_ticks < start_ticks_) continue;
        const auto arguments = proc_strings(pid, "cmdline");
        if (arguments.empty()) continue;
        const auto file = file_named_by(pid, arguments.front());
        if (!file || file->st_dev != program->st_dev || file->st_ino != program->st_ino) continue;
        if (descends_from_child(pid)) return pid;
        if (marked || !shares_our_root_and_namespace(pid)) continue;
        for (const std::string& variable : proc_strings(pid, "environ")) {
            if (variable == mark_) marked = pid;
        }
    }
    return marked;
}

pid_t Child::program_pid() const {
    if (!windows_program_) return pid_;
    if (!program_) {
        std::optional<pid_t> found;
        // Until it shows, or the child has ended without starting it.
        wait_until([&] {
            const bool child_gone = gone(process_entry(pid_));
            found = find_program();
            return found || child_gone;
        });
        if (!found) return pid_;
        const auto entry = process_entry(*found);
        if (!entry) return pid_;
        program_ = found;
        program_start_ticks_ = entry->start_ticks;
    }
    return *program_;
}

bool Child::program_apart_running() const {
    if (!program_ || *program_ == pid_) return false;
    const auto entry = process_entry(*program_);
    if (!entry || entry->start_ticks != program_start_ticks_) return false;
    if (gone(entry) && entry->parent == ::getpid()) ::waitpid(*program_, nullptr, WNOHANG);
    return !gone(entry);
}

bool Child::running() {
    if (!status_) {
        int status = 0;
        const pid_t ended = ::waitpid(pid_, &status, WNOHANG);
        if (ended == pid_) status_ = status;
    }
    if (status_ && windows_program_ && !program_) {
        // The starter has gone before anyone looked for the program: one look
        // now, since a program it started may still be counting.
        if (const auto found = find_program()) {
            if (const auto entry = process_entry(*found)) {
                program_ = found;
                program_start_ticks_ = entry->start_ticks;
            }
        }
    }
    return !status_ || program_apart_running();
}

void Child::send(int signal) const {
    checked(::kill(program_pid(), signal), "kill");
}

std::optional<int> Child::wait_for_end(Clock::duration limit) {
    if (windows_program_ && !program_ && running()) program_pid();
    wait_until([this] { return !running(); }, limit);
    return status_;
}

Child::Cpu_time Child::cpu_time() const {
    const auto fields = stat_fields("/proc/" + std::to_string(program_pid()) + "/stat");
    if (fields.size() < 13) return {};
    // utime and stime, the 14th and 15th fields of the whole line.
    const auto tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    return {std::stod(fields[11]) / tick, std::stod(fields[12]) / tick};
}

long Child::resident_kib() const {
    std::istringstream status(read_proc_file("/proc/" + std::to_string(program_pid()) + "/status"));
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

long Child::write_calls() const {
    std::istringstream io(read_proc_file("/proc/" + std::to_string(program_pid()) + "/io"));
    std::string name;
    long value = 0;
    while (io >> name >> value) {
        if (name == "syscw:") return value;
    }
    return -1;
}

std::vector<char> Child::thread_states() const {
    std::vector<char> states;
    const std::string tasks = "/proc/" + std::to_string(program_pid()) + "/task";
    if (DIR* folder = ::opendir(tasks.c_str())) {
        while (const dirent* entry = ::readdir(folder)) {
            if (entry->d_name[0] == '.') continue;
            const auto fields = stat_fields(tasks + "/" + entry->d_name + "/stat");
            if (!fields.empty()) states.push_back(fields[0][0]);
        }
        ::closedir(folder);
    }
    return states;
}

bool Child::all_threads_in(std::string_view states) const {
    const auto threads = thread_states();
    if (threads.empty()) return false;
    for (char state : threads) {
        if (states.find(state) == std::string_view::npos) return false;
    }
    return true;
}

bool Child::asleep() const {
    return all_threads_in("SD");
}

bool Child::stopped() const {
    return all_threads_in("T");
}

}  // namespace process_test
