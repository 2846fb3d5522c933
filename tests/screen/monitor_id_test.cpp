// Monitor identifiers from EDID and connector, and the choice of the primary monitor.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "platform/linux/screen/monitor_id.hpp"

namespace velorn::platform::screen {
namespace monitor_id_test {

std::vector<std::uint8_t> edid(std::uint8_t maker_hi, std::uint8_t maker_lo, std::uint16_t product, std::size_t size = 128) {
    std::vector<std::uint8_t> e(size, 0);
    const std::array<std::uint8_t, 8> header = {0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00};
    std::copy(header.begin(), header.begin() + std::min<std::size_t>(8, size), e.begin());
    if (size > 11) {
        e[8] = maker_hi;
        e[9] = maker_lo;
        e[10] = static_cast<std::uint8_t>(product & 0xff);
        e[11] = static_cast<std::uint8_t>(product >> 8);
    }
    return e;
}

TEST(MonitorModel, FromEdid) {
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
        const char* model;
    } cases[] = {
        {"maker ABC, product 0x1234", edid(0x04, 0x43, 0x1234), "ABC1234"},
        {"256-byte EDID with an extension", edid(0x04, 0x43, 0x00ab, 256), "ABC00AB"},
        {"maker ZZZ, product 0xffff", edid(0x6b, 0x5a, 0xffff), "ZZZFFFF"},
        {"no EDID", {}, "MON"},
        {"base block cut short", edid(0x04, 0x43, 0x1234, 127), "MON"},
        {"wrong header", [] { auto e = edid(0x04, 0x43, 0x1234); e[0] = 1; return e; }(), "MON"},
        {"letter code 0", edid(0x00, 0x43, 0x1234), "MON"},
        {"letter code 27", edid(0x6c, 0x43, 0x1234), "MON"},
    };
    for (const auto& c : cases) EXPECT_EQ(monitor_model(c.bytes), c.model) << c.what;
}

TEST(MonitorId, ModelAndConnectorDigest) {
    EXPECT_EQ(monitor_id("ABC1234", "DP-1"), "ABC1234-dc63d9");
    EXPECT_EQ(monitor_id("ABC1234", "DP-2"), "ABC1234-9361c3");  // same model, another connector
    EXPECT_EQ(monitor_id("MON", "screen"), "MON-3588ee");
    EXPECT_EQ(monitor_id("ABC1234", "dp-1"), monitor_id("ABC1234", "DP-1"));  // letters lowered first
}

TEST(MonitorPrimary, FirstAtOriginElseFirst) {
    auto at = [](std::int32_t x, std::int32_t y) { return CaptureMonitor{"", "", x, y, 10, 10, true}; };
    struct Case {
        std::vector<CaptureMonitor> list;
        int primary;  // -1: none
    } cases[] = {
        {{at(-1920, 0), at(0, 0)}, 1},
        {{at(100, 0), at(200, 0)}, 0},
        {{at(0, 0), at(0, 0)}, 0},
        {{}, -1},
    };
    for (auto& c : cases) {
        mark_primary(c.list);
        for (std::size_t i = 0; i < c.list.size(); ++i)
            EXPECT_EQ(c.list[i].primary, static_cast<int>(i) == c.primary) << "entry " << i;
    }
}

}  // namespace monitor_id_test
}  // namespace velorn::platform::screen
