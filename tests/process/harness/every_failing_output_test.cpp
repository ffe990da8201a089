// Every kind of output, failing at every moment it can fail, in each mode:
// one table, and in each cell the one verdict. The program counts on, makes
// no write after the failure and says nothing, what it wrote before is the
// exact start of its lines (whole lines, one write each where the output
// keeps writes apart), and a signal still ends it as it ends the program
// anywhere.
//
// A cell that cannot exist (a wait for room in /dev/full, a mode of no
// descriptor) is left out of the table by `left_out`, which says why; no cell
// is skipped at run time. The Windows program's rows are a table of their
// own (its instantiation Windows/, the POSIX one Posix/), and each build
// lists only its own (../CMakeLists.txt).
#include "process_test.hpp"

#include <algorithm>
#include <array>
#include <csignal>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

using namespace process_test;

namespace {
namespace every_failure {

enum class Kind {
    pipe,              // a pipe whose reader exits
    fifo,              // a named pipe whose reader exits
    file,              // a regular file that reaches its size limit (ulimit -f)
    full_device,       // /dev/full: a full disk
    stream_socket,     // a Unix stream socket whose peer closes it
    datagram_socket,   // a connected Unix datagram socket whose peer closes it
    seqpacket_socket,  // a Unix sequenced-packet socket whose peer closes it
    tcp,               // a TCP connection on 127.0.0.1 whose peer closes it
    terminal,          // a terminal whose other end closes: it hangs up, and writes fail with EIO
    // Its controlling terminal, as in a terminal window of its own, whose
    // other end closes: the hangup sends it SIGHUP, which ends it (status
    // 129) or, ignored as nohup leaves it, leaves it counting past the EIO.
    controlling_terminal,
    controlling_terminal_under_nohup,
    no_descriptor,     // no descriptor 1 at all
    open_for_reading,  // descriptor 1 open, but for reading only
    socket_shut_down,  // a Unix stream socket shut down for writing (shutdown(SHUT_WR)) under it
};

enum class Moment {
    before_the_first_line,  // failed already when it starts
    after_the_first_line,   // fails once the start line has been read
    while_it_waits,         // fails while it waits for room in a full output
};

enum class Mode { blocking, non_blocking };

struct Cell {
    Kind kind;
    Moment moment;
    Mode mode;
    int signal;  // what ends it at the end of the cell
    std::string name;

