// What the write-fault interposer saw of heartbeat's writes to standard
// output, kept in a file the test creates (zero-filled, this size) and the
// interposer maps: the test reads it while the program runs, and the
// interposer needs no system call of its own to keep it.
#pragma once

#include <cstdint>

namespace write_faults {

// Every field is 64 bits wide, so a 32-bit program and a 64-bit test agree on
// the layout.
struct Record {
    std::uint64_t calls = 0;      // write calls to standard output begun
    std::uint64_t returned = 0;   // of those, the ones that have returned
    std::uint64_t bytes = 0;      // bytes the real calls took
    std::uint64_t injected = 0;   // calls failed or cut short on purpose
    std::uint64_t failed_at = 0;  // the call that met the lasting failure (1 is the first), or 0
};

// The variables that choose the fault and name the record file.
inline constexpr const char* fault_variable = "HEARTBEAT_WRITE_FAULT";
inline constexpr const char* record_variable = "HEARTBEAT_WRITE_RECORD";

}  // namespace write_faults
