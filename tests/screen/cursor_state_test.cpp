// The pointer stream of one link: images cut to 64 x 64, positions scaled into monitors, the cursor
// records, and what the state sends when: monitor changes, throttled moves, images once per channel
// and again every 3 s, a new channel, and the registry by device.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <variant>
#include <vector>

#include "app/src/link/media/screen/cursor_fit.hpp"
#include "app/src/link/media/screen/cursor_records.hpp"
#include "app/src/link/media/screen/cursor_state.hpp"
#include "tests/support/test_clock.hpp"

namespace velorn::app::link::media::screen {
namespace cursor_state_test {

using namespace std::chrono_literals;
using platform::screen::CaptureMonitor;
using platform::screen::CursorImage;

// A w x h image whose pixel (x, y) is (x, y, 7, 255).
CursorImage image(std::uint32_t serial, std::uint16_t w, std::uint16_t h, std::uint16_t hot_x = 0, std::uint16_t hot_y = 0) {
    CursorImage im{serial, hot_x, hot_y, w, h, {}};
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            im.rgba.insert(im.rgba.end(), {static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y), 7, 255});
    return im;
}

TEST(CursorFit, ImagesCutTo64) {
    struct Case {
        const char* what;
        CursorImage in;
        std::uint16_t w, h, hot_x, hot_y;
    } cases[] = {
        {"128 x 64 halves", image(1, 128, 64, 10, 21), 64, 32, 5, 10},
        {"65 x 1: the height stays 1", image(1, 65, 1), 64, 1, 0, 0},
        {"64 x 64 as it is", image(1, 64, 64, 63, 63), 64, 64, 63, 63},
        {"hot spot on the last pixel stays inside", image(1, 200, 100, 199, 99), 64, 32, 63, 31},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto out = cursor_shape_fit(c.in);
        ASSERT_TRUE(out);
        EXPECT_EQ(out->width, c.w);
        EXPECT_EQ(out->height, c.h);
        EXPECT_EQ(out->hot_x, c.hot_x);
        EXPECT_EQ(out->hot_y, c.hot_y);
        ASSERT_EQ(out->pixels.size(), std::size_t{c.w} * c.h * 4);
    }
    // Nearest neighbour: destination (x, y) of the halved image is source (2x, 2y).
    const auto half = cursor_shape_fit(image(1, 128, 64));
    EXPECT_EQ(half->pixels[(5 * 64 + 9) * 4], 18);
    EXPECT_EQ(half->pixels[(5 * 64 + 9) * 4 + 1], 10);
    EXPECT_FALSE(cursor_shape_fit(image(1, 0, 0)));
    auto torn = image(1, 4, 4);
    torn.rgba.pop_back();
    EXPECT_FALSE(cursor_shape_fit(torn));
}

TEST(CursorFit, PositionsScaledIntoTheMonitor) {
    const CaptureMonitor right{"B", "", 1920, 0, 1920, 1080, false};
    const CaptureMonitor narrow{"N", "", 0, 0, 2, 2, false};
    struct Case {
        const CaptureMonitor* m;
        std::int32_t x, y;
        std::optional<std::pair<std::uint16_t, std::uint16_t>> want;
    } cases[] = {
        {&right, 1920 + 1919, 1079, std::pair<std::uint16_t, std::uint16_t>{65535, 65535}},
        {&right, 1920, 0, std::pair<std::uint16_t, std::uint16_t>{0, 0}},
        {&right, 1920 + 959, 540, std::pair<std::uint16_t, std::uint16_t>{32750, 32797}},
        {&right, 1919, 0, std::nullopt},
        {&right, 3840, 0, std::nullopt},
        {&narrow, 1, 1, std::pair<std::uint16_t, std::uint16_t>{65535, 65535}},
    };
    for (const auto& c : cases) EXPECT_EQ(cursor_position_scale(c.x, c.y, *c.m), c.want) << c.x << "," << c.y;
}

TEST(CursorRecords, RoundTripAndTornPayloads) {
    const CursorPos pos{1, 65535, 7, 1, 0xdeadbeef};
    const auto pos_rec = cursor_pos_record(pos);
    EXPECT_EQ(pos_rec.kind, 0x9B);
    EXPECT_EQ(pos_rec.payload, (std::vector<std::uint8_t>{1, 0xff, 0xff, 7, 0, 1, 0xef, 0xbe, 0xad, 0xde}));
    EXPECT_EQ(cursor_pos_read(pos_rec), pos);
    const CursorShape shape{9, 1, 2, 2, 1, {1, 2, 3, 4, 5, 6, 7, 8}};
    const auto shape_rec = cursor_shape_record(shape);
    EXPECT_EQ(shape_rec.kind, 0x9C);
    EXPECT_EQ(shape_rec.payload.size(), 16u + 8u);
    EXPECT_EQ(cursor_shape_read(shape_rec), shape);

    auto short_pos = pos_rec;
    short_pos.payload.pop_back();
    EXPECT_FALSE(cursor_pos_read(short_pos));
    auto cut_pixels = shape_rec;
    cut_pixels.payload.pop_back();
    EXPECT_FALSE(cursor_shape_read(cut_pixels));
    auto wrong_length = shape_rec;
    wrong_length.payload[12] = 4;  // says 4 bytes for a 2 x 1 image
    EXPECT_FALSE(cursor_shape_read(wrong_length));
    EXPECT_FALSE(cursor_shape_read(pos_rec));
}

// What reached the channel, in order.
struct Sent {
    std::variant<CursorPos, CursorShape> record;
    bool reliable;
};

class CursorStream : public ::testing::Test {
protected:
    CursorSender sender() {
        return CursorSender{[this](std::uint8_t channel, std::uint8_t codec, std::vector<std::uint8_t> bytes, bool reliable) -> Result<void> {
                                EXPECT_EQ(channel, 3);
                                EXPECT_EQ(codec, 1);
                                auto records = core::link::frame::link_record_read(bytes);
                                EXPECT_TRUE(records && records->size() == 1);
                                if (auto p = cursor_pos_read(records->front())) m_sent.push_back({*p, reliable});
                                if (auto s = cursor_shape_read(records->front())) m_sent.push_back({*s, reliable});
                                return {};
                            },
                            3};
    }
    std::vector<Sent> take() { return std::exchange(m_sent, {}); }
    static CursorPos pos(const Sent& s) { return std::get<CursorPos>(s.record); }

