#include "core/src/sync/block_hash.hpp"
#include "core/src/sync/hash_ahead.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <random>

#include "tests/support/pipe_swap.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/sync/sync_test_util.hpp"

namespace velorn::core::sync {
namespace {

namespace stdfs = std::filesystem;

std::string pattern_bytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen());
    return s;
}

// sha256sum of a whole file, or of bytes [offset, offset+len).
std::string reference_sha256(const stdfs::path& file, std::uint64_t offset = 0, std::uint64_t len = 0) {
    std::string cmd = len == 0 ? "sha256sum " + test::shell_quote(file.string())
                               : "tail -c +" + std::to_string(offset + 1) + " " + test::shell_quote(file.string()) +
                                     " | head -c " + std::to_string(len) + " | sha256sum";
    return test::run_command(cmd).value_or("").substr(0, 64);
}

// A row keeps a file's time once a write since would show in it: a second after the time, or for a
// time ahead of this computer's clock, a second after the file last changed.
TEST(BlockHash, SettledTimes) {
    constexpr std::int64_t now = 1'767'000'000'000;
    constexpr std::int64_t day = 86'400'000;
    struct Case {
        const char* what;
        std::int64_t mtime, ctime;
        bool settled;
    };
    const Case cases[] = {
        {"written long ago", now - day, now - day, true},
        {"a second old", now - 1000, now - 1000, true},
        {"just written", now - 400, now - 400, false},
        {"dated back just now", now - day, now - 10, true},
        {"dated ahead, changed long ago", now + day, now - day, true},
        {"dated ahead, changed just now", now + day, now - 400, false},
        {"a moment ahead, just written", now + 5, now - 5, false},
    };
    for (const Case& c : cases) {
        const std::int64_t row = settled_mtime_ms(c.mtime, c.ctime, now);
        EXPECT_EQ(row, c.settled ? c.mtime : k_unsettled_mtime) << c.what;
    }
}

TEST(BlockHash, SizesAroundTheBlockEdgeAgreeWithSha256sum) {
    if (!test::have_tool("sha256sum")) GTEST_SKIP() << "sha256sum is not installed";
    velorn::test::TempDir dir;
    const std::size_t sizes[] = {0, 1, k_block_size - 1, k_block_size, k_block_size + 1, 2 * k_block_size,
                                 2 * k_block_size + 12345, 7 * k_block_size + 5};
    for (std::size_t size : sizes) {
        const stdfs::path f = dir / ("f" + std::to_string(size));
        test::write_text(f, pattern_bytes(size, static_cast<unsigned>(size)));
        auto h = hash_file_blocks(f);
        ASSERT_TRUE(h) << h.error().text();
        EXPECT_EQ(h->size, size);
        EXPECT_EQ(h->hash, reference_sha256(f)) << size;
        EXPECT_EQ(h->blocks.size(), (size + k_block_size - 1) / k_block_size) << size;
        for (std::size_t i = 0; i < h->blocks.size(); ++i) {
            const std::uint64_t len = std::min<std::uint64_t>(k_block_size, size - i * k_block_size);
            EXPECT_EQ(h->blocks[i], reference_sha256(f, i * k_block_size, len)) << size << " block " << i;
        }
    }
}

// Each block's name is told as soon as it is known, in order; the files hashed ahead of their upload
// give the same names, and stop when asked to.
TEST(BlockHash, BlockNamesAreToldInOrderAndCanStopTheHashing) {
    velorn::test::TempDir dir;
    for (std::size_t size : {std::size_t{10}, 3 * k_block_size + 7}) {
        const stdfs::path f = dir / ("f" + std::to_string(size));
        test::write_text(f, pattern_bytes(size, 9));
        std::vector<std::string> told;
        auto h = hash_file_blocks(f, [&](std::size_t i, const std::string& name, std::span<const std::uint8_t>) {
            EXPECT_EQ(i, told.size());
            told.push_back(name);
            return true;
        });
        ASSERT_TRUE(h) << h.error().text();
        EXPECT_EQ(told, h->blocks) << size;

        HashAhead ahead({f, dir / "missing"});
        for (std::size_t i = 0; i < h->blocks.size(); ++i) EXPECT_EQ(ahead.wait_name(0, i), h->blocks[i]) << size;
        EXPECT_FALSE(ahead.wait_name(0, h->blocks.size()));
        EXPECT_EQ(ahead.wait_result(0)->hash, h->hash);
        EXPECT_FALSE(ahead.wait_name(1, 0));
        EXPECT_FALSE(ahead.wait_result(1));

        std::size_t calls = 0;
        auto stopped = hash_file_blocks(f, [&](std::size_t, const std::string&, std::span<const std::uint8_t>) { return ++calls > 1; });
        ASSERT_FALSE(stopped) << size;
        EXPECT_EQ(stopped.error().code, "cancelled");
        EXPECT_EQ(calls, 1u);
    }
}

