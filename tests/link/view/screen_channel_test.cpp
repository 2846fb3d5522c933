// The viewer's screen and cursor channels: records in, events, requests and cursor messages out.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <mutex>

#include "app/src/link/media/screen/cursor_records.hpp"
#include "app/src/link/media/screen/records.hpp"
#include "app/src/link/media/view/screen_channel.hpp"
#include "app/src/link/media/view/screen_states.hpp"
#include "app/src/link/media/view/control.hpp"
#include "app/src/link/media/view/registry.hpp"
#include "tests/support/channel_pair.hpp"
#include "tests/support/core_task.hpp"
#include "core/src/base/utf8.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/test_clock.hpp"

namespace screen_channel_test {

using namespace velorn::app::link::media::view;
namespace frame = velorn::core::link::frame;
namespace session_ns = velorn::core::link::session;
namespace screen = velorn::app::link::media::screen;
using Bytes = std::vector<std::uint8_t>;

class Sink final : public session_ns::ChannelSink {
  public:
    std::mutex mutex;
    std::vector<Bytes> sent;
    velorn::core::link::chan::ChanResult<void> send(std::uint8_t, std::uint8_t codec, std::span<const std::uint8_t> body) override {
        std::lock_guard lock(mutex);
        EXPECT_EQ(codec, 1);
        sent.emplace_back(body.begin(), body.end());
        return {};
    }
    std::size_t buffered(std::uint8_t) const override { return 0; }
};

frame::LinkRecord monitors_record(const std::vector<std::pair<std::string, bool>>& list, std::string name = "n",
                                  std::uint32_t claimed = 0) {
    frame::LinkRecord r;
    r.kind = screen::k_screen_monitors;
    frame::put_u32le(r.payload, claimed ? claimed : static_cast<std::uint32_t>(list.size()));
    for (const auto& [id, primary] : list) {
        for (const auto& t : {id, name}) {
            r.payload.push_back(static_cast<std::uint8_t>(t.size()));
            r.payload.push_back(static_cast<std::uint8_t>(t.size() >> 8));
            r.payload.insert(r.payload.end(), t.begin(), t.end());
        }
        r.payload.insert(r.payload.end(), {0x80, 0x07, 0x38, 0x04, static_cast<std::uint8_t>(primary)});
    }
    return r;
}

TEST(ViewScreenRecords, Forms) {
    const auto open = screen::screen_open_record({{"A", "BC"}, 1920, 1080, 60, 1});
    EXPECT_EQ(open.payload, (Bytes{2, 0, 0, 0, 1, 0, 'A', 2, 0, 'B', 'C', 0x80, 0x07, 0x38, 0x04, 60, 1}));

    Bytes state{1, 0, 'A', 4};
    EXPECT_EQ(screen::screen_state_read(state)->code, 4);
    state.pop_back();
    EXPECT_FALSE(screen::screen_state_read(state));

    auto list = screen::screen_monitors_read(monitors_record({{"A", false}, {"B", true}}).payload);
    ASSERT_TRUE(list);
    EXPECT_EQ((*list)[1].id, "B");
    EXPECT_TRUE((*list)[1].primary);
    EXPECT_EQ((*list)[0].w, 1920);
    EXPECT_TRUE(screen::screen_monitors_read(monitors_record({}).payload)->empty());
    EXPECT_FALSE(screen::screen_monitors_read(monitors_record({{"A", false}}, "n", 1'000'000).payload))
        << "a count that cannot fit";
    auto cut = monitors_record({{"A", false}});
    cut.payload.resize(cut.payload.size() - 2);
    EXPECT_FALSE(screen::screen_monitors_read(cut.payload));

    // What the serving side writes, positions included, reads back.
    const auto sent = screen::screen_monitors_record({{"MON-1", "left", -1920, 0, 1920, 1080, false},
                                                      {"MON-2", "main", 0, 0, 2560, 1440, true}});
    auto read = screen::screen_monitors_read(sent.payload);
    ASSERT_TRUE(read);
    ASSERT_EQ(read->size(), 2u);
    EXPECT_EQ((*read)[0].name, "left");
    EXPECT_EQ((*read)[1].w, 2560);
    EXPECT_TRUE((*read)[1].primary);
    auto state_back = screen::screen_state_read(screen::screen_state_record("MON-2", screen::k_state_not_served).payload);
    ASSERT_TRUE(state_back);
    EXPECT_EQ(*state_back, (screen::ScreenStateRecord{"MON-2", screen::k_state_not_served}));
}

TEST(ViewScreenChannel, RecordsBecomeEventsRequestsAndCursorMessages) {
    velorn::test::TempDir dir;
    ViewSession::Options o;
    o.device = 700;
    o.data_dir = dir.path();
    std::mutex mutex;
    std::vector<nlohmann::ordered_json> events;
    std::vector<Bytes> frames;
    o.events = [&](std::string_view, const nlohmann::ordered_json& p) {
        std::lock_guard lock(mutex);
        events.push_back(p);
    };
    auto session = std::make_shared<ViewSession>(std::move(o));
    session->set_frame_channel([&](Bytes m) { frames.push_back(std::move(m)); });
    int pli = 0;
    session->state.tracks["B"] = {[&] { ++pli; }, std::nullopt};

    auto handler = view_screen_channel_handler(session);
    auto sink = std::make_shared<Sink>();
    session_ns::ChanContext ctx;
    ctx.sink = sink;
    ctx.channel = 4;
    handler->on_open(ctx);

    // The peer's monitors: the map picks the primary one and the request goes out on the channel.
    std::vector<std::pair<std::string, bool>> many;
    for (int i = 0; i < 20; ++i) many.emplace_back("M" + std::to_string(i), i == 1);
    std::vector<frame::LinkRecord> records = {monitors_record(many, std::string(2000, 'x'))};
    ASSERT_TRUE(handler->on_message(frame::link_records_write(records), 1));
    ASSERT_EQ(sink->sent.size(), 1u);
    auto sent = frame::link_record_read(sink->sent[0]);
    ASSERT_TRUE(sent);
    EXPECT_EQ((*sent)[0].kind, screen::k_screen_open);
    EXPECT_EQ(session->state.requested, std::vector<std::string>{"M1"});
    EXPECT_EQ(events[0]["kind"], "monitors");
    EXPECT_EQ(events[0]["remote"].size(), 16u);

    // States: code 0 asks that monitor's track for a key frame; every code is passed on.
    session->state.requested = {"M1", "B"};
    session->state.tracks["B"] = {[&] { ++pli; }, std::nullopt};
    records = {{screen::k_screen_state, {1, 0, 'B', 0}}, {screen::k_screen_state, {1, 0, 'Z', 4}}};
    ASSERT_TRUE(handler->on_message(frame::link_records_write(records), 1));
    EXPECT_EQ(pli, 1);
    // The second of the burst comes when the spacing ends.
    ASSERT_TRUE(velorn::test::core_task::eventually([&] {
        std::lock_guard lock(mutex);
        return events.back()["kind"] == "state" && events.back()["monitor"] == "Z";
    }));
    EXPECT_EQ(events.back()["code"], 4);

    // Cursor records: a position on the second requested monitor, one past the list, shapes.
    screen::CursorShape big;
    big.width = big.height = 129;
    big.pixels.assign(129 * 129 * 4, 1);
    screen::CursorShape small;
    small.serial = 9;
    small.width = small.height = 2;
    small.pixels.assign(16, 7);
    records = {screen::cursor_pos_record({1, 100, 200, 1, 9}), screen::cursor_pos_record({2, 1, 1, 1, 9}),
               screen::cursor_shape_record(big), screen::cursor_shape_record(small), {0x42, {1, 2}}};
    ASSERT_TRUE(handler->on_message(frame::link_records_write(records), 1));
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0], (Bytes{2, 1, 'B', 100, 0, 200, 0, 1, 9, 0, 0, 0}));
    EXPECT_EQ(frames[1][0], 3);
    EXPECT_EQ(frames[1].size(), 13u + 16u);
    // A channel handed over later (a re-attach) starts with the pointer as it is: image, then position.
    std::vector<Bytes> later;
    session->set_frame_channel([&](Bytes m) { later.push_back(std::move(m)); });
    ASSERT_EQ(later.size(), 2u);
    EXPECT_EQ(later[0], frames[1]);
    EXPECT_EQ(later[1], frames[0]);

    const Bytes broken = {0x99, 9, 0, 0, 0};
    EXPECT_FALSE(handler->on_message(broken, 1));

    // The peer closes the screen channel refusing with code 5: the view ends with "busy".
    view_table_insert(session);
    handler->on_close(session_ns::CloseCause::peer(5));
    ASSERT_TRUE(velorn::test::core_task::eventually([&] {
        std::lock_guard lock(mutex);
        return !events.empty() && events.back()["kind"] == "stopped";
    }));
    EXPECT_EQ(events.back()["reason"], "busy");
    EXPECT_FALSE(view_is_active(700));
}