    test::TestClock m_clock;
    CursorState m_state{m_clock};
    std::vector<Sent> m_sent;
    const CaptureMonitor m_a{"A", "", 0, 0, 1920, 1080, true};
    const CaptureMonitor m_b{"B", "", 1920, 0, 1920, 1080, false};
};

TEST_F(CursorStream, MovingToAnotherMonitorHidesItOnTheFirst) {
    m_state.set_monitors({"A", "B"});
    m_state.set_sender(sender());
    m_state.position_update(m_a, 0, 0, true, 5);
    auto sent = take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(pos(sent[0]), (CursorPos{0, 0, 0, 1, 5}));
    EXPECT_TRUE(sent[0].reliable);
    m_clock.advance(1ms);
    m_state.position_update(m_b, 3839, 0, true, 5);
    sent = take();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(pos(sent[0]), (CursorPos{0, 0, 0, 0, 5}));
    EXPECT_EQ(pos(sent[1]), (CursorPos{1, 65535, 0, 1, 5}));
    EXPECT_TRUE(sent[0].reliable && sent[1].reliable);
    // A capture hides the pointer only on its own monitor.
    m_state.position_update(m_a, 10, 10, false, 5);
    EXPECT_TRUE(take().empty());
    m_state.position_update(m_b, 10, 10, false, 5);
    sent = take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(pos(sent[0]), (CursorPos{1, 65535, 0, 0, 5}));
}

// A request that names the same monitors again keeps what the viewer was told: the pointer leaving
// or hiding afterwards is still sent. A new list hides a pointer shown under the old numbers.
TEST_F(CursorStream, ARepeatedRequestKeepsThePointersLastPosition) {
    m_state.set_monitors({"A", "B"});
    m_state.set_sender(sender());
    m_state.position_update(m_b, 3839, 0, true, 5);
    take();
    m_state.set_monitors({"A", "B"});
    take();  // what a resync sends again
    m_state.position_update(m_b, 10, 10, false, 5);
    auto sent = take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(pos(sent[0]), (CursorPos{1, 65535, 0, 0, 5}));

    m_state.position_update(m_b, 3839, 0, true, 5);
    take();
    m_state.set_monitors({"B"});
    sent = take();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(pos(sent[0]), (CursorPos{1, 65535, 0, 0, 5})) << "hidden under the old numbers";
}

TEST_F(CursorStream, PlainMovesAtMostEvery8Ms) {
    m_state.set_monitors({"A"});
    m_state.set_sender(sender());
    m_state.position_update(m_a, 100, 100, true, 5);
    take();
    m_clock.advance(10ms);
    m_state.position_update(m_a, 200, 100, true, 5);
    m_clock.advance(5ms);
    m_state.position_update(m_a, 300, 100, true, 5);  // 5 ms after the last send: only remembered
    auto sent = take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_FALSE(sent[0].reliable);
    EXPECT_EQ(pos(sent[0]).x, 200 * 65535 / 1919);
    m_clock.advance(1s);
    EXPECT_TRUE(take().empty());  // a resting pointer sends nothing more
    m_state.position_update(m_a, 300, 100, true, 5);  // unchanged since the remembered move
    EXPECT_TRUE(take().empty());
    // A new monitor list: the next decision is sent even for the same point.
    m_state.set_monitors({});
    m_state.set_monitors({"A"});
    take();
    m_state.position_update(m_a, 300, 100, true, 5);
    sent = take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(sent[0].reliable);
}

TEST_F(CursorStream, ImagesOncePerChannelAndAgainAfter3s) {
    m_state.set_monitors({"A", "B"});
    m_state.set_sender(sender());
    m_state.shape_update(image(40, 8, 8));
    m_state.shape_update(image(40, 8, 8));  // the other monitor's capture saw the same image
    auto sent = take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(std::get<CursorShape>(sent[0].record).serial, 40u);
    m_state.position_update(m_a, 5, 5, true, 40);
    m_clock.advance(2s);
    m_state.position_update(m_a, 6, 5, true, 40);
    EXPECT_EQ(take().size(), 2u);  // positions only
    m_clock.advance(1s);
    m_state.position_update(m_a, 7, 5, true, 40);
    sent = take();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<CursorPos>(sent[0].record));
    EXPECT_EQ(std::get<CursorShape>(sent[1].record).serial, 40u);  // refreshed

