#include "child_process.hpp"
#include "shared_by_the_wine_prefix.hpp"

#include <dirent.h>
#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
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
[[noreturn]] void become(const Launch& launch, std::optional<long> file_size_limit, char* const argv[],
                         char* const envp[], pid_t test) {
    // The child ends with the test, however the test ends (a SIGKILL from
    // outside, ctest's time limit) and whatever the child does with its
    // process group, session or signals. The kernel sends it when the thread
    // that forked ends, which is the test's own; and the test may have ended
    // before this took hold, which the parent's pid then shows.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != test) _exit(126);
    const Streams& streams = launch.streams;
    const std::vector<int>& ignored = launch.ignored_signals;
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
    // Dispositions set to "ignore" survive exec, and the test's own may be
    // anything: start the program with every one at its default but those
    // the launch names, so only the program's own choices differ.
    for (int signal = 1; signal < NSIG; ++signal) {
        struct sigaction action {};
        action.sa_handler = SIG_DFL;
        for (int named : ignored) {
            if (named == signal) action.sa_handler = SIG_IGN;
        }
        ::sigaction(signal, &action, nullptr);  // fails harmlessly for SIGKILL, SIGSTOP and unused numbers
    }
    if (file_size_limit) {
        const auto bytes = static_cast<rlim_t>(*file_size_limit);
        const rlimit limit{bytes, bytes};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
    }
    for (const auto& [resource, value] : launch.soft_limits) {
        rlimit limit{};
        if (::getrlimit(resource, &limit) != 0) _exit(126);
        const auto lowered = static_cast<rlim_t>(value);
        limit.rlim_cur =
            limit.rlim_max == RLIM_INFINITY || lowered < limit.rlim_max ? lowered : limit.rlim_max - 1;
        if (::setrlimit(resource, &limit) != 0) _exit(126);
    }
    if (launch.oom_score_adj) {
        std::array<char, 16> text{};
        const int length = std::snprintf(text.data(), text.size(), "%d", *launch.oom_score_adj);
        const int fd = ::open("/proc/self/oom_score_adj", O_WRONLY | O_CLOEXEC);
        if (fd < 0 || ::write(fd, text.data(), static_cast<std::size_t>(length)) != length) _exit(126);
        ::close(fd);
    }
    if (launch.nicer_by != 0) {
        errno = 0;
        const int nice = ::getpriority(PRIO_PROCESS, 0);
        if (errno != 0 || ::setpriority(PRIO_PROCESS, 0, std::min(nice + launch.nicer_by, 19)) != 0)
            _exit(126);
    }
    if (launch.scheduling_policy) {
        const sched_param no_priority{};
        if (::sched_setscheduler(0, *launch.scheduling_policy, &no_priority) != 0) _exit(126);
    }
    if (!launch.cpus.empty()) {
        cpu_set_t allowed;
        CPU_ZERO(&allowed);
        for (const int cpu : launch.cpus) CPU_SET(static_cast<std::size_t>(cpu), &allowed);
        if (::sched_setaffinity(0, sizeof allowed, &allowed) != 0) _exit(126);
    }
    // Where Yama restricts tracing; elsewhere the call fails, which is fine.
    if (launch.traceable) ::prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY);
    if (launch.controlling_terminal && (::setsid() < 0 || ::ioctl(STDOUT_FILENO, TIOCSCTTY, 0) != 0))
        _exit(126);
    sigset_t blocked;
    sigemptyset(&blocked);
    for (int signal : launch.blocked_signals) sigaddset(&blocked, signal);
    sigprocmask(SIG_SETMASK, &blocked, nullptr);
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

std::string read_link(const std::string& path) {
    std::array<char, 4096> target{};
    const ssize_t length = ::readlink(path.c_str(), target.data(), target.size());
    return length > 0 ? std::string(target.data(), static_cast<std::size_t>(length)) : std::string();
}

// The children this process started as a Child and has not yet let go of;
// any other child it has is an orphan that came to it as their reaper.
std::mutex& children_mutex() {
    static std::mutex mutex;
    return mutex;
}

std::set<pid_t>& live_children() {
    static std::set<pid_t> children;
    return children;
}

