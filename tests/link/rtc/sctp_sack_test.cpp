// The SACK windows of SCTP packets as the data-channel sockets read and lower them, with packets a
// hostile or broken peer could send.

#include "core/src/link/rtc/sctp_sack.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace velorn::test::rtc {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes header() { return Bytes(12, 0xAB); }

void add_u32(Bytes& b, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<std::uint8_t>(v >> shift));
}

// A SACK with cumulative TSN 7, window `rwnd`, no gap blocks or duplicates.
void add_sack(Bytes& b, std::uint32_t rwnd) {
    b.insert(b.end(), {3, 0, 0, 16});
    add_u32(b, 7);
    add_u32(b, rwnd);
    add_u32(b, 0);
}

// A DATA chunk of `payload` bytes after its 16-byte header, padded to four.
void add_data(Bytes& b, std::size_t payload) {
    const std::size_t length = 16 + payload;
    b.insert(b.end(), {0, 3, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)});
    b.insert(b.end(), 12 + payload, 0x11);
    while (b.size() % 4 != 0) b.push_back(0);
}

std::uint32_t window_at(const Bytes& b, std::size_t chunk) {
    const std::size_t at = chunk + 8;
    return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 | std::uint32_t{b[at + 2]} << 8 | b[at + 3];
}

TEST(SctpSack, WindowsAboveTheLimitAreLoweredAndOthersKept) {
    struct Case {
        std::string name;
        Bytes packet;
        std::vector<std::size_t> sacks;  // offsets of SACK chunks
        std::vector<std::uint32_t> after;
    };
    std::vector<Case> cases;
    {
        Bytes b = header();
        add_sack(b, 5 * 1024 * 1024);
        cases.push_back({"a SACK alone", b, {12}, {262144}});
    }
    {
        Bytes b = header();
        add_sack(b, 1000);
        cases.push_back({"a window under the limit", b, {12}, {1000}});
    }
    {
        Bytes b = header();
        add_data(b, 5);  // 21 bytes, padded to 24
        add_sack(b, 4'000'000);
        cases.push_back({"after a padded DATA chunk", b, {36}, {262144}});
    }
    {
        Bytes b = header();
        add_sack(b, 900'000);
        add_sack(b, 300'000);
        cases.push_back({"two SACKs", b, {12, 28}, {262144, 262144}});
    }
    for (auto& c : cases) {
        EXPECT_TRUE(core::link::rtc::sctp_has_sack(c.packet)) << c.name;
        Bytes changed = c.packet;
        core::link::rtc::sctp_clamp_sack_windows(changed, 262144);
        for (std::size_t i = 0; i < c.sacks.size(); ++i) {
            EXPECT_EQ(window_at(changed, c.sacks[i]), c.after[i]) << c.name;
        }
        // Nothing but window fields changes.
        for (std::size_t k = 0; k < changed.size(); ++k) {
            bool in_window = false;
            for (std::size_t s : c.sacks) in_window = in_window || (k >= s + 8 && k < s + 12);
            if (!in_window) {
                EXPECT_EQ(changed[k], c.packet[k]) << c.name << " byte " << k;
            }
        }
    }
}

TEST(SctpSack, MalformedPacketsAreLeftAlone) {
    struct Case {
        std::string name;
        Bytes packet;
    };
    std::vector<Case> cases;
    cases.push_back({"empty", {}});
    cases.push_back({"shorter than the common header", Bytes(7, 3)});
    cases.push_back({"header only", header()});
    {
        Bytes b = header();
        add_sack(b, 5'000'000);
        b.resize(b.size() - 1);
        cases.push_back({"a SACK cut short", b});
    }
    {
        Bytes b = header();
        b.insert(b.end(), {0, 0, 0, 0});  // length 0 would loop for ever if taken
        add_sack(b, 5'000'000);
        cases.push_back({"a zero-length chunk before a SACK", b});
    }
    {
        Bytes b = header();
        b.insert(b.end(), {0, 0, 0xFF, 0xFF});  // claims 65,535 bytes
        add_sack(b, 5'000'000);
        cases.push_back({"a chunk running past the packet", b});
    }
    {
        Bytes b = header();
        b.insert(b.end(), {3, 0, 0, 8, 0, 0, 0, 7});  // a SACK too short to hold a window
        cases.push_back({"a SACK without a window", b});
    }
    for (auto& c : cases) {
        EXPECT_FALSE(core::link::rtc::sctp_has_sack(c.packet)) << c.name;
        Bytes changed = c.packet;
        core::link::rtc::sctp_clamp_sack_windows(changed, 1);
        EXPECT_EQ(changed, c.packet) << c.name;
    }
}

}  // namespace
}  // namespace velorn::test::rtc