    // A new channel gets the image and then the position at once.
    m_state.set_sender(std::nullopt);
    m_state.position_update(m_a, 9, 9, true, 40);
    EXPECT_TRUE(take().empty());
    m_state.set_sender(sender());
    sent = take();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(std::get<CursorShape>(sent[0].record).serial, 40u);
    EXPECT_EQ(pos(sent[1]), (CursorPos{0, static_cast<std::uint16_t>(9 * 65535 / 1919), static_cast<std::uint16_t>(9 * 65535 / 1079), 1, 40}));
    EXPECT_TRUE(sent[0].reliable && sent[1].reliable);
}

// A capture whose first image read failed reports its positions with no image (serial 0): they name
// the newest image of the display's pointer, which the viewer has, so that the pointer is drawn.
TEST_F(CursorStream, APositionWithoutAnImageNamesTheNewestOne) {
    m_state.set_monitors({"A", "B"});
    m_state.set_sender(sender());
    m_state.position_update(m_a, 5, 5, true, 0);  // nothing read by anyone yet: as it came
    m_state.shape_update(image(41, 8, 8));
    m_clock.advance(1s);
    m_state.position_update(m_b, 1920 + 5, 5, true, 0);
    auto sent = take();
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(pos(sent[0]).serial, 0u);
    EXPECT_EQ(std::get<CursorShape>(sent[1].record).serial, 41u);
    EXPECT_EQ(pos(sent[2]), (CursorPos{0, 5 * 65535 / 1919, 5 * 65535 / 1079, 0, 0}));  // hidden on A
    EXPECT_EQ(pos(sent[3]).serial, 41u);
    EXPECT_EQ(pos(sent[3]).visible, 1);
}

TEST(CursorRegistry, OneStatePerLinkWhileHeld) {
    auto a = cursor_state_for(71);
    EXPECT_EQ(cursor_state_for(71), a);
    EXPECT_NE(cursor_state_for(72), a);
    EXPECT_EQ(cursor_state_find(71), a);
    a.reset();
    EXPECT_EQ(cursor_state_find(71), nullptr);
}

}  // namespace cursor_state_test
}  // namespace velorn::app::link::media::screen
