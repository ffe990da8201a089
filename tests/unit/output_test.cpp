// The program's own standard output, line by line: each line is in its file
// the moment write_line returns, even where the C runtime holds back what it
// is given (stdout fully buffered, as Windows' runtime has it for a file or a
// pipe). Reports on standard error, since standard output is what is tested.
//   heartbeat_output_test FILE
#include "heartbeat.hpp"
#include "standard_output.hpp"

#include <cstdio>
#include <string>
#include <string_view>
#include <utility>

#ifdef _WIN32
// Wine's runtime writes each call out at once whatever setvbuf asked for, so
// under wine a missing flush would go unseen. The test build links these in
// place of the runtime's stdout writes (ld --wrap): they hold everything
// written to stdout until it is flushed, as Windows' own runtime does with a
// full buffer, and pass all else on.
namespace {
std::string held;
}
extern "C" {
std::size_t __real_fwrite(const void* data, std::size_t size, std::size_t count, std::FILE* stream);
int __real_fflush(std::FILE* stream);
int __real_fputc(int c, std::FILE* stream);
int __real_putc(int c, std::FILE* stream);
int __real_fputs(const char* text, std::FILE* stream);

std::size_t __wrap_fwrite(const void* data, std::size_t size, std::size_t count, std::FILE* stream) {
    if (stream != stdout) return __real_fwrite(data, size, count, stream);
    held.append(static_cast<const char*>(data), size * count);
    return count;
}
int __wrap_fputc(int c, std::FILE* stream) {
    if (stream != stdout) return __real_fputc(c, stream);
    held.push_back(static_cast<char>(c));
    return c;
}
int __wrap_putc(int c, std::FILE* stream) {
    if (stream != stdout) return __real_putc(c, stream);
    return __wrap_fputc(c, stream);
}
int __wrap_fputs(const char* text, std::FILE* stream) {
    if (stream != stdout) return __real_fputs(text, stream);
    held.append(text);
    return 0;
}
int __wrap_fflush(std::FILE* stream) {
    if (stream == stdout || stream == nullptr) {
        const std::string out = std::exchange(held, {});
        if (__real_fwrite(out.data(), 1, out.size(), stdout) != out.size()) return EOF;
    }
    return __real_fflush(stream);
}
}
#endif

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
    for (const std::string_view text : {heartbeat::start_text, heartbeat::progress_text,
                                        heartbeat::progress_text, heartbeat::progress_text}) {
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
