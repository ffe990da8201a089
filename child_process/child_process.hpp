// Starting the program under test as a real child process, and watching it
// from outside the way a user's tools would: its streams, its exit, and what
// the kernel says about it (/proc).
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace process_test {

using Clock = std::chrono::steady_clock;

// The longest a test waits for a state it expects before it gives up: the
// last resort, for waits with no better measure. Generous, since wine and
// qemu start slowly on a loaded machine: nothing here asserts a speed.
inline constexpr std::chrono::seconds patience{120};

// Waits until `done` holds, checking every few milliseconds; false when the
// patience ran out first.
bool wait_until(const std::function<bool()>& done, Clock::duration limit = patience);

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    int get() const { return fd_; }
    void reset();

private:
    int fd_ = -1;
};

struct Pipe {
    Fd read_end;
    Fd write_end;
};
Pipe make_pipe();

// A terminal: the program writes to `terminal`, the test reads `controller`.
// It passes bytes through unchanged, so what is read is what was written.
struct Pseudo_terminal {
    Fd controller;
    Fd terminal;
};
Pseudo_terminal make_raw_terminal();

Fd open_file(const std::string& path, int flags);

// A folder of the test's own, removed with everything in it at the end.
class Scratch_folder {
public:
    Scratch_folder();
    Scratch_folder(const Scratch_folder&) = delete;
    Scratch_folder& operator=(const Scratch_folder&) = delete;
    ~Scratch_folder();
    std::string path(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

std::string read_whole_file(const std::string& path);
long file_size(const std::string& path);

// Reads until `count` bytes have arrived, the stream ends, `limit` runs out or
// `stop` (where given) says to, and returns what arrived.
std::string read_bytes(int fd, std::size_t count, Clock::duration limit = patience,
                       const std::function<bool()>& stop = {});

// What the child gets as standard input, output and error: a descriptor of
// the test's (duplicated into place) or, where it is -1, none at all.
struct Streams {
    int in = -1;
    int out = -1;
    int err = -1;
};

struct Launch {
    Streams streams;
    std::vector<std::string> arguments;
    // The whole environment; nullopt passes on the test's own.
    std::optional<std::vector<std::string>> environment;
    // Signals it starts with ignored, as nohup or a shell's `&` leave them;
    // every other signal starts at its default.
    std::vector<int> ignored_signals = {};
    // Signals it starts with blocked, as a parent's mask leaves them across
    // exec; every other signal starts unblocked.
    std::vector<int> blocked_signals = {};
    // Lets any process of this user trace it (strace -p), also where the
    // kernel lets a process trace only its own descendants.
    bool traceable = false;
    // Leads a session of its own whose controlling terminal is its standard
    // output, as a program started in a terminal window of its own is: the
    // terminal's hangup reaches it as SIGHUP.
    bool controlling_terminal = false;
    // What a shell's ulimit, nice and taskset, or a service manager, leave
    // a process as they start it, set just before exec; each left out keeps
    // the test's own. Soft limits (resource, value) lowered to the value,
    // or to one below the hard limit where that is lower.
    std::vector<std::pair<int, long long>> soft_limits = {};
    std::optional<int> oom_score_adj = std::nullopt;
    int nicer_by = 0;
    std::optional<int> scheduling_policy = std::nullopt;  // SCHED_BATCH, SCHED_IDLE...
    std::vector<int> cpus = {};                           // the CPUs it may run on
};

// What a process is doing at a look, as the kernel shows it from outside.
// On a busy machine a program that counts waits for a CPU, and one whose
// reader is starved waits in its write: neither is a program that sleeps.
enum class Activity {
    gone,            // ended, or never was
    runnable,        // a thread runs or waits for a CPU (state R)
    held_by_output,  // in a write to its standard output, or a wait for room in it
    stopped,         // stopped by a signal or a tracer
    sleeping,        // waiting for anything else: a timer, input, a lock...
};
Activity activity_of(pid_t pid);
std::string_view name_of(Activity activity);

// Tells, look by look, whether a process sleeps where it should count: most
// of its looks over a whole second show it sleeping. A second, so that a
// program held up for a moment as it starts on a loaded machine (its pages
// read in from a busy disk) is not yet one that sleeps; most, so that a
// program that sleeps between short runs is seen too.
class Sleep_watch {
public:
    // Takes one look; true from the end of a second in which it mostly slept.
    bool look(Activity activity);
    bool sleeps() const { return sleeps_; }

private:
    Clock::time_point since_{};
    int looks_ = 0;
    int sleeping_ = 0;
    bool sleeps_ = false;
};

// How long a process has run on a CPU and waited for one, in seconds
// (/proc/PID/schedstat): the second grows on a busy machine, not when it
// sleeps.
struct Cpu_share {
    double ran = 0;
    double waited = 0;
};
Cpu_share cpu_share_of(pid_t pid);

// The pages a process has waited for from a disk so far (majflt in
// /proc/PID/stat): one that starts from a cold page cache waits in each, in
// a state that reads as sleep.
long major_faults_of(pid_t pid);

class Child {
public:
    // Starts `command` (absolute path first) with the launch's arguments
    // after it, and with a file size limit in bytes (RLIMIT_FSIZE) if one is
    // given, else the test's own. The process started is the program itself,
    // or its emulator (qemu, or wine's loader for the program's word size),
    // which runs the program in that same process: what is seen of the
    // process and sent to it is the program's.
    //
    // It is killed (SIGKILL) when the thread that started it ends, so a test
    // that is itself killed takes it along: start it on a thread that lives
    // as long as it should. The test becomes the reaper of the orphans its
    // children leave, and ends them with the child.
    Child(const std::vector<std::string>& command, const Launch& launch,
          std::optional<long> file_size_limit = std::nullopt);
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    // A child still running at the end of a test is killed and reaped, and
    // so is every process it has left behind.
    ~Child();

    pid_t pid() const { return pid_; }
    bool running();
    void send(int signal) const;
    // The wait status once it has ended, or nullopt if it is still running
    // when `limit` runs out.
    std::optional<int> wait_for_end(Clock::duration limit = patience);

    // What the kernel says of it, summed over all its threads.
    struct Cpu_time {
        double user = 0;
        double system = 0;
        double total() const { return user + system; }
    };
    Cpu_time cpu_time() const;
    long write_calls() const;    // write system calls made so far
    long bytes_written() const;  // bytes its writes have taken so far
    Activity activity() const { return activity_of(pid_); }
    bool stopped() const;       // stopped by a signal (SIGSTOP)
    long resident_kib() const;  // resident memory
    // A field of /proc/PID/status (SigIgn, SigCgt, Threads...), as written
    // there; empty once the process has gone.
    std::string status_field(std::string_view name) const;
    // What its descriptor `fd` refers to (/proc/PID/fd/N: a path, pipe:[N]...)
    // and the open file's status flags (/proc/PID/fdinfo/N).
    std::string descriptor_target(int fd) const;
    std::optional<int> descriptor_flags(int fd) const;

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// The status flags of an open file (O_APPEND, O_NONBLOCK...) as
// /proc/PID/fdinfo/N shows them for process `pid`'s descriptor `fd`; nullopt
// when there is no such descriptor.
std::optional<int> open_file_flags(pid_t pid, int fd);

}  // namespace process_test