// The peer sends the current image again every few seconds and to every newly opened cursor
// channel, and a capture that starts over numbers its images from 1 again: each image takes the kept
// place of its serial, so a re-attached view still gets every distinct image, the latest of each.
TEST(ViewCursorChannel, AnImageSentAgainTakesTheKeptPlaceOfItsSerial) {
    velorn::test::TempDir dir;
    ViewSession::Options o;
    o.device = 701;
    o.data_dir = dir.path();
    auto session = std::make_shared<ViewSession>(std::move(o));
    session->set_frame_channel([](Bytes) {});
    auto handler = view_cursor_channel_handler(session);
    auto image = [](std::uint32_t serial, std::uint8_t colour) {
        screen::CursorShape shape;
        shape.serial = serial;
        shape.width = shape.height = 2;
        shape.pixels.assign(16, colour);
        return screen::cursor_shape_record(shape);
    };
    const std::vector<frame::LinkRecord> sent = {image(1, 10), image(2, 20), image(2, 20), image(2, 20),
                                                 image(2, 20), image(2, 20), image(1, 30)};
    for (const auto& r : sent) ASSERT_TRUE(handler->on_message(frame::link_records_write(std::span(&r, 1)), 1));
    std::vector<Bytes> later;
    session->set_frame_channel([&](Bytes m) { later.push_back(std::move(m)); });
    ASSERT_EQ(later.size(), 2u);
    EXPECT_EQ(later[0][1], 2);
    EXPECT_EQ(later[0].back(), 20);
    EXPECT_EQ(later[1][1], 1);
    EXPECT_EQ(later[1].back(), 30) << "the later image of serial 1";
}