// A child may leave processes of its own behind (a program that forks and
// lets its parent end, one that moves to a session of its own): as the
// reaper of orphans, the test receives them as its children, rather than
// init, and ends them with the child that left them.
void become_reaper_of_orphans() {
    static const bool done = ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
    if (!done) fail("prctl PR_SET_CHILD_SUBREAPER");
}

std::vector<pid_t> own_children() {
    std::vector<pid_t> children;
    const std::string tasks = "/proc/self/task";
    if (DIR* folder = ::opendir(tasks.c_str())) {
        while (const dirent* entry = ::readdir(folder)) {
            if (entry->d_name[0] == '.') continue;
            std::istringstream list(read_proc_file(tasks + "/" + entry->d_name + "/children"));
            for (pid_t child = 0; list >> child;) children.push_back(child);
        }
        ::closedir(folder);
    }
    return children;
}

// The rows of shared_by_the_wine_prefix.tsv, built in by CMake: what of a
// process is compared, and how it begins.
const std::vector<std::pair<std::string, std::string>>& wine_prefix_rows() {
    static const auto rows = [] {
        std::vector<std::pair<std::string, std::string>> read;
        std::istringstream table(shared_by_the_wine_prefix_table);
        for (std::string line; std::getline(table, line);) {
            const auto tab = line.find('\t');
            if (line.empty() || line[0] == '#') continue;
            read.emplace_back(line.substr(0, tab), tab == std::string::npos ? "" : line.substr(tab + 1));
            if ((read.back().first != "executable" && read.back().first != "argument") ||
                read.back().second.empty())
                throw std::logic_error(
                    "shared_by_the_wine_prefix.tsv: a row neither executable nor argument: " + line);
        }
        return read;
    }();
    return rows;
}

std::string lower_case(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Whether the process is one the reaper leaves to end by itself, as the
// table says (a wine prefix's server and services).
bool shared_by_the_wine_prefix(pid_t pid) {
    const std::string exe = read_link("/proc/" + std::to_string(pid) + "/exe");
    const std::string command = read_proc_file("/proc/" + std::to_string(pid) + "/cmdline");
    const std::string executable = lower_case(exe.substr(exe.rfind('/') + 1));
    const std::string argument = lower_case(command.substr(0, command.find('\0')));
    for (const auto& [compared, beginning] : wine_prefix_rows()) {
        if ((compared == "executable" ? executable : argument).rfind(beginning, 0) == 0) return true;
    }
    return false;
}

// Kills and reaps every orphan that has come to this process, until none is
// left but those of the wine prefix, which are reaped once they have ended.
void end_orphans() {
    for (bool more = true; more;) {
        more = false;
        std::vector<pid_t> orphans = own_children();
        {
            const std::lock_guard<std::mutex> lock(children_mutex());
            std::erase_if(orphans, [](pid_t pid) { return live_children().count(pid) != 0; });
        }
        for (const pid_t orphan : orphans) {
            int status = 0;
            if (::waitpid(orphan, &status, WNOHANG) == orphan) continue;
            if (shared_by_the_wine_prefix(orphan)) continue;
            ::kill(orphan, SIGKILL);
            ::waitpid(orphan, &status, 0);
            more = true;  // its own children have come to this process meanwhile
        }
    }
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

std::string read_bytes(int fd, std::size_t count, Clock::duration limit, const std::function<bool()>& stop) {
    const auto deadline = Clock::now() + limit;
    std::string bytes;
    std::array<char, 4096> buffer{};
    while (bytes.size() < count && !(stop && stop())) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) break;
        // With a reason to stop early, the wait comes in short slices, so the
        // reason is seen soon after it arises.
        const long wait = stop ? std::min<long>(left.count(), 50) : static_cast<long>(left.count());
        pollfd readable{fd, POLLIN, 0};
        const int ready = ::poll(&readable, 1, static_cast<int>(wait));
        if (ready < 0 && errno == EINTR) continue;
        checked(ready, "poll");
        if (ready == 0) continue;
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
    const std::vector<char*> argv = pointers_to(argv_strings);
    const std::vector<char*> envp = pointers_to(envp_strings);

    const pid_t test = ::getpid();
    become_reaper_of_orphans();
    // Held over the fork, so that no other thread's end of a child takes
    // this one for an orphan before it is on the list.
    const std::lock_guard<std::mutex> lock(children_mutex());
    pid_ = ::fork();
    if (pid_ < 0) fail("fork");
    if (pid_ == 0) become(launch, file_size_limit, argv.data(), envp.data(), test);
    live_children().insert(pid_);
}

Child::~Child() {
    if (running()) {
        ::kill(pid_, SIGKILL);
        wait_until([this] { return !running(); });
    }
    {
        const std::lock_guard<std::mutex> lock(children_mutex());
        live_children().erase(pid_);
    }
    end_orphans();
}

bool Child::running() {
    if (!status_) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
    }
    return !status_;
}

