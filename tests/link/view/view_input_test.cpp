// The view's input path: events read from JSON, the forwarding table, batches and the channel's life.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <mutex>

#include "app/src/link/media/view/screen_states.hpp"
#include "app/src/link/media/view/input.hpp"
#include "core/src/kvm/input/codec.hpp"
#include "tests/support/core_task.hpp"
#include "tests/support/test_clock.hpp"

namespace view_input_test {

using namespace velorn::app::link::media::view;
namespace km = velorn::core::kvm::input;
namespace chan = velorn::core::link::chan;
using nlohmann::json;

class RecordingSink final : public velorn::core::link::session::ChannelSink {
  public:
    struct Sent {
        std::uint8_t channel, codec;
        std::vector<std::uint8_t> body;
    };
    std::vector<Sent> sent;
    bool fail = false;
    chan::ChanResult<void> send(std::uint8_t channel, std::uint8_t codec, std::span<const std::uint8_t> body) override {
        if (fail) return chan::chan_fail(chan::ChanError::closed());
        sent.push_back({channel, codec, {body.begin(), body.end()}});
        return {};
    }
    std::size_t buffered(std::uint8_t) const override { return 0; }
};

struct Rig {
    velorn::test::TestClock clock;
    std::shared_ptr<ViewSession> session;
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    std::mutex events_mutex;  // the peer's held statuses go out from a runtime thread
    std::vector<nlohmann::ordered_json> events;
    std::vector<std::chrono::milliseconds> reopens;
    Rig() {
        ViewSession::Options o;
        o.device = 9;
        o.clock = &clock;
        o.events = [this](std::string_view, const nlohmann::ordered_json& p) {
            std::lock_guard lock(events_mutex);
            events.push_back(p);
        };
        session = std::make_shared<ViewSession>(std::move(o));
        session->reopen_input = [this](std::chrono::milliseconds d) { reopens.push_back(d); };
    }
    std::vector<nlohmann::ordered_json> events_now() {
        std::lock_guard lock(events_mutex);
        return events;
    }
    void open(std::uint8_t id = 3) { view_on_input_opened(*session, InputChannel{sink, id}); }
    std::vector<km::DecodedFrame> batches() const {
        std::vector<km::DecodedFrame> out;
        for (const auto& s : sink->sent) out.push_back(*km::kvm_frame_decode(s.body));
        return out;
    }
};

std::vector<InputEv> read(const std::string& text) { return *input_events_from_json(json::parse(text)); }

TEST(ViewInputEvents, JsonForms) {
    auto key = input_ev_json_read(json::parse(R"({"t":"key","usage":4,"down":true})"));
    ASSERT_TRUE(key);
    EXPECT_FALSE(std::get<ev::Key>(*key).repeat);
    EXPECT_TRUE(std::get<ev::Key>(*input_ev_json_read(json::parse(R"(["key",4,true,true])"))).repeat);
    EXPECT_EQ(std::get<ev::Abs>(*input_ev_json_read(json::parse(R"({"t":"abs","screen":1,"x":65535,"y":0})"))).x, 65535);
    EXPECT_FLOAT_EQ(std::get<ev::Win>(*input_ev_json_read(json::parse(R"({"t":"win","x":0.5,"y":2})"))).y, 2.0f);
    EXPECT_TRUE(input_ev_json_read(json::parse(R"({"t":"leave","extra":1})")));

    struct Case {
        const char* text;
        const char* error;  // start of the error text
    };
    const Case cases[] = {
        {R"({"t":"key","usage":4})", "missing field `down`"},
        {R"({"t":"key","usage":4,"down":true,"repeat":null})", "invalid type"},
        {R"({"t":"abs","screen":1,"x":65536,"y":0})", "invalid value"},
        {R"({"t":"abs","screen":-1,"x":1,"y":0})", "invalid value"},
        {R"({"t":"rel","dx":-5,"dy":2.5})", "invalid type"},
        {R"({"t":"rel","dx":-5,"dy":2.0})", "invalid type"},
        {R"({"t":"win","x":0.5})", "missing field `y`"},
        {R"({"t":"Key","usage":4,"down":true})", "unknown variant `Key`"},
        {R"({"usage":4})", "missing field `t`"},
        {R"([])", "missing field `t`"},
        {R"(["key",4])", "invalid length"},
        {R"(["rel",1,2,3])", "invalid length"},
        {R"(["leave",1])", "invalid length"},
        {R"(5)", "invalid type"},
        {R"({"t":7})", "invalid type"},
    };
    for (const auto& c : cases) {
        auto r = input_ev_json_read(json::parse(c.text));
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << c.text << " -> " << r.error();
    }
    EXPECT_FALSE(input_events_from_json(json::parse(R"([{"t":"leave"},{"t":"nope"}])")));
}

TEST(ViewInputEvents, ForwardingTable) {
    const auto converted = input_events_convert(read(R"([
        {"t":"key","usage":0,"down":true}, {"t":"key","usage":232,"down":true}, {"t":"key","usage":231,"down":true},
        {"t":"button","button":6,"down":true}, {"t":"button","button":5,"down":false},
        {"t":"rel","dx":100000,"dy":0}, {"t":"rel","dx":-2000000,"dy":0}, {"t":"rel","dx":0,"dy":0},
        {"t":"wheel","dx":-50000,"dy":120}, {"t":"win","x":0.1,"y":0.2}, {"t":"out"}, {"t":"blur"}])"));
    const std::vector<km::InputMsg> expected = {
        km::Key{7, 231, km::k_key_down},
        km::Button{5, false},
        km::Rel{32767, 0}, km::Rel{32767, 0}, km::Rel{32767, 0}, km::Rel{1699, 0},
        km::Rel{-32768, 0}, km::Rel{-32768, 0}, km::Rel{-32768, 0}, km::Rel{-1696, 0},
        km::Wheel{-12000, 120},
        km::ReleaseAll{}, km::Leave{},
        km::ReleaseAll{},
    };
    EXPECT_EQ(converted.messages, expected);
    EXPECT_EQ(converted.pointer, PointerMove::Outside);
}

TEST(ViewInput, HelloBytes) { EXPECT_EQ(view_input_hello(), (std::vector<std::uint8_t>{1, 0, 0x0C, 1, 0})); }

TEST(ViewInput, BatchesAndTheMissingEnter) {
    Rig rig;
    EXPECT_EQ(view_forward_input(*rig.session, read(R"([{"t":"key","usage":4,"down":true}])")).error().code,
              "input_unavailable");
    rig.open();
    std::string many = "[";
    for (int i = 0; i < 600; ++i) many += std::string(i ? "," : "") + R"({"t":"key","usage":)" + std::to_string(1 + i % 231) + R"(,"down":true})";
    many += "]";
    rig.clock.advance(std::chrono::milliseconds(1500));
    ASSERT_TRUE(view_forward_input(*rig.session, read(many)));
    auto batches = rig.batches();
    ASSERT_EQ(batches.size(), 2u);
    EXPECT_EQ(batches[0].messages.size(), 512u);
    EXPECT_EQ(batches[1].messages.size(), 89u) << "88 keys and the Enter put in front of the first";
    EXPECT_TRUE(std::holds_alternative<km::Enter>(batches[0].messages[0]));
    EXPECT_EQ(batches[0].seq(), 1u);
    EXPECT_EQ(batches[1].seq(), 2u);
    EXPECT_EQ(batches[0].ms(), 1500u);
    EXPECT_TRUE(rig.session->state.pointer_inside);

    ASSERT_TRUE(view_forward_input(*rig.session, read(R"([{"t":"key","usage":4,"down":false}])")));
    EXPECT_EQ(rig.batches().back().messages.size(), 1u) << "no second Enter";

    rig.sink->fail = true;
    auto failed = view_forward_input(*rig.session, read(R"([{"t":"key","usage":4,"down":true}])"));
    ASSERT_FALSE(failed);
}

TEST(ViewInput, StatusMessagesAndBadFrames) {
    Rig rig;
    const std::vector<km::InputMsg> msgs = {km::InputState{7, 0}, km::Ping{1}};
    ASSERT_TRUE(view_on_input_frames(rig.session, km::kvm_frame_encode(1, 0, msgs)));
    ASSERT_EQ(rig.events_now().size(), 1u);
    EXPECT_EQ(rig.events_now()[0]["kind"], "input_status");
    EXPECT_EQ(rig.events_now()[0]["code"], 7);
    const std::vector<std::uint8_t> truncated = {1, 0, 0};
    EXPECT_FALSE(view_on_input_frames(rig.session, truncated));
    EXPECT_EQ(rig.events_now().size(), 1u);
    // A peer's message packed with statuses tells the page once, its last one.
    std::vector<km::InputMsg> flood;
    for (int i = 0; i < 2000; ++i) flood.push_back(km::InputState{static_cast<std::uint8_t>(i % 3), 0});
    flood.push_back(km::InputState{5, 0});
    ASSERT_TRUE(view_on_input_frames(rig.session, km::kvm_frame_encode(2, 0, flood)));
    ASSERT_TRUE(velorn::test::core_task::eventually([&] { return rig.events_now().size() >= 2; }));
    const auto events = rig.events_now();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1]["code"], 5);
}