// A peer flooding ScreenState records: each would be an event to every window. The first goes out at
// once, the rest of the burst as the last state of each monitor, however many frames carried them.
TEST(ViewScreenChannel, AStateFloodReachesTheWindowsAsTheLastStateOfEachMonitor) {
    ViewSession::Options o;
    o.device = 701;
    std::mutex mutex;
    std::vector<nlohmann::ordered_json> events;
    o.events = [&](std::string_view, const nlohmann::ordered_json& p) {
        std::lock_guard lock(mutex);
        if (p["kind"] == "state") events.push_back(p);
    };
    auto session = std::make_shared<ViewSession>(std::move(o));
    auto handler = view_screen_channel_handler(session);
    session_ns::ChanContext ctx;
    ctx.sink = std::make_shared<Sink>();
    ctx.channel = 4;
    handler->on_open(ctx);
    auto state = [](char monitor, std::uint8_t code) {
        return frame::LinkRecord{screen::k_screen_state, {1, 0, static_cast<std::uint8_t>(monitor), code}};
    };
    // 100 frames of 20 records over two monitors, then 40 more monitors than may wait at once.
    const auto began = std::chrono::steady_clock::now();
    for (int f = 0; f < 100; ++f) {
        std::vector<frame::LinkRecord> records;
        for (int i = 0; i < 20; ++i) records.push_back(state(i % 2 ? 'A' : 'B', static_cast<std::uint8_t>((f + i) % 4)));
        ASSERT_TRUE(handler->on_message(frame::link_records_write(records), 1));
    }
    std::vector<frame::LinkRecord> last = {state('A', 4), state('B', 2)};
    for (int m = 0; m < 40; ++m) last.push_back(state(static_cast<char>('a' + m), 1));
    ASSERT_TRUE(handler->on_message(frame::link_records_write(last), 1));
    const auto took = std::chrono::steady_clock::now() - began;

    auto last_code = [&](const std::string& monitor) -> int {
        for (auto it = events.rbegin(); it != events.rend(); ++it)
            if ((*it)["monitor"] == monitor) return (*it)["code"].get<int>();
        return -1;
    };
    ASSERT_TRUE(velorn::test::core_task::eventually([&] {
        std::lock_guard lock(mutex);
        return last_code("A") == 4 && last_code("B") == 2;
    }));
    std::lock_guard lock(mutex);
    EXPECT_EQ(events[0]["monitor"], "B");  // the flood's first record, at once
    EXPECT_EQ(events[0]["code"], 0);
    // One event, then at most one flush a spacing of at most the monitors that may wait.
    const auto spacings = static_cast<std::size_t>(took / k_screen_state_spacing) + 1;
    EXPECT_LE(events.size(), 1 + spacings * k_max_held_states) << "of 2,040 records";
}

}  // namespace screen_channel_test

