#include "standard_output.hpp"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstddef>

#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

namespace heartbeat::platform {

namespace {

bool must_wait(int error) {
    return error == EAGAIN || error == EWOULDBLOCK;
}

// Another program sharing our stdout may have made it non-blocking; a full
// pipe or a paused terminal then answers "try again" instead of holding the
// write. That is a slow reader, not a failure: wait until it takes more.
bool wait_until_writable(int fd) {
    pollfd ready{fd, POLLOUT, 0};
    while (::poll(&ready, 1, -1) < 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

}  // namespace

// By default a write to a pipe with no reader ends the process with SIGPIPE,
// and a write past the file size limit (ulimit -f, a service's LimitFSIZE=)
// with SIGXFSZ. Ignored, each becomes a write that fails (EPIPE, EFBIG), which
// is handled like any other failing output. Ignoring, not a handler: nothing
// runs inside the loop, and no other inherited disposition is touched, so
// nohup's ignored SIGHUP still holds.
void keep_running_when_writes_fail() {
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
}

bool write_whole_line(std::string_view text) {
    constexpr int fd = STDOUT_FILENO;
    char line_end = '\n';
    // One system call for the whole line in the usual case, so a reader never
    // sees half a line and an interrupt between two lines leaves whole ones.
    std::array<iovec, 2> parts{{
        {const_cast<char*>(text.data()), text.size()},
        {&line_end, 1},
    }};
    std::size_t first = 0;
    while (first < parts.size()) {
        const ssize_t written = ::writev(fd, &parts[first], static_cast<int>(parts.size() - first));
        if (written < 0) {
            if (errno == EINTR) continue;
            if (must_wait(errno) && wait_until_writable(fd)) continue;
            return false;
        }
        if (written == 0) return false;  // nothing taken and no error: no progress is possible
        // A short write: go on exactly where it stopped.
        auto left = static_cast<std::size_t>(written);
        while (first < parts.size() && left >= parts[first].iov_len) {
            left -= parts[first].iov_len;
            ++first;
        }
        if (first < parts.size()) {
            parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + left;
            parts[first].iov_len -= left;
        }
    }
    return true;
}

}  // namespace heartbeat::platform