    friend void PrintTo(const Cell& cell, std::ostream* out) { *out << cell.name; }
};

const char* name_of(Kind kind) {
    switch (kind) {
        case Kind::pipe:
            return "Pipe";
        case Kind::fifo:
            return "Fifo";
        case Kind::file:
            return "File";
        case Kind::full_device:
            return "DevFull";
        case Kind::stream_socket:
            return "UnixStreamSocket";
        case Kind::datagram_socket:
            return "UnixDatagramSocket";
        case Kind::seqpacket_socket:
            return "UnixSeqpacketSocket";
        case Kind::tcp:
            return "TcpOnLoopback";
        case Kind::terminal:
            return "Terminal";
        case Kind::controlling_terminal:
            return "ControllingTerminal";
        case Kind::controlling_terminal_under_nohup:
            return "ControllingTerminalUnderNohup";
        case Kind::no_descriptor:
            return "NoDescriptor";
        case Kind::open_for_reading:
            return "OpenForReadingOnly";
        case Kind::socket_shut_down:
            return "SocketShutDownForWriting";
    }
    return "?";
}

const char* name_of(Moment moment) {
    switch (moment) {
        case Moment::before_the_first_line:
            return "BeforeTheFirstLine";
        case Moment::after_the_first_line:
            return "AfterTheFirstLine";
        case Moment::while_it_waits:
            return "WhileItWaitsForRoom";
    }
    return "?";
}

bool is_controlling_terminal(Kind kind) {
    return kind == Kind::controlling_terminal || kind == Kind::controlling_terminal_under_nohup;
}

bool is_terminal(Kind kind) {
    return kind == Kind::terminal || is_controlling_terminal(kind);
}

// Why a cell cannot exist, or nullptr for one that can. These are the only
// cells the table lacks.
const char* left_out(Kind kind, Moment moment, Mode mode, bool windows) {
    const bool fails_at_once =
        kind == Kind::full_device || kind == Kind::no_descriptor || kind == Kind::open_for_reading;
    if (fails_at_once && moment != Moment::before_the_first_line)
        return "it refuses the very first write: there is no line before the failure, nor a wait for room";
    if (kind == Kind::no_descriptor && mode == Mode::non_blocking) return "no descriptor has no mode";
    if (is_controlling_terminal(kind) && moment == Moment::before_the_first_line)
        return "a terminal that has hung up can be no one's controlling terminal any more";
    if (kind == Kind::file && moment == Moment::while_it_waits)
        return "a regular file never makes a writer wait for room";
    if (windows) {
        if (mode == Mode::non_blocking)
            return "a non-blocking descriptor is a POSIX matter: a Windows program's handle has no such mode";
        // The Windows rows are a pipe, a file (a full disk: /dev/full; a
        // file size limit has no Windows counterpart) and no output. A Unix
        // socket is no output a Windows program is given.
        //
        // A console is, but wine cannot make one fail as Windows does. On a
        // terminal, wine 8 gives the program a console of its own (conhost
        // in Unix mode: GetFileType says FILE_TYPE_CHAR, GetConsoleMode
        // succeeds) and draws on the terminal what the program writes, a
        // character at a time between cursor escapes, so no byte the
        // terminal gets is the program's. When that terminal hangs up,
        // Windows' answer to a console that closes (CTRL_CLOSE_EVENT, which
        // ends the program) never comes: the program's console writes go on
        // through wine's server (seen: most of its time in system calls),
        // so before the first line, after it and in a wait for room alike
        // wine shows wine's console, not the program. The console row has
        // no cell wine can give.
        if (kind != Kind::pipe && kind != Kind::full_device && kind != Kind::no_descriptor)
            return is_terminal(kind) ? "wine's console cannot fail as a closed Windows console does"
                                     : "not an output a Windows program is given";
    }
    return nullptr;
}

std::vector<Cell> table(bool windows) {
    const std::array<int, 3> signals{SIGINT, SIGTERM, SIGHUP};
    const std::array<int, 2> not_ignored{SIGINT, SIGTERM};
    std::vector<Cell> cells;
    for (Kind kind : {Kind::pipe, Kind::fifo, Kind::file, Kind::full_device, Kind::stream_socket,
                      Kind::datagram_socket, Kind::seqpacket_socket, Kind::tcp, Kind::terminal,
                      Kind::controlling_terminal, Kind::controlling_terminal_under_nohup, Kind::no_descriptor,
                      Kind::open_for_reading, Kind::socket_shut_down}) {
        for (Moment moment :
             {Moment::before_the_first_line, Moment::after_the_first_line, Moment::while_it_waits}) {
            for (Mode mode : {Mode::blocking, Mode::non_blocking}) {
                if (left_out(kind, moment, mode, windows) != nullptr) continue;
                // Each signal in turn down the table, so that each moment
                // and mode of a row meets more than one. Under nohup SIGHUP
                // is ignored; at its default, the hangup itself ends it.
                const int signal = kind == Kind::controlling_terminal_under_nohup
                                       ? not_ignored[cells.size() % not_ignored.size()]
                                   : kind == Kind::controlling_terminal
                                       ? SIGHUP
                                       : signals[cells.size() % signals.size()];
                cells.push_back({kind, moment, mode, signal,
                                 std::string(name_of(kind)) + (mode == Mode::blocking ? "" : "NonBlocking") +
                                     name_of(moment) + "ThenSIG" + sigabbrev_np(signal)});
            }
        }
    }
    return cells;
}

// Whether the output keeps each write apart (one message a write), so that
// what the test reads shows the program's writes one by one.
bool keeps_writes_apart(Kind kind) {
    return kind == Kind::datagram_socket || kind == Kind::seqpacket_socket;
}

// What the program is given and the test's own end of it.
struct Given {
    Fd program;        // its descriptor 1 (none: -1)
    Fd reader;         // the test's end: a reader, a peer, a terminal's controller
    Fd shared;         // for a socket shut down under it: the test's copy of its end
    Fd held;           // for a terminal: the test's copy of it, to stop its output as Ctrl+S does
    std::string path;  // a file's
    std::optional<long> file_size_limit;
};

std::pair<Fd, Fd> socket_ends(int type) {
    std::array<int, 2> ends{};
    if (::socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, ends.data()) != 0) return {};
    return {Fd(ends[0]), Fd(ends[1])};
}

// Buffers as small as the kernel allows, so that a full output is a few
// lines away, even under an emulator.
void make_small(int program, int reader) {
    const int small = 4096;
    ::setsockopt(program, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ::setsockopt(reader, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
}

class EveryFailure : public ProcessTest, public testing::WithParamInterface<Cell> {
protected:
    Given given_for(const Cell& cell) {
        Given given;
        switch (cell.kind) {
            case Kind::pipe: {
                Pipe pipe = make_pipe();
                // A small pipe fills after a few hundred lines.
                ::fcntl(pipe.write_end.get(), F_SETPIPE_SZ, 4096);
                given.program = std::move(pipe.write_end);
                given.reader = std::move(pipe.read_end);
                break;
            }
            case Kind::fifo: {
                given.path = scratch.path("fifo");
                if (::mkfifo(given.path.c_str(), 0600) != 0) return {};
                given.reader = open_file(given.path, O_RDONLY | O_NONBLOCK);
                given.program = open_file(given.path, O_WRONLY);
                ::fcntl(given.program.get(), F_SETPIPE_SZ, 4096);
                break;
            }
            case Kind::file:
                given.path = scratch.path("out");
                given.program = open_file(given.path, O_WRONLY | O_CREAT | O_TRUNC);
                // The limit is the failure: reached at once, or by the start line.
                given.file_size_limit =
                    cell.moment == Moment::before_the_first_line ? 0 : static_cast<long>(start_line().size());
                break;
            case Kind::full_device:
                given.program = open_file("/dev/full", O_WRONLY);
                break;
            case Kind::no_descriptor:
                break;
            case Kind::open_for_reading:
                given.program = open_file("/dev/null", O_RDONLY);
                break;
            case Kind::stream_socket:
            case Kind::datagram_socket:
            case Kind::seqpacket_socket:
            case Kind::socket_shut_down: {
                const int type = cell.kind == Kind::datagram_socket    ? SOCK_DGRAM
                                 : cell.kind == Kind::seqpacket_socket ? SOCK_SEQPACKET
                                                                       : SOCK_STREAM;
                auto [program, reader] = socket_ends(type);
                make_small(program.get(), reader.get());
                given.program = std::move(program);
                given.reader = std::move(reader);
                break;
            }
            case Kind::tcp: {
                auto [program, reader] = loopback_connection(4096);
                given.program = std::move(program);
                given.reader = std::move(reader);
                break;
            }
            case Kind::terminal:
            case Kind::controlling_terminal:
            case Kind::controlling_terminal_under_nohup: {
                Pseudo_terminal terminal = make_raw_terminal();
                given.held = Fd(::fcntl(terminal.terminal.get(), F_DUPFD_CLOEXEC, 0));
                given.program = std::move(terminal.terminal);
                given.reader = std::move(terminal.controller);
                break;
            }
        }
        if (given.program.get() >= 0 && cell.mode == Mode::non_blocking) {
            const int flags = ::fcntl(given.program.get(), F_GETFL);
            ::fcntl(given.program.get(), F_SETFL, flags | O_NONBLOCK);
        }
        return given;
    }

    // Makes the output fail: its reader or peer leaves, its terminal's
    // controller closes, or its socket is shut down for writing. A file, a
    // full device or no descriptor fails by itself. Returns what the test
    // reads of it after that: the reader of a socket shut down under the
    // program reads on to its end, all the program had sent before.
    std::string make_it_fail(Given& given) {
        if (given.shared.get() < 0) {
            given.reader.reset();
            return {};
        }
        ::shutdown(given.shared.get(), SHUT_WR);
        given.shared.reset();
        return read_output(given.reader.get(), 1 << 24, soon());
    }

    // What the output holds now, read as it comes: bytes from a stream, or
    // one message at a time from an output that keeps writes apart, each of
    // which must be one whole line.
    std::string take_what_is_there(const Cell& cell, int fd, Clock::duration limit,
                                   bool after_the_start = false) {
        if (!keeps_writes_apart(cell.kind)) {
            int queued = 0;
            if (::ioctl(fd, FIONREAD, &queued) != 0 || queued <= 0) return {};
            return read_output(fd, static_cast<std::size_t>(queued), limit);
        }
        std::string bytes;
        std::array<char, 4096> message{};
        for (ssize_t got; (got = ::recv(fd, message.data(), message.size(), MSG_DONTWAIT)) > 0;) {
            const std::string line(message.data(), static_cast<std::size_t>(got));
            EXPECT_TRUE(line == (bytes.empty() && !after_the_start ? start_line() : progress_line()))
                << "a write that was not one whole line: \"" << line << "\" after " << bytes.size()
                << " bytes";
            bytes += line;
        }
        return bytes;
    }

    // Its start line: the first write, where the output keeps writes apart.
    std::string read_first_line(const Cell& cell, int fd) {
        if (!keeps_writes_apart(cell.kind)) return read_output(fd, start_line().size(), soon());
        pollfd readable{fd, POLLIN, 0};
        if (!wait_until([&] { return ::poll(&readable, 1, 0) > 0 || wrote_to_error(); }, soon())) return {};
        std::array<char, 4096> message{};
        const ssize_t got = ::recv(fd, message.data(), message.size(), MSG_DONTWAIT);
        return got > 0 ? std::string(message.data(), static_cast<std::size_t>(got)) : std::string();
    }

    // Waits until it waits for room in its full output: seen there at many
    // looks in a row, and it wrote nothing meanwhile. Says so as soon as it
    // counts on for the counting budget without writing (it went on
    // counting past a line it could not write) or ends.
    testing::AssertionResult waits_for_room(Child& child) {
        int waiting_in_a_row = 0;
        long written = child.bytes_written();
        double cpu_at_growth = child.cpu_time().total();
        const bool reached = wait_until(
            [&] {
                const long now_written = child.bytes_written();
                if (now_written != written) {
                    written = now_written;
                    cpu_at_growth = child.cpu_time().total();
                    waiting_in_a_row = 0;
                }
                waiting_in_a_row = child.activity() == Activity::held_by_output ? waiting_in_a_row + 1 : 0;
                return waiting_in_a_row >= 20 || !child.running() || wrote_to_error() ||
                       child.cpu_time().total() - cpu_at_growth >= counting_budget();
            },
            patience);
        if (waiting_in_a_row >= 20) return testing::AssertionSuccess();
        if (wrote_to_error()) return testing::AssertionFailure() << "heartbeat wrote to standard error";
        if (!child.running()) return testing::AssertionFailure() << "heartbeat " << ended(child);
        if (!reached) return testing::AssertionFailure() << "heartbeat got hardly any processor time";
        return testing::AssertionFailure()
               << "heartbeat never waited for room in its full output: it used "
               << child.cpu_time().total() - cpu_at_growth
               << " s of processor time without writing, last seen " << name_of(child.activity());
    }
};

// The verdict, the same in every cell.
TEST_P(EveryFailure, CountsOnSilentlyAfterWholeLinesAndEndsBySignal) {
    const Cell& cell = GetParam();
    ASSERT_EQ(left_out(cell.kind, cell.moment, cell.mode, settings.windows), nullptr)
        << "this build has no such cell: run each build's own table (Posix/ or Windows/)";
    Given given = given_for(cell);
    const bool has_descriptor = cell.kind != Kind::no_descriptor;
    const bool has_reader = given.reader.get() >= 0;
    ASSERT_TRUE(!has_descriptor || given.program.get() >= 0) << "no output to give it";
    if (cell.kind == Kind::socket_shut_down) {
        given.shared = Fd(::fcntl(given.program.get(), F_DUPFD_CLOEXEC, 0));
        ASSERT_GE(given.shared.get(), 0);
    }
    const Given_output given_output = as_given(given.program.get());
    const std::string reference = output_with(1 << 16);
    std::string received;

    if (cell.moment == Moment::before_the_first_line) received += make_it_fail(given);
    Launch launch = launch_with_output(given.program.get());
    launch.controlling_terminal = is_controlling_terminal(cell.kind);
    if (cell.kind == Kind::controlling_terminal_under_nohup) launch.ignored_signals = {SIGHUP};
    Child child(settings.command, launch, given.file_size_limit);
    given.program.reset();

    if (cell.moment == Moment::after_the_first_line && has_reader) {
        received = read_first_line(cell, given.reader.get());
        ASSERT_EQ(received, start_line()) << "the start line did not come as one write";
        received += make_it_fail(given);
    } else if (cell.moment == Moment::while_it_waits) {
        // Full, then read from (it goes on once there is room), then full
        // again: it fails while it waits for room, having once been let go
        // on, and what it wrote so far is seen. A terminal is held as
        // Ctrl+S holds it, once its start line has come, rather than filled:
        // it takes thousands of lines first, a long wait for a slow build.
        const bool terminal = is_terminal(cell.kind);
        if (terminal) {
            received = read_output(given.reader.get(), start_line().size(), soon());
            ASSERT_EQ(received, start_line()) << "the start line did not come";
            ASSERT_EQ(::tcflow(given.held.get(), TCOOFF), 0);
        }
        ASSERT_TRUE(waits_for_room(child)) << "as the output first filled";
        received += take_what_is_there(cell, given.reader.get(), soon(), terminal);
        ASSERT_FALSE(received.empty()) << "nothing was in the full output";
        if (terminal) {
            ASSERT_EQ(::tcflow(given.held.get(), TCOON), 0);
            received += read_output(given.reader.get(), progress_line().size(), soon());
            ASSERT_EQ(::tcflow(given.held.get(), TCOOFF), 0);
        }
        ASSERT_TRUE(waits_for_room(child))
            << "as the output filled again after " << received.size() << " bytes";
        received += take_what_is_there(cell, given.reader.get(), soon(), true);
        ASSERT_TRUE(waits_for_room(child)) << "as the output stayed full";
        expect_output_kept(child, given_output, "while it waited for room");
        received += make_it_fail(given);
    }

    // Its controlling terminal's hangup ends it by SIGHUP, at once, and adds
    // nothing to what it wrote.
    if (cell.kind == Kind::controlling_terminal) {
        const auto status = child.wait_for_end(soon());
        EXPECT_TRUE(ended_as_by(status, SIGHUP)) << "when its terminal hung up: " << describe(status);
        EXPECT_EQ(received, reference.substr(0, received.size()));
        return;
    }

    // By the time it has counted for a while, it has met the failure; then
    // it counts on, and not one more write is made.
    ASSERT_TRUE(busy_for(child, 0.3)) << "after the failure";
    const long writes = child.write_calls();
    const Child::Cpu_time before = child.cpu_time();
    ASSERT_TRUE(busy_for(child, 0.4)) << "long after the failure";
    EXPECT_TRUE(child.running()) << ended(child);
    // A terminal's file goes when its other end closes; the program still
    // holds it.
    Given_output failed_output = given_output;
    if (is_terminal(cell.kind)) failed_output.target += " (deleted)";
    expect_output_kept(child, failed_output, "after the failure");
    expect_silent_since(child, writes, before);

    // What it wrote before the failure is the exact start of its lines:
    // nothing where it had failed already; the start line alone where the
    // test read that, or a file's limit let nothing more in (a socket shut
    // down under it hands on all it had sent); whole lines, one write each
    // where the output keeps writes apart, before a wait for room. A
    // terminal or a TCP connection may take part of a line as room comes,
    // and the part that went stays.
    if (cell.kind == Kind::file) received = read_whole_file(given.path);
    EXPECT_EQ(received, reference.substr(0, received.size()))
        << "what it wrote before the failure is not the start of its lines";
    const bool may_cut_a_line =
        cell.moment == Moment::while_it_waits && (is_terminal(cell.kind) || cell.kind == Kind::tcp);
    if (cell.moment == Moment::before_the_first_line) {
        EXPECT_EQ(received, "") << "it wrote where it had failed already";
    } else if (cell.moment == Moment::after_the_first_line && cell.kind != Kind::socket_shut_down) {
        EXPECT_EQ(received, start_line());
    } else if (!may_cut_a_line) {
        EXPECT_TRUE(whole_lines(received))
            << "a part of a line came before the failure: \""
            << received.substr(received.size() > 40 ? received.size() - 40 : 0) << "\"";
    }

    // Ended from outside, it ends by the signal, at once.
    child.send(cell.signal);
    const auto status = child.wait_for_end(soon());
    EXPECT_TRUE(ended_as_by(status, cell.signal)) << describe(status);
    if (cell.kind == Kind::file) {
        EXPECT_EQ(read_whole_file(given.path), received) << "the signal added to the file";
    }
}

INSTANTIATE_TEST_SUITE_P(Posix, EveryFailure, testing::ValuesIn(table(false)), named_case<Cell>);
INSTANTIATE_TEST_SUITE_P(Windows, EveryFailure, testing::ValuesIn(table(true)), named_case<Cell>);

}  // namespace every_failure
}  // namespace