// A peer sending its statuses a frame each, as fast as it can: each would be an event to every window.
// The first goes out at once, the rest of the burst as its newest status when the spacing ends.
TEST(ViewInput, AStatusFloodReachesThePageAsItsNewestStatus) {
    Rig rig;
    const auto began = std::chrono::steady_clock::now();
    for (std::uint32_t i = 0; i < 5000; ++i) {
        const std::vector<km::InputMsg> one = {km::InputState{static_cast<std::uint8_t>(i % 3), 0}};
        ASSERT_TRUE(view_on_input_frames(rig.session, km::kvm_frame_encode(i + 1, 0, one)));
    }
    const std::vector<km::InputMsg> last = {km::InputState{5, 0}};
    ASSERT_TRUE(view_on_input_frames(rig.session, km::kvm_frame_encode(5001, 0, last)));
    const auto took = std::chrono::steady_clock::now() - began;
    ASSERT_TRUE(velorn::test::core_task::eventually([&] {
        const auto events = rig.events_now();
        return !events.empty() && events.back()["code"] == 5;
    }));
    const auto events = rig.events_now();
    EXPECT_EQ(events[0]["code"], 0);  // the flood's first, at once
    for (const auto& e : events) EXPECT_EQ(e["kind"], "input_status");
    // The first, then at most one flush a spacing while the flood lasted and the one after it.
    const auto flushes = static_cast<std::size_t>(took / k_screen_state_spacing) + 1;
    EXPECT_LE(events.size(), 1 + flushes) << "of 5,001 statuses";
}

