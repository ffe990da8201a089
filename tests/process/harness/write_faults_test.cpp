// Faults put into its writes by the write-fault interposer (../faults), and
// a real file size limit: short, interrupted and "try again" writes are
// finished; a lasting failure leaves exactly what went.
#include "process_test.hpp"

#include "fault_record.hpp"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

using namespace process_test;

namespace {

// What the interposer has seen so far (all zero before its first call).
write_faults::Record record_in(const std::string& path) {
    write_faults::Record record;
    const std::string bytes = read_whole_file(path);
    if (bytes.size() == sizeof record) std::memcpy(&record, bytes.data(), sizeof record);
    return record;
}

enum class Outcome {
    unharmed,  // the output is byte for byte what it is without the fault
    cut,       // exactly the first `cut_at` bytes went, then silence for good
};

struct Fault_case {
    const char* name;
    // The interposer's fault (see ../faults/write_faults.cpp); nullptr sets
    // a real file size limit of `cut_at` bytes on the child instead.
    const char* fault;
    Outcome outcome;
    std::size_t cut_at = 0;

    friend void PrintTo(const Fault_case& given, std::ostream* out) { *out << given.name; }
};

class FaultyWrites : public ProcessTest, public testing::WithParamInterface<Fault_case> {
protected:
    const std::string output_path = scratch.path("out");
    const std::string record_path = scratch.path("record");

    // The output and the record, read while the child is stopped between two
    // write calls, so that they agree; the child then goes on.
    struct Snapshot {
        std::string output;
        write_faults::Record record;
    };
    Snapshot between_writes(Child& child) {
        while (true) {
            child.send(SIGSTOP);
            EXPECT_TRUE(wait_until([&] { return child.stopped() || !child.running(); }, soon()));
            const write_faults::Record record = record_in(record_path);
            if (record.calls == record.returned || !child.running()) {
                Snapshot seen{read_whole_file(output_path), record};
                if (child.running()) child.send(SIGCONT);
                return seen;
            }
            child.send(SIGCONT);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
};

std::size_t lines_in(const std::string& bytes) {
    return static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), '\n'));
}

// The first `size` bytes the program writes when nothing goes wrong.
std::string first_bytes(std::size_t size) {
    return output_with(size / progress_line().size() + 1).substr(0, size);
}

// Short, interrupted and "try again" writes are finished exactly where they
// stopped; a full disk, an I/O error or a size limit leaves what went and
// ends the output for good, while the program counts on, silent.
TEST_P(FaultyWrites, LeaveWhatWentAndNeverEndIt) {
    const Fault_case& given = GetParam();
    if (settings.windows) {
        GTEST_SKIP() << "a POSIX matter: under wine an LD_PRELOAD library sees wine's own calls, not the "
                        "Windows program's writes, and a file size limit has no Windows counterpart";
    }
    const bool real_limit = given.fault == nullptr;
    if (!real_limit && settings.interposer.empty()) {
        GTEST_SKIP()
            << "the write-fault interposer is preloaded only into a Linux program that runs natively: "
               "under an emulator (qemu) LD_PRELOAD would reach the emulator, not the program";
    }

    const Fd out = open_file(output_path, O_WRONLY | O_CREAT | O_TRUNC);
    Launch launch = launch_with_output(out.get());
    std::optional<long> file_size_limit;
    if (real_limit) {
        file_size_limit = static_cast<long>(given.cut_at);
    } else {
        {
            const Fd record = open_file(record_path, O_WRONLY | O_CREAT | O_TRUNC);
            ASSERT_EQ(::ftruncate(record.get(), sizeof(write_faults::Record)), 0);
        }
        launch.environment = environment_with({
            "LD_PRELOAD=" + settings.interposer,
            std::string(write_faults::fault_variable) + "=" + given.fault,
            std::string(write_faults::record_variable) + "=" + record_path,
        });
    }
    Child child(settings.command, launch, file_size_limit);

    if (given.outcome == Outcome::unharmed) {
        const std::size_t enough = output_with(4).size();
        ASSERT_TRUE(counts_until(child, [&] { return file_size(output_path) >= static_cast<long>(enough); }))
            << "with the fault, output stopped after " << file_size(output_path)
            << " bytes; the interposer saw " << record_in(record_path).calls << " write calls, "
            << record_in(record_path).injected << " of them failed or cut short on purpose";
        const Snapshot seen = between_writes(child);
        EXPECT_EQ(seen.output, first_bytes(seen.output.size()))
            << "with the fault, the output must be byte for byte what it is without it";
        ASSERT_GT(seen.record.calls, 0U) << "the program's writes no longer pass through the interposer";
        EXPECT_EQ(seen.record.bytes, seen.output.size());
        if (*given.fault == '\0') {
            EXPECT_EQ(seen.record.calls, lines_in(seen.output))
                << "each line must reach the system in one write";
        } else {
            EXPECT_GT(seen.record.injected, 0U) << "the fault was never put in";
        }
        ASSERT_TRUE(busy_for(child, 0.1));
        return;
    }

    // The failure is met, then the program counts on in silence.
    if (real_limit) {
        ASSERT_TRUE(
            counts_until(child, [&] { return file_size(output_path) >= static_cast<long>(given.cut_at); }))
            << "the output stopped at " << file_size(output_path) << " bytes, short of the limit";
    } else {
        ASSERT_TRUE(counts_until(child, [&] { return record_in(record_path).failed_at != 0; }))
            << "no write met the failure; the interposer saw " << record_in(record_path).calls << " calls";
    }
    ASSERT_TRUE(busy_for(child, 0.3));
    const long writes = child.write_calls();
    const std::uint64_t calls = record_in(record_path).calls;
    ASSERT_TRUE(busy_for(child, 0.5));
    EXPECT_EQ(read_whole_file(output_path), first_bytes(given.cut_at)) << "the bytes that went must stay";
    EXPECT_EQ(child.write_calls(), writes) << "writes went on after the output had failed";
    if (!real_limit) {
        const write_faults::Record record = record_in(record_path);
        EXPECT_EQ(record.calls, record.failed_at) << "a write was tried again after the failure";
        EXPECT_EQ(record.calls, calls);
    }
    EXPECT_TRUE(child.running()) << ended(child);
}

INSTANTIATE_TEST_SUITE_P(
    Output, FaultyWrites,
    testing::Values(Fault_case{"NoFault", "", Outcome::unharmed},
                    Fault_case{"OneByteAWrite", "short:1", Outcome::unharmed},
                    Fault_case{"EveryOtherWriteInterrupted", "every-other:EINTR", Outcome::unharmed},
                    Fault_case{"EveryOtherWriteTryAgainOnABlockingOutput", "every-other:EAGAIN",
                               Outcome::unharmed},
                    // Nine bytes of "Starting\n", one progress line, then part of the next.
                    Fault_case{"DiskFullInTheMiddleOfALine", "ENOSPC@32", Outcome::cut, 32},
                    Fault_case{"IOErrorAtTheFirstLine", "EIO@0", Outcome::cut, 0},
                    Fault_case{"FileTooLargeInTheMiddleOfALine", "EFBIG@60", Outcome::cut, 60},
                    Fault_case{"RealFileSizeLimitInTheMiddleOfALine", nullptr, Outcome::cut, 48}),
    named_case<Fault_case>);

}  // namespace
