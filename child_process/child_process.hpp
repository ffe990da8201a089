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

// How long a test waits for a state it expects before it gives up. Generous,
// since wine and qemu start slowly on a loaded machine: nothing here asserts
// a speed.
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

// Reads until `count` bytes have arrived, the stream ends or `limit` runs out,
// and returns what arrived.
std::string read_bytes(int fd, std::size_t count, Clock::duration limit = patience);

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
};

class Child {
public:
    // Starts `command` (absolute path first) with the launch's arguments
    // after it, and with a file size limit in bytes (RLIMIT_FSIZE) if one is
    // given, else the test's own.
    //
    // Where the command ends in a Windows program (NAME.exe, run by wine),
    // the process started may not be the program: the 32-bit loader hands a
    // 64-bit program to start.exe, which runs it as a process of its own, so
    // ending the started process would leave the program counting. The Child
    // then watches, signals and ends the process that runs that very file:
    // the child itself, one of its descendants, or a process in this
    // machine's root and process namespace, started after the child, whose
    // environment carries the child's own mark: a variable the Child gives
    // each Windows program it starts (HEARTBEAT_TEST_CHILD), which wine
    // passes on to every process started from it. So several copies started
    // side by side in one wine prefix are told apart, and never is a process
    // merely of that name elsewhere taken for the program.
    Child(const std::vector<std::string>& command, const Launch& launch,
          std::optional<long> file_size_limit = std::nullopt);
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    // A child still running at the end of a test is killed and reaped.
    ~Child();

    pid_t pid() const { return pid_; }
    // The process running the program (see above); waits for it to appear.
    pid_t program_pid() const;
    // Until the child and the program have both ended.
    bool running();
    // To the program.
    void send(int signal) const;
    // The wait status once it has ended, or nullopt if it is still running
    // when the patience runs out.
    std::optional<int> wait_for_end(Clock::duration limit = patience);

    // What the kernel says of it, summed over all its threads.
    struct Cpu_time {
        double user = 0;
        double system = 0;
        double total() const { return user + system; }
    };
    Cpu_time cpu_time() const;
    long write_calls() const;   // write system calls made so far
    bool asleep() const;        // every thread waits; none runs or is ready to
    bool stopped() const;       // stopped by a signal (SIGSTOP)
    long resident_kib() const;  // resident memory

private:
    std::vector<char> thread_states() const;
    bool all_threads_in(std::string_view states) const;

    std::optional<pid_t> find_program() const;
    bool program_apart_running() const;

    // A Windows program's file, and the child's mark (see above).
    std::optional<std::string> windows_program_;
    std::string mark_;
    pid_t pid_ = -1;
    unsigned long long start_ticks_ = 0;  // when the child started, as /proc gives it
    std::optional<int> status_;
    mutable std::optional<pid_t> program_;
    mutable unsigned long long program_start_ticks_ = 0;
};

}  // namespace process_test
