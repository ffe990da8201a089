#include "standard_output.hpp"

#include <cstdio>

namespace heartbeat::platform {

// Windows has no broken-pipe or file-size signal: a write to a pipe whose
// reader has gone, or past a limit, simply fails.
void keep_running_when_writes_fail() {}

// The runtime's stdout in text mode turns the LF into CR LF. It holds the
// line until the flush, which hands all of it to Windows in one write; a
// write to a slow reader blocks until the reader takes it.
bool write_whole_line(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    return std::fflush(stdout) == 0 && std::ferror(stdout) == 0;
}

}  // namespace heartbeat::platform
