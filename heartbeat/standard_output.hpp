// Standard output as heartbeat uses it: a line at a time, each one whole and
// flushed before counting goes on, and silence for good after the first
// line that fails.
#pragma once

#include <string_view>

namespace heartbeat {

// What differs between platforms, defined once for each in
// standard_output_<platform>.cpp.
namespace platform {
// A reader that goes away or a file that reaches its size limit must make
// writes fail, never end the process.
void keep_running_when_writes_fail();
// Writes text and a line end to standard output and returns once all of it
// has left the process: true, or false when the output has failed for real.
// A reader that is slow or paused is waited for, however long it takes.
bool write_whole_line(std::string_view text);
}  // namespace platform

class Standard_output {
public:
    Standard_output();

    // After a failure nothing more is tried: no message, no retry, and no
    // later write reaches the operating system, so the count goes on silently.
    // Defined out of line on purpose: the counting loop then holds a call on
    // its rare path and a single branch per pass, which lets the compiler lay
    // several passes out back to back.
    void write_line(std::string_view text);

private:
    bool good_ = true;
};

}  // namespace heartbeat
