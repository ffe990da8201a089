// heartbeat: writes "Starting", then counts for ever on one core and writes
// "Another million" each time the count has advanced by a million. It reads
// nothing, ignores its arguments and is ended only from outside.
#include "heartbeat.hpp"
#include "standard_output.hpp"

int main() {
    heartbeat::Standard_output standard_output;
    heartbeat::run(standard_output);
}