void Child::send(int signal) const {
    checked(::kill(pid_, signal), "kill");
}

std::optional<int> Child::wait_for_end(Clock::duration limit) {
    wait_until([this] { return !running(); }, limit);
    return status_;
}

Child::Cpu_time Child::cpu_time() const {
    const auto fields = stat_fields("/proc/" + std::to_string(pid_) + "/stat");
    if (fields.size() < 13) return {};
    // utime and stime, the 14th and 15th fields of the whole line.
    const auto tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    return {std::stod(fields[11]) / tick, std::stod(fields[12]) / tick};
}

long Child::resident_kib() const {
    std::istringstream status(read_proc_file("/proc/" + std::to_string(pid_) + "/status"));
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

namespace {

// A count of /proc/PID/io ("syscw:", "wchar:"...); -1 once it has gone.
long io_count(pid_t pid, std::string_view field) {
    std::istringstream io(read_proc_file("/proc/" + std::to_string(pid) + "/io"));
    std::string name;
    long value = 0;
    while (io >> name >> value) {
        if (name == field) return value;
    }
    return -1;
}

}  // namespace

long Child::write_calls() const {
    return io_count(pid_, "syscw:");
}

long Child::bytes_written() const {
    return io_count(pid_, "wchar:");
}

std::string Child::status_field(std::string_view name) const {
    std::istringstream status(read_proc_file("/proc/" + std::to_string(pid_) + "/status"));
    for (std::string line; std::getline(status, line);) {
        if (line.size() > name.size() && line.compare(0, name.size(), name) == 0 &&
            line[name.size()] == ':') {
            const auto value = line.find_first_not_of(" \t", name.size() + 1);
            return value == std::string::npos ? std::string() : line.substr(value);
        }
    }
    return {};
}

std::string Child::descriptor_target(int fd) const {
    return read_link("/proc/" + std::to_string(pid_) + "/fd/" + std::to_string(fd));
}

std::optional<int> Child::descriptor_flags(int fd) const {
    return open_file_flags(pid_, fd);
}

std::optional<int> open_file_flags(pid_t pid, int fd) {
    std::istringstream info(read_proc_file("/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(fd)));
    for (std::string name; info >> name;) {
        if (name == "flags:") {
            std::string octal;
            info >> octal;
            // Close-on-exec belongs to the descriptor, not to the open file.
            return static_cast<int>(std::stoul(octal, nullptr, 8)) & ~O_CLOEXEC;
        }
    }
    return std::nullopt;
}

namespace {

// The system calls that write to a descriptor and those that wait for room
// in one, by the numbers /proc/PID/syscall shows: the kernel's own table, or
// on x86-64 the 32-bit one for a 32-bit process (an i386 program, wine's
// 32-bit loader).
struct Call_numbers {
    std::vector<long> writes;
    std::vector<long> polls;
};

const Call_numbers& call_numbers(pid_t pid) {
    static const Call_numbers native = {{SYS_write, SYS_writev, SYS_pwrite64, SYS_pwritev},
                                        {
#ifdef SYS_poll
                                            SYS_poll,
#endif
                                            SYS_ppoll}};
#if defined(__x86_64__)
    static const Call_numbers compat = {{4, 146, 181, 334}, {168, 309, 414}};
    const std::string elf = read_proc_file("/proc/" + std::to_string(pid) + "/exe").substr(0, 5);
    if (elf.size() == 5 && elf[4] == 1) return compat;
#endif
    return native;
}

bool among(long number, const std::vector<long>& numbers) {
    return std::find(numbers.begin(), numbers.end(), number) != numbers.end();
}

// Descriptor `fd` is its standard output, or another descriptor for the
// same file (wine writes through descriptors of its own).
bool is_output(pid_t pid, long fd) {
    if (fd == STDOUT_FILENO) return true;
    const std::string proc = "/proc/" + std::to_string(pid) + "/fd/";
    const std::string output = read_link(proc + "1");
    return !output.empty() && read_link(proc + std::to_string(fd)) == output;
}

// The task is in a write to its output, or in a wait for room in it (a
// poll for POLLOUT, as on an output another program has left non-blocking).
// Where its system call cannot be read, where it sleeps in the kernel says
// as much for a pipe or a terminal.
bool held_by_output(pid_t pid, const std::string& task) {
    std::istringstream call(read_proc_file(task + "/syscall"));
    std::string number;
    if (!(call >> number)) {
        const std::string wchan = read_proc_file(task + "/wchan");
        return wchan.find("pipe_w") != std::string::npos || wchan.find("tty_write") != std::string::npos;
    }
    if (number == "running" || number == "-1") return false;
    std::array<unsigned long, 2> arguments{};
    call >> std::hex >> arguments[0] >> arguments[1];
    const Call_numbers& calls = call_numbers(pid);
    const long called = std::stol(number);
    if (among(called, calls.writes)) return is_output(pid, static_cast<long>(arguments[0]));
    if (!among(called, calls.polls) || arguments[1] == 0 || arguments[1] > 64) return false;
    // The descriptors polled, read from its memory.
    std::vector<pollfd> polled(arguments[1]);
    const int memory = ::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
    if (memory < 0) return false;
    const auto size = static_cast<ssize_t>(polled.size() * sizeof(pollfd));
    const bool read = ::pread(memory, polled.data(), static_cast<std::size_t>(size),
                              static_cast<off_t>(arguments[0])) == size;
    ::close(memory);
    return read && std::any_of(polled.begin(), polled.end(), [&](const pollfd& p) {
               return (p.events & POLLOUT) != 0 && is_output(pid, p.fd);
           });
}

}  // namespace

Activity activity_of(pid_t pid) {
    bool held = false;
    bool stopped = false;
    bool sleeping = false;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    if (DIR* folder = ::opendir(tasks.c_str())) {
        while (const dirent* entry = ::readdir(folder)) {
            if (entry->d_name[0] == '.') continue;
            const std::string task = tasks + "/" + entry->d_name;
            const auto fields = stat_fields(task + "/stat");
            const char state = fields.empty() ? 'X' : fields[0][0];
            if (state == 'R') {
                ::closedir(folder);
                return Activity::runnable;
            }
            if (state == 'T' || state == 't') {
                stopped = true;
            } else if (state == 'S' || state == 'D' || state == 'I') {
                if (held_by_output(pid, task)) {
                    held = true;
                } else {
                    sleeping = true;
                }
            }
        }
        ::closedir(folder);
    }
    if (held) return Activity::held_by_output;
    if (stopped) return Activity::stopped;
    return sleeping ? Activity::sleeping : Activity::gone;
}

std::string_view name_of(Activity activity) {
    switch (activity) {
        case Activity::gone:
            return "gone";
        case Activity::runnable:
            return "running or waiting for a CPU";
        case Activity::held_by_output:
            return "held up by its output";
        case Activity::stopped:
            return "stopped";
        case Activity::sleeping:
            return "sleeping";
    }
    return "?";
}

bool Sleep_watch::look(Activity activity) {
    const auto now = Clock::now();
    if (looks_ == 0) since_ = now;
    ++looks_;
    if (activity == Activity::sleeping) ++sleeping_;
    if (now - since_ >= std::chrono::seconds(1)) {
        sleeps_ = sleeps_ || 2 * sleeping_ > looks_;
        looks_ = 0;
        sleeping_ = 0;
    }
    return sleeps_;
}

Cpu_share cpu_share_of(pid_t pid) {
    std::istringstream schedstat(read_proc_file("/proc/" + std::to_string(pid) + "/schedstat"));
    double ran = 0;
    double waited = 0;
    schedstat >> ran >> waited;
    return {ran / 1e9, waited / 1e9};
}

long major_faults_of(pid_t pid) {
    // Numbered as proc(5) numbers them, majflt is field 12; the list starts
    // at the state, field 3.
    const auto fields = stat_fields("/proc/" + std::to_string(pid) + "/stat");
    return fields.size() > 9 ? std::stol(fields[9]) : 0;
}

bool Child::stopped() const {
    return activity() == Activity::stopped;
}

}  // namespace process_test
