/*
 * Passes lines to the platform layer, whose setup for failing writes must come first.
 */
#include "standard_output.hpp"

namespace heartbeat {

Standard_output::Standard_output() {
    platform::keep_running_when_writes_fail();
}

void Standard_output::write_line(std::string_view text) {
    if (good_) good_ = platform::write_whole_line(text);
}

}  // namespace heartbeat