// Each block's buffer is handed over once, holding exactly that block, whichever way the file ends; a
// hashing stopped at a block hands over none from there on.
TEST(BlockHash, BlockBuffersAreHandedOverOncePerBlock) {
    velorn::test::TempDir dir;
    for (std::size_t size : {std::size_t{1}, k_block_size - 1, k_block_size, k_block_size + 1, 3 * k_block_size + 7}) {
        const stdfs::path f = dir / ("f" + std::to_string(size));
        const std::string content = pattern_bytes(size, static_cast<unsigned>(size) + 3);
        test::write_text(f, content);
        std::mutex mutex;
        std::map<std::size_t, std::string> given;
        auto h = hash_file_blocks(f, {}, [&](std::size_t i, std::string bytes) {
            std::lock_guard lock(mutex);
            EXPECT_TRUE(given.emplace(i, std::move(bytes)).second) << size << " block " << i << " twice";
        });
        ASSERT_TRUE(h) << h.error().text();
        ASSERT_EQ(given.size(), h->blocks.size()) << size;
        for (const auto& [i, bytes] : given) EXPECT_EQ(bytes, content.substr(i * k_block_size, k_block_size)) << size;

        given.clear();
        auto stopped = hash_file_blocks(
            f, [&](std::size_t i, const std::string&, std::span<const std::uint8_t>) { return i == 0; },
            [&](std::size_t i, std::string) {
                std::lock_guard lock(mutex);
                given.emplace(i, std::string());
            });
        if (h->blocks.size() == 1) continue;
        ASSERT_FALSE(stopped);
        std::lock_guard lock(mutex);
        for (const auto& [i, bytes] : given) EXPECT_EQ(i, 0u) << size;
    }
}

// Kept bytes are the very bytes each name was taken from, at most the bound of them at a time; a file
// rewritten after it was read is seen as changed, so its kept bytes do not go out.
TEST(BlockHash, HashAheadKeepsTheBytesItNamedWithinItsBound) {
    velorn::test::TempDir dir;
    const std::string content = pattern_bytes(5 * k_block_size + 3, 11);
    const stdfs::path small = dir / "small";
    test::write_text(dir / "f", content);
    test::write_text(small, "tiny");
    // Changed long ago: a rewrite shows in its times.
    const struct timespec old_times[2] = {{1709622489, 0}, {1709622489, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "f").c_str(), old_times, 0), 0);
    for (std::size_t bound : {std::size_t{1}, std::size_t{2}}) {
        HashAhead ahead({dir / "f", small}, bound);
        ASSERT_TRUE(ahead.holds_bytes());
        ASSERT_TRUE(ahead.wait_name(0, 0));
        EXPECT_TRUE(ahead.settled(0));
        std::size_t i = 0;
        for (; auto name = ahead.wait_name(0, i); ++i) {
            // Names come with their bytes, so no more names than the bound run ahead of what was taken.
            EXPECT_LE(ahead.known_names(0).size(), i + bound) << bound;
            const std::optional<std::string> bytes = ahead.take_bytes(0, i);
            ASSERT_TRUE(bytes) << i;
            EXPECT_EQ(*bytes, content.substr(i * k_block_size, k_block_size)) << i;
            EXPECT_EQ(sha256_hex(std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size())), *name);
            EXPECT_FALSE(ahead.take_bytes(0, i));  // given once
        }
        EXPECT_EQ(i, 6u);
        EXPECT_EQ(ahead.wait_result(0)->hash, hash_file_blocks(dir / "f")->hash);
        EXPECT_TRUE(ahead.unchanged(0));

        // Just written: kept, but not settled, so the upload checks its content instead of its times.
        ASSERT_TRUE(ahead.wait_name(1, 0));
        EXPECT_EQ(ahead.take_bytes(1, 0), "tiny");
        EXPECT_FALSE(ahead.settled(1));
        EXPECT_TRUE(ahead.unchanged(1));
        test::write_text(small, "tidy");  // same size, new content
        ASSERT_EQ(::utimensat(AT_FDCWD, small.c_str(), old_times, 0), 0);  // times that differ on any clock
        EXPECT_FALSE(ahead.unchanged(1)) << bound;
        test::write_text(small, "tiny");
    }
    // Without a bound nothing is kept, and the hashing never waits for a taker.
    HashAhead plain({dir / "f"});
    EXPECT_FALSE(plain.holds_bytes());
    ASSERT_TRUE(plain.wait_name(0, 5));
    EXPECT_FALSE(plain.take_bytes(0, 0));
    // A file gone since it was read is changed too.
    stdfs::remove(small);
    HashAhead gone({small}, 1);
    EXPECT_FALSE(gone.wait_name(0, 0));
    EXPECT_FALSE(gone.unchanged(0));
}