namespace screen_channel_test {

// The peer names its monitors: ill-formed text and ids no map may hold must not break the map file
// (nor the channel), and never reach the map the user edits.
TEST(ViewScreenChannel, APeersMonitorTextsCannotBreakTheStoredMap) {
    velorn::test::TempDir dir;
    velorn::test::TestClock clock;
    ViewSession::Options o;
    o.device = 702;
    o.clock = &clock;
    o.data_dir = dir.path();
    std::vector<nlohmann::ordered_json> events;
    o.events = [&](std::string_view, const nlohmann::ordered_json& p) { events.push_back(p); };
    auto session = std::make_shared<ViewSession>(std::move(o));
    auto handler = view_screen_channel_handler(session);
    session_ns::ChanContext ctx;
    ctx.sink = std::make_shared<Sink>();
    ctx.channel = 4;
    handler->on_open(ctx);
    const std::string long_id(screen::map::k_max_monitor_id_bytes + 1, 'L');
    std::vector<frame::LinkRecord> records = {
        monitors_record({{"\xff\xfe", false}, {long_id, false}, {"", false}, {"OK", true}}, "bad \xc3 name")};
    ASSERT_TRUE(handler->on_message(frame::link_records_write(records), 1));

    const auto stored = screen::map::screen_map_load(dir.path(), 702);
    ASSERT_EQ(stored.entries.size(), 1u) << "only the monitor with a usable id";
    EXPECT_EQ(stored.entries[0].remote_monitor_id, "OK");
    EXPECT_TRUE(velorn::is_utf8(stored.entries[0].name));
    EXPECT_EQ(session->state.requested, std::vector<std::string>{"OK"});
    EXPECT_TRUE(std::ranges::any_of(events, [](const auto& e) { return e["kind"] == "monitors"; }));

    // A name is kept to a bounded length, cut on a character.
    clock.advance(k_peer_monitors_spacing);
    records = {monitors_record({{"OK", true}}, std::string(2000, 'x') + "\xc3\xa9")};
    ASSERT_TRUE(handler->on_message(frame::link_records_write(records), 1));
    EXPECT_LE(session->state.peer_monitors.at(0).name.size(), screen::map::k_max_monitor_name_bytes);
}

}  // namespace screen_channel_test

namespace screen_channel_test {

// A sender names the monitor of each state it reports: states of monitors this view never asked for
// are not kept (a peer naming a new long one in every record would grow the view without end), while
// the state of a monitor it asked for still counts.
TEST(ViewScreenChannel, StatesOfMonitorsNeverAskedForAreNotKept) {
    ViewSession::Options o;
    o.device = 703;
    o.events = [](std::string_view, const nlohmann::ordered_json&) {};
    auto session = std::make_shared<ViewSession>(std::move(o));
    auto peer =
        std::make_shared<velorn::test::RecordingEnd>(static_cast<std::uint8_t>(session_ns::ChanKind::Screen));
    std::shared_ptr<session_ns::ChanHandler> view_end = view_screen_channel_handler(session);
    velorn::test::ChannelPair pair(view_end, peer, 4);
    pair.open();
    view_request_monitors(*session, {"M1"}, true);
    ASSERT_TRUE(peer->wait([](const auto& got) { return !got.empty(); })) << "the view's request";

    for (int m = 0; m < 200; ++m) {
        std::vector<frame::LinkRecord> records;
        for (int i = 0; i < 20; ++i)
            records.push_back(screen::screen_state_record(std::to_string(m * 20 + i) + std::string(4000, 'x'),
                                                          screen::k_state_not_served));
        peer->send(frame::link_records_write(records));
    }
    const std::vector<frame::LinkRecord> asked = {
        screen::screen_state_record("M1", screen::k_state_not_served)};
    peer->send(frame::link_records_write(asked));
    ASSERT_TRUE(velorn::test::core_task::eventually([&] {
        std::lock_guard lock(session->mutex);
        const auto it = session->state.sender_states.find("M1");
        return it != session->state.sender_states.end() && it->second == screen::k_state_not_served;
    }));
    EXPECT_TRUE(pair.handler_errors().empty());
    {
        std::lock_guard lock(session->mutex);
        EXPECT_EQ(session->state.sender_states.size(), 1u) << "of 4,001 monitors named";
    }
    pair.close();
}

}  // namespace screen_channel_test
