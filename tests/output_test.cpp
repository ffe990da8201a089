// The program's own standard output, line by line: each line is in its file
// the moment write_line returns, even where the C runtime holds back what it
// is given (stdout fully buffered, as Windows' runtime has it for a file or a
// pipe). Reports on standard error, since standard output is what is tested.
//   heartbeat_output_test FILE
#include "standard_output.hpp"

#include <cstdio>
#include <string>
#include <string_view>

namespace {

std::string contents_of(const char* path) {
    std::string bytes;
    if (std::FILE* file = std::fopen(path, "rb")) {
        char buffer[4096];
        for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, file)) > 0;)
            bytes.append(buffer, got);
        std::fclose(file);
    }
    return bytes;
}

std::string printable(std::string_view bytes) {
    std::string shown;
    for (char c : bytes) {
        shown += c == '\r' ? std::string("\\r") : c == '\n' ? std::string("\\n") : std::string(1, c);
    }
    return shown;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FILE\n", argv[0]);
        return 2;
    }
    const char* path = argv[1];
    if (std::freopen(path, "w", stdout) == nullptr || std::setvbuf(stdout, nullptr, _IOFBF, 1 << 16) != 0) {
        std::fprintf(stderr, "cannot make standard output a fully buffered %s\n", path);
        return 2;
    }
#ifdef _WIN32
    constexpr std::string_view line_end = "\r\n";
#else
    constexpr std::string_view line_end = "\n";
#endif
    heartbeat::Standard_output output;
    std::string expected;
    int failures = 0;
    for (const std::string_view text :
         {"Starting", "Another million", "Another million", "Another million"}) {
        output.write_line(text);
        expected.append(text).append(line_end);
        const std::string written = contents_of(path);
        if (written != expected) {
            std::fprintf(stderr,
                         "once write_line(\"%.*s\") has returned, the file holds \"%s\", not \"%s\"\n",
                         static_cast<int>(text.size()), text.data(), printable(written).c_str(),
                         printable(expected).c_str());
            ++failures;
        }
    }
    return failures == 0 ? 0 : 1;
}