TEST(ViewInput, PeerClosingTheChannelReopensWithBackOff) {
    Rig rig;
    rig.open(3);
    view_on_input_closed(*rig.session, 3, "peer_offline", false);
    view_on_input_opened(*rig.session, InputChannel{rig.sink, 4});
    view_on_input_closed(*rig.session, 4, "peer_offline", false);
    view_on_input_closed(*rig.session, 4, "peer_offline", false);  // already gone: nothing
    ASSERT_EQ(rig.reopens.size(), 2u);
    EXPECT_EQ(rig.reopens[0], std::chrono::milliseconds(1000)) << "the back-off starts over after an open";
    EXPECT_EQ(rig.reopens[1], std::chrono::milliseconds(1000));
    EXPECT_EQ(rig.events.back()["kind"], "input");
    EXPECT_EQ(rig.events.back()["ok"], false);
    EXPECT_EQ(rig.events.back()["reason"], "peer_offline");

    // Failed reopens lengthen the wait up to 30 s.
    std::vector<long> delays;
    for (unsigned a = 0; a < 8; ++a) delays.push_back(view_input_reopen_delay(a).count());
    EXPECT_EQ(delays, (std::vector<long>{1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000}));

    // A normal close, a stopped view or input handed to local capture: no reopen.
    rig.open(5);
    view_on_input_closed(*rig.session, 5, "", true);
    rig.session->state.input_off = true;
    view_on_input_closed(*rig.session, 5, "x", false);
    EXPECT_EQ(rig.reopens.size(), 2u);
}

}  // namespace view_input_test