TEST(BlockHash, EmptyFileAndOneBlockFile) {
    velorn::test::TempDir dir;
    test::write_text(dir / "empty", "");
    auto empty = hash_file_blocks(dir / "empty").value();
    EXPECT_EQ(empty.hash, k_empty_sha256);
    EXPECT_TRUE(empty.blocks.empty());
    test::write_text(dir / "one", pattern_bytes(k_block_size, 3));
    auto one = hash_file_blocks(dir / "one").value();
    ASSERT_EQ(one.blocks.size(), 1u);
    EXPECT_EQ(one.blocks[0], one.hash);
}

TEST(BlockHash, ReadBlockGivesTheTailAndNothingPastTheEnd) {
    velorn::test::TempDir dir;
    const std::string content = pattern_bytes(k_block_size + 10, 5);
    test::write_text(dir / "f", content);
    auto first = read_file_block(dir / "f", 0).value();
    EXPECT_EQ(first.size(), k_block_size);
    auto tail = read_file_block(dir / "f", 1).value();
    EXPECT_EQ(std::string(tail.begin(), tail.end()), content.substr(k_block_size));
    EXPECT_EQ(sha256_hex(tail), hash_file_blocks(dir / "f")->blocks[1]);
    auto as_text = read_file_block_bytes(dir / "f", 1).value();
    EXPECT_EQ(as_text, content.substr(k_block_size));
    EXPECT_TRUE(read_file_block_bytes(dir / "f", 2).value().empty());
    auto past = read_file_block(dir / "f", 2);
    ASSERT_TRUE(past);
    EXPECT_TRUE(past->empty());
    EXPECT_FALSE(read_file_block(dir / "missing", 0));
}

// A pipe swapped in for a listed file is never opened to be read: the read would hold the hashing
// thread until something wrote to the pipe.
TEST(BlockHash, APipeSwappedInForTheFileIsNeverRead) {
    velorn::test::TempDir dir;
    auto swap = velorn::test::PipeSwap::start(dir.path(), "f");
    if (!swap) GTEST_SKIP() << "no pipe that swaps names with a file here";
    const std::uint8_t x = 'x';
    const std::string x_hash = sha256_hex(std::span<const std::uint8_t>(&x, 1));
    auto hashing = std::async(std::launch::async, [&] {
        int wrong = 0;
        for (int i = 0; i < 1000; ++i) {
            if (auto h = hash_file_blocks(dir / "f"); h && h->hash != x_hash) ++wrong;
            (void)read_file_block(dir / "f", 0);
        }
        return wrong;
    });
    hashing.wait_for(std::chrono::seconds(60));
    const bool opened = swap->opened();
    swap.reset();  // a read still waiting on the pipe ends with its last writer
    EXPECT_EQ(hashing.get(), 0);
    EXPECT_FALSE(opened) << "the pipe was opened";
}

TEST(BlockHash, CountsAndLists) {
    EXPECT_EQ(count_known_blocks({"a", "b", "a"}, {"a"}), 2u);
    EXPECT_EQ(count_known_blocks({}, {"a"}), 0u);
    EXPECT_EQ(join_blocks({"a", "b"}), "a,b");
    EXPECT_FALSE(join_blocks({}));
    EXPECT_EQ(split_blocks("a,b"), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(split_blocks(""), (std::vector<std::string>{""}));
}

TEST(BlockHash, ModificationTimes) {
    velorn::test::TempDir dir;
    test::write_text(dir / "f", "x");
    struct timespec times[2] = {{0, UTIME_OMIT}, {1709622489, 999'000'000}};  // 2024-03-05T07:08:09.999Z
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "f").c_str(), times, 0), 0);
    EXPECT_EQ(file_mtime_ms(dir / "f"), 1709622489999);
    EXPECT_EQ(file_mtime_utc_text(dir / "f"), "2024-03-05T07:08:09Z");
    EXPECT_EQ(file_mtime_ms(dir / "missing"), 0);
    EXPECT_EQ(file_mtime_utc_text(dir / "missing"), "1970-01-01T00:00:00Z");
    struct timespec before_epoch[2] = {{0, UTIME_OMIT}, {-5, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "f").c_str(), before_epoch, 0), 0);
    EXPECT_EQ(file_mtime_ms(dir / "f"), 0);
    EXPECT_EQ(file_mtime_utc_text(dir / "f"), "1970-01-01T00:00:00Z");
}

}  // namespace
}  // namespace velorn::core::sync
