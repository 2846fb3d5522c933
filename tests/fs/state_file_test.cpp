#include "core/src/fs/state_file.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>

#include "tests/support/memory_limit.hpp"
#include "tests/support/temp_home.hpp"

namespace velorn::core::fs {
namespace {

TEST(StateFile, PrettyPrintedWithTwoSpacesInRecordOrder) {
    test::TempDir dir;
    nlohmann::ordered_json rec;
    rec["zeta"] = 1;
    rec["alpha"] = "ü";
    ASSERT_TRUE(write_json_pretty(dir / "s.json", rec));
    EXPECT_EQ(read_file(dir / "s.json").value(), "{\n  \"zeta\": 1,\n  \"alpha\": \"ü\"\n}");
}

TEST(StateFile, MissingLoadedAndCorrupt) {
    test::TempDir dir;
    const auto path = dir / "grants.json";
    auto missing = load_json_state(path);
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->state, LoadState::Missing);

    ASSERT_TRUE(write_json_pretty(path, nlohmann::json{{"a", 1}}));
    auto loaded = load_json_state(path);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->state, LoadState::Loaded);
    EXPECT_EQ(loaded->value["a"], 1);

    // Two corrupt files in a row: the first backup is never overwritten.
    for (int n = 1; n <= 2; ++n) {
        std::ofstream(path) << "{\"a\": 1,";
        auto corrupt = load_json_state(path);
        ASSERT_TRUE(corrupt);
        EXPECT_EQ(corrupt->state, LoadState::Corrupt);
        EXPECT_EQ(corrupt->moved, dir / ("grants.json.corrupt-" + std::to_string(n)));
        EXPECT_FALSE(std::filesystem::exists(path));
        EXPECT_EQ(read_file(*corrupt->moved).value(), "{\"a\": 1,");
    }
}

TEST(StateFile, RepeatedKeyIsCorruptWhereTheFormatRefusesIt) {
    test::TempDir dir;
    const auto path = dir / "s.json";
    std::ofstream(path) << R"({"a":1,"a":2})";
    auto lenient = load_json_state(path, DuplicateKeys::Allow);
    ASSERT_TRUE(lenient);
    EXPECT_EQ(lenient->state, LoadState::Loaded);
    auto strict = load_json_state(path, DuplicateKeys::Refuse);
    ASSERT_TRUE(strict);
    EXPECT_EQ(strict->state, LoadState::Corrupt);
}

TEST(StateFile, ReadFileTakesOnlyARegularFileWithinItsBound) {
    test::TempDir dir;
    std::ofstream(dir / "eight") << "12345678";
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    std::filesystem::create_symlink(dir / "eight", dir / "link");
    std::filesystem::create_symlink("/dev/null", dir / "null");
    struct Case {
        std::string name;
        ReadFileOptions options;
        std::string code;  // empty: read whole
    };
    const std::vector<Case> cases = {
        {"eight", {.max_bytes = 8}, ""},
        {"eight", {.max_bytes = 7}, "too_large"},
        {"link", {}, ""},
        {"link", {.follow_links = false}, "io"},
        {"fifo", {}, "io"},
        {"null", {}, "io"},
        {".", {}, "io"},
        {"none", {}, "not_found"},
    };
    for (const auto& c : cases) {
        const auto path = dir / c.name;
        auto reading = std::async(std::launch::async, [&] { return read_file(path, c.options); });
        if (reading.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            ADD_FAILURE() << c.name << ": the read hangs";
            ::close(::open(path.c_str(), O_RDWR | O_NONBLOCK));  // a writer come and gone ends it
        }
        auto got = reading.get();
        if (c.code.empty()) {
            ASSERT_TRUE(got) << c.name << ": " << got.error().text();
            EXPECT_EQ(*got, "12345678");
        } else {
            EXPECT_EQ(got ? "read" : got.error().code, c.code) << c.name;
        }
    }
}

// A state file of many gigabytes (a damaged disk, another program of the same user; here a sparse file
// that takes no disk) is read no further than the bound, by each way the state readers take: each
// fails "too_large" and leaves the file where it was, in a child whose memory may grow by 256 MiB at
// most. A file of exactly the bound is still read.
TEST(StateFile, AHugeStateFileIsReadNoFurtherAndKept) {
    test::TempDir dir;
    const auto huge = dir / "state.json";
    constexpr std::uintmax_t k_huge = velorn::test::k_huge_sparse_bytes;
    velorn::test::write_huge_sparse(huge, "{");
    struct Case {
        const char* name;
        std::function<std::string()> read;  // the error code, or "read"
    };
    const std::vector<Case> cases = {
        {"read_state_file", [&] { auto r = read_state_file(huge); return r ? "read" : r.error().code; }},
        {"load_json_state", [&] { auto r = load_json_state(huge); return r ? "read" : r.error().code; }},
    };
    for (const auto& c : cases) {
        const int status = test::run_with_memory_limit(std::size_t{256} << 20,
                                                       [&] { return c.read() == "too_large" ? 0 : 3; });
        EXPECT_EQ(status, 0) << c.name << " (3: not too_large; 125: it threw (std::bad_alloc); -1: the child ended abnormally)";
        EXPECT_EQ(std::filesystem::file_size(huge), k_huge) << c.name;
        EXPECT_FALSE(std::filesystem::exists(dir / "state.json.corrupt-1")) << c.name;
    }
    const auto full = dir / "full";
    std::ofstream(full, std::ios::binary) << std::string(k_state_file_max_bytes, 'x');
    auto read = read_state_file(full);
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(read->size(), k_state_file_max_bytes);
}

// What a state writer writes is always read back: a write longer than the read takes fails
// "too_large" and the file keeps what it held; one of exactly the bound is written.
TEST(StateFile, AWritePastTheReadsBoundIsRefused) {
    test::TempDir dir;
    const auto path = dir / "s.json";
    ASSERT_TRUE(write_state_file(path, "{}"));
    struct Case {
        const char* name;
        std::function<Result<>()> write;
    };
    const std::string over(k_state_file_max_bytes + 1, 'x');
    const std::vector<Case> cases = {
        {"write_state_file", [&] { return write_state_file(path, over); }},
        {"write_state_file, own bound", [&] { return write_state_file(path, "12345", FileMode::Keep, 4); }},
        {"write_json_pretty", [&] { return write_json_pretty(path, nlohmann::json(std::string(k_state_file_max_bytes, 'x'))); }},
    };
    for (const auto& c : cases) {
        auto w = c.write();
        EXPECT_EQ(w ? "written" : w.error().code, "too_large") << c.name;
        EXPECT_EQ(read_file(path).value_or(""), "{}") << c.name;
    }
    const std::string exact(k_state_file_max_bytes, 'y');
    ASSERT_TRUE(write_state_file(path, exact));
    EXPECT_EQ(read_state_file(path).value_or(""), exact);
}

}  // namespace
}  // namespace velorn::core::fs
