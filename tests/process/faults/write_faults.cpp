// A fault interposer for the process tests: loaded into heartbeat with
// LD_PRELOAD, it stands in for write() and writev() on standard output and
// makes them fail or fall short the way a disk, a pipe or a signal can, so
// the program's own handling of each is exercised on purpose, not by luck.
//
//   HEARTBEAT_WRITE_FAULT   which fault (unset or empty: none, only counting)
//     short:N        every write takes at most N bytes
//     every-other:E  every other write, the first among them, fails with E
//                    (EINTR, EAGAIN) before writing anything
//     E@N            the first N bytes go; the write that reaches byte N is
//                    cut there, and every write after it fails with E
//                    (ENOSPC, EIO, EFBIG): a full disk or a size limit
//   HEARTBEAT_WRITE_RECORD  file the calls are counted in (write_faults::Record)
//
// Other descriptors pass straight through.
#include "fault_record.hpp"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

enum class Kind { none, short_writes, every_other, lasting_failure };

struct Fault {
    Kind kind = Kind::none;
    std::uint64_t bytes = 0;  // short:N and E@N
    int error = 0;
};

using Writev = ssize_t (*)(int, const iovec*, int);
using Write = ssize_t (*)(int, const void*, std::size_t);

Fault fault;
write_faults::Record unrecorded;
write_faults::Record* record = &unrecorded;
Writev real_writev = nullptr;
Write real_write = nullptr;

int error_named(const char* name) {
    if (std::strcmp(name, "EINTR") == 0) return EINTR;
    if (std::strcmp(name, "EAGAIN") == 0) return EAGAIN;
    if (std::strcmp(name, "ENOSPC") == 0) return ENOSPC;
    if (std::strcmp(name, "EIO") == 0) return EIO;
    if (std::strcmp(name, "EFBIG") == 0) return EFBIG;
    return 0;
}

// A fault it cannot read ends the program at once, so a mistyped table row
// fails its case instead of quietly testing nothing.
Fault fault_named(const char* text) {
    Fault chosen;
    if (text == nullptr || *text == '\0') return chosen;
    char name[32] = {};
    std::strncpy(name, text, sizeof name - 1);
    if (std::strncmp(name, "short:", 6) == 0) {
        chosen = {Kind::short_writes, std::strtoull(name + 6, nullptr, 10), 0};
    } else if (std::strncmp(name, "every-other:", 12) == 0) {
        chosen = {Kind::every_other, 0, error_named(name + 12)};
    } else if (char* at = std::strchr(name, '@')) {
        *at = '\0';
        chosen = {Kind::lasting_failure, std::strtoull(at + 1, nullptr, 10), error_named(name)};
    }
    const bool usable = chosen.kind == Kind::short_writes ? chosen.bytes > 0 : chosen.error != 0;
    if (!usable) std::abort();
    return chosen;
}

__attribute__((constructor)) void set_up() {
    real_writev = reinterpret_cast<Writev>(::dlsym(RTLD_NEXT, "writev"));
    real_write = reinterpret_cast<Write>(::dlsym(RTLD_NEXT, "write"));
    if (real_writev == nullptr || real_write == nullptr) std::abort();
    fault = fault_named(std::getenv(write_faults::fault_variable));
    if (const char* path = std::getenv(write_faults::record_variable)) {
        const int fd = ::open(path, O_RDWR | O_CLOEXEC);
        void* shared =
            fd < 0 ? MAP_FAILED
                   : ::mmap(nullptr, sizeof(write_faults::Record), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (shared == MAP_FAILED) std::abort();
        ::close(fd);
        record = static_cast<write_faults::Record*>(shared);
    }
}

// The parts of `parts` that hold its first `limit` bytes, in `kept`.
int first_bytes(const iovec* parts, int count, std::uint64_t limit, iovec* kept, int room) {
    int used = 0;
    for (int i = 0; i < count && used < room && limit > 0; ++i) {
        const std::size_t length =
            parts[i].iov_len < limit ? parts[i].iov_len : static_cast<std::size_t>(limit);
        kept[used++] = {parts[i].iov_base, length};
        limit -= length;
    }
    return used;
}

ssize_t failing(int error) {
    ++record->injected;
    errno = error;
    return -1;
}

ssize_t to_standard_output(const iovec* parts, int count) {
    const std::uint64_t call = ++record->calls;
    std::uint64_t wanted = 0;
    for (int i = 0; i < count; ++i) wanted += parts[i].iov_len;

    std::uint64_t allowed = wanted;
    ssize_t result = 0;
    bool failed = false;
    switch (fault.kind) {
        case Kind::none:
            break;
        case Kind::short_writes:
            allowed = wanted < fault.bytes ? wanted : fault.bytes;
            break;
        case Kind::every_other:
            if (call % 2 == 1) {
                result = failing(fault.error);
                failed = true;
            }
            break;
        case Kind::lasting_failure:
            if (record->failed_at != 0 || record->bytes >= fault.bytes) {
                if (record->failed_at == 0) record->failed_at = call;
                result = failing(fault.error);
                failed = true;
            } else if (record->bytes + wanted > fault.bytes) {
                allowed = fault.bytes - record->bytes;
            }
            break;
    }
    if (!failed) {
        if (allowed < wanted) ++record->injected;
        iovec kept[16];
        const int used = first_bytes(parts, count, allowed, kept, 16);
        result = real_writev(STDOUT_FILENO, kept, used);
        if (result > 0) record->bytes += static_cast<std::uint64_t>(result);
    }
    ++record->returned;
    return result;
}

}  // namespace

extern "C" {

ssize_t writev(int fd, const iovec* parts, int count) {
    if (fd != STDOUT_FILENO || count < 0) return real_writev(fd, parts, count);
    return to_standard_output(parts, count);
}

ssize_t write(int fd, const void* bytes, std::size_t length) {
    if (fd != STDOUT_FILENO) return real_write(fd, bytes, length);
    const iovec whole{const_cast<void*>(bytes), length};
    return to_standard_output(&whole, 1);
}

}  // extern "C"
