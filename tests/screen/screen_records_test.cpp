// The screen channel's records: ScreenOpen read back as written, and refused when cut short, when its
// count cannot fit, or when an id is not UTF-8; ScreenMonitors with sizes past 16 bits.

#include <gtest/gtest.h>

#include "app/src/link/media/screen/records.hpp"

namespace velorn::app::link::media::screen {
namespace screen_records_test {

TEST(ScreenRecords, ScreenOpenRoundTripsAtTheFieldLimits) {
    for (const ScreenOpen& open : {ScreenOpen{{"MON-1a2b3c", "DEL-abcdef"}, 0, 0, 0, 0},
                                   ScreenOpen{{"MON-1a2b3c"}, 65535, 65535, 255, 255}, ScreenOpen{{}, 1920, 1080, 60, 1}}) {
        auto read = screen_open_read(screen_open_record(open).payload);
        ASSERT_TRUE(read) << read.error().code;
        EXPECT_EQ(*read, open);
    }
}

TEST(ScreenRecords, ScreenOpenThatDoesNotDecode) {
    auto payload = [](std::vector<std::uint8_t> bytes) { return bytes; };
    struct Row {
        const char* what;
        std::vector<std::uint8_t> bytes;
        const char* code;
    } rows[] = {
        {"empty", payload({}), "short"},
        {"count says 3, 5 bytes follow", payload({3, 0, 0, 0, 1, 0, 'a', 0, 0}), "count"},
        {"huge count", payload({0xff, 0xff, 0xff, 0xff, 0, 0}), "count"},
        {"text past the end", payload({1, 0, 0, 0, 9, 0, 'a', 'b'}), "short"},
        {"no numbers after the ids", payload({1, 0, 0, 0, 1, 0, 'a', 0x80, 7, 0}), "short"},
        {"not UTF-8", payload({1, 0, 0, 0, 2, 0, 0xc3, 0x28, 0, 0, 0, 0, 30, 1}), "utf8"},
    };
    for (const Row& r : rows) {
        auto read = screen_open_read(r.bytes);
        ASSERT_FALSE(read) << r.what;
        EXPECT_EQ(read.error().code, r.code) << r.what;
    }
    // Bytes after the codecs are ignored.
    auto longer = screen_open_record({{"a"}, 1, 2, 3, 1}).payload;
    longer.push_back(9);
    EXPECT_TRUE(screen_open_read(longer));
}

TEST(ScreenRecords, MonitorSizesPast16BitsAreSentAsTheLargestValue) {
    const auto r = screen_monitors_record({{"MON-1", "wide", -1920, 0, 70000, 1080, true}});
    // count, id, name, then w and h
    const std::size_t at = 4 + 2 + 5 + 2 + 4;
    EXPECT_EQ(r.payload[at] | r.payload[at + 1] << 8, 65535);
    EXPECT_EQ(r.payload[at + 2] | r.payload[at + 3] << 8, 1080);
    EXPECT_EQ(r.payload[at + 4], 1);
    EXPECT_EQ(r.payload[at + 5], 1) << "positions follow";
    EXPECT_EQ(r.payload.size(), at + 6 + 8);
}

}  // namespace screen_records_test
}  // namespace velorn::app::link::media::screen

#include "app/src/link/media/screen/probe_cache.hpp"

namespace velorn::app::link::media::screen {
namespace screen_probe_cache_test {

using namespace std::chrono_literals;

TEST(ScreenProbeCache, AFailureIsAnsweredFor600SecondsAndAStartClearsIt) {
    const auto t = std::chrono::steady_clock::now();
    const core::link::caps_registry::Cap failed{core::link::caps_registry::CapUnsupported{{"monitor_gone", {}}, std::nullopt}};
    screen_probe_cache_store(failed, t);
    EXPECT_EQ(screen_probe_cache_get(t + 599s), failed);
    EXPECT_FALSE(screen_probe_cache_get(t + 600s));
    EXPECT_EQ(screen_probe_cache_get(t - 5s), failed) << "a time in the future still counts";
    screen_probe_cache_store(std::nullopt, t);
    EXPECT_FALSE(screen_probe_cache_get(t));
}

}  // namespace screen_probe_cache_test
}  // namespace velorn::app::link::media::screen
