// `link_view_start` against a live link: the frame channel of the calling window, the screen, cursor
// and input channels, the screen request, frames of a received track on the page's stream, re-attach
// (only to a view of the same session).

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <functional>
#include <map>
#include <mutex>

#include "app/src/link/media/screen/records.hpp"
#include "app/src/link/media/view/frame_channel.hpp"
#include "app/src/link/media/view/video_receive.hpp"
#include "app/src/link/media/view/registry.hpp"
#include "app/src/link/media/view/start.hpp"
#include "app/src/link/media/view/stop.hpp"
#include "app/src/link/media/view_h264/access_unit.hpp"
#include "core/src/link/session/channel_open.hpp"
#include "core/src/link/session/registry.hpp"
#include "tests/support/app_harness.hpp"
#include "tests/support/core_task.hpp"
#include "tests/support/frames_page.hpp"

namespace view_start_test {

using namespace velorn::app::link::media::view;
namespace session_ns = velorn::core::link::session;
namespace chan = velorn::core::link::chan;
using velorn::test::AppHarness;
using velorn::test::open_frames;
using velorn::test::core_task::eventually;
using Bytes = std::vector<std::uint8_t>;
using nlohmann::json;

class Sink final : public session_ns::ChannelSink {
  public:
    std::mutex mutex;
    std::vector<std::tuple<std::uint8_t, std::uint8_t, Bytes>> sent;
    chan::ChanResult<void> send(std::uint8_t channel, std::uint8_t codec, std::span<const std::uint8_t> body) override {
        std::lock_guard lock(mutex);
        sent.emplace_back(channel, codec, Bytes(body.begin(), body.end()));
        return {};
    }
    std::size_t buffered(std::uint8_t) const override { return 0; }
};

class Link final : public session_ns::LinkHandle {
  public:
    std::shared_ptr<Sink> sink = std::make_shared<Sink>();
    std::mutex mutex;
    std::map<std::uint8_t, std::uint8_t> kinds;  // channel -> kind
    std::vector<std::unique_ptr<session_ns::ChanHandler>> handlers;
    std::uint8_t next = 1;
    std::vector<std::uint8_t> closed;
    // Runs once as a channel of that kind is asked for, before the peer's answer opens it.
    std::map<std::uint8_t, std::function<void()>> while_opening;
    // How the peer answers an open of that kind, as a session does: the opened handler hears the close
    // first, then `after_close` runs, then the open ends with the error (none: it was accepted).
    struct Answer {
        session_ns::CloseCause close;
        std::optional<chan::ChanError> error;
        std::function<void()> after_close;
    };
    std::map<std::uint8_t, Answer> answers;
    session_ns::PeerRecord peer_record{"peer", "linux", "", 800};

    const session_ns::PeerRecord& peer() const override { return peer_record; }
    session_ns::SessionState state() const override { return session_ns::SessionState::Ready; }
    velorn::core::link::noise_tcp::PathCode path() const override { return velorn::core::link::noise_tcp::PathCode::Host; }
    void close_channel(std::uint8_t channel, std::uint8_t) override {
        std::lock_guard lock(mutex);
        closed.push_back(channel);
    }
    chan::ChanResult<void> send_records(std::vector<session_ns::LinkRecord>) override { return {}; }
    std::shared_ptr<velorn::core::link::media_tx::MediaSender> media_sender() const override { return m_sender; }
    boost::asio::awaitable<chan::ChanResult<session_ns::OpenedChannel>> open_channel(
        std::uint8_t kind, std::string, std::unique_ptr<session_ns::ChanHandler> handler) override {
        std::function<void()> hook;
        {
            std::lock_guard lock(mutex);
            if (auto it = while_opening.find(kind); it != while_opening.end()) hook = std::exchange(it->second, nullptr);
        }
        if (hook) hook();
        std::optional<Answer> answer;
        session_ns::ChanContext ctx;
        {
            std::lock_guard lock(mutex);
            if (auto it = answers.find(kind); it != answers.end()) answer = std::move(it->second), answers.erase(it);
            ctx.channel = next++;
            ctx.sink = sink;
            handler->on_open(ctx);
            kinds[ctx.channel] = kind;
        }
        if (answer) {
            handler->on_close(answer->close);
            if (answer->after_close) answer->after_close();
            if (answer->error) co_return std::unexpected(*answer->error);
        }
        std::lock_guard lock(mutex);
        handlers.push_back(std::move(handler));
        co_return session_ns::OpenedChannel{ctx.channel, sink};
    }
    bool has_kind(std::uint8_t kind) {
        std::lock_guard lock(mutex);
        return std::ranges::any_of(kinds, [kind](const auto& kv) { return kv.second == kind; });
    }

  private:
    std::shared_ptr<velorn::core::link::media_tx::MediaSender> m_sender =
        std::make_shared<velorn::core::link::media_tx::MediaSender>();
};

TEST(ViewStart, StartsAViewAndFramesReachTheWindowsStream) {
    AppHarness h;
    auto link = std::make_shared<Link>();
    session_ns::session_registry()->insert_live(800, link);

    // Another window's channel is refused, and so are too many monitors.
    open_frames("scene-1", "framesofthescene0001");
    EXPECT_EQ(h.call("link_view_start", R"({"deviceId":800,"monitors":["A"],"frames":"framesofthescene0001"})").json,
              "\"bad_frames\"");
    json seventeen = json::array();
    for (int i = 0; i < 17; ++i) seventeen.push_back("m" + std::to_string(i));
    EXPECT_EQ(h.call("link_view_start", json{{"deviceId", 800}, {"monitors", seventeen}, {"frames", "x"}}.dump()).json,
              "\"bad_monitors\"");

    auto page = open_frames("main", "framesofthemain00001");
    auto started = h.call("link_view_start", R"({"deviceId":800,"monitors":["A"],"frames":"framesofthemain00001"})");
    ASSERT_EQ(started.json, "null");
    auto session = view_registry_get(800);
    ASSERT_TRUE(session);
    EXPECT_TRUE(link->has_kind(5));
    ASSERT_TRUE(eventually([&] { return link->has_kind(8) && link->has_kind(1); }));
    {
        std::lock_guard lock(link->sink->mutex);
        const auto& [channel, codec, body] = link->sink->sent.at(0);
        EXPECT_EQ(codec, 1);
        auto records = velorn::core::link::frame::link_record_read(body);
        ASSERT_TRUE(records);
        EXPECT_EQ(records->at(0).payload,
                  velorn::app::link::media::screen::screen_open_record({{"A"}, 0, 0, 60, 0x11}).payload);
    }

    // A track of monitor A: its first access unit reaches the page as a length-prefixed key frame.
    std::ifstream in(std::filesystem::path(VELORN_SOURCE_DIR) / "tests/link/view/data/high_100x60.h264", std::ios::binary);
    const Bytes stream((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Bytes first;
    for (auto nal : velorn::app::link::media::view_h264::h264_split_annexb(stream)) {
        first.insert(first.end(), {0, 0, 0, 1});
        first.insert(first.end(), nal.begin(), nal.end());
        if ((nal[0] & 0x1F) == 5) break;
    }
    auto receiver = view_on_remote_track(session, "video:A", [] {});
    VideoFrame f;
    f.data = first;
    ASSERT_TRUE(receiver->on_frame(f));
    {
        std::lock_guard lock(*page->mutex);
        ASSERT_GE(page->bytes->size(), 4u);
        const auto& b = *page->bytes;
        const std::uint32_t len = std::uint8_t(b[0]) | std::uint8_t(b[1]) << 8 | std::uint8_t(b[2]) << 16 | std::uint32_t(std::uint8_t(b[3])) << 24;
        EXPECT_EQ(b.size(), 4u + len);
        EXPECT_EQ(b[4], 1);
        EXPECT_EQ(b[5], 3);
    }

    // A second start re-attaches to a new channel of the window; the view stays the same.
    auto again = open_frames("main", "framesofthemain00002");
    ASSERT_EQ(h.call("link_view_start", R"({"deviceId":800,"monitors":[],"frames":"framesofthemain00002"})").json, "null");
    EXPECT_EQ(view_registry_get(800), session);
    EXPECT_EQ(h.call("link_view_stop", R"({"deviceId":800})").json, "null");
    EXPECT_FALSE(view_is_active(800));
    session_ns::session_registry()->remove_live(800, link.get());
}

// The view stops while the peer is still answering its screen or its cursor channel (its user
// deciding, say): a channel that opens after the stop is closed, and every channel the stopped view
// had opened is closed.
TEST(ViewStart, AChannelThatOpensAfterTheStopIsClosed) {
    for (const std::uint8_t kind : {5, 8}) {
        auto link = std::make_shared<Link>();
        link->peer_record.device_id = 801;
        link->while_opening[kind] = [] {
            if (auto s = view_registry_get(801)) view_stop(*s, std::nullopt);
        };
        auto ran = velorn::test::core_task::run(
            view_session_run(link, {"A"}, std::filesystem::temp_directory_path(), [](Bytes) {}, {}));
        EXPECT_TRUE(ran) << int(kind);
        EXPECT_TRUE(eventually([&] {
            std::lock_guard lock(link->mutex);
            const bool opened = std::ranges::any_of(link->kinds, [&](const auto& kv) { return kv.second == kind; });
            return opened && std::ranges::all_of(link->kinds, [&](const auto& kv) {
                       return std::ranges::find(link->closed, kv.first) != link->closed.end();
                   });
        })) << int(kind);
        EXPECT_FALSE(view_is_active(801));
    }
}

// The peer refuses the view's cursor or input channel busy (a restarted view's, before the older one's
// close reached it) or for its id (it could not make that id's stream; the next open takes another):
// the view asks again and holds the channel once it is let in. Any other refusal of the cursor channel
// is final.
TEST(ViewStart, ACursorOrInputChannelRefusedBusyOrForItsIdIsAskedForAgain) {
    struct Case {
        std::uint8_t kind;
        std::uint8_t code;
        bool opens;
    };
    const Case cases[] = {{8, session_ns::k_refuse_busy, true}, {8, session_ns::k_refuse_id, true}, {8, 10, false},
                          {1, session_ns::k_refuse_busy, true}, {1, session_ns::k_refuse_id, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "kind " << int(c.kind) << " code " << int(c.code));
        auto link = std::make_shared<Link>();
        link->peer_record.device_id = 803;
        link->answers[c.kind] =
            Link::Answer{session_ns::CloseCause::peer(c.code), chan::ChanError::rejected(c.code), nullptr};
        auto cursor_events = std::make_shared<std::atomic<int>>(0);
        EventSink events = [cursor_events](std::string_view, const nlohmann::ordered_json& payload) {
            if (payload.value("kind", "") == "cursor") ++*cursor_events;
        };
        auto ran = velorn::test::core_task::run(
            view_session_run(link, {"A"}, std::filesystem::temp_directory_path(), [](Bytes) {}, events));
        ASSERT_TRUE(ran);
        const auto opens = [&] {
            std::lock_guard lock(link->mutex);
            return std::ranges::count_if(link->kinds, [&](const auto& kv) { return kv.second == c.kind; });
        };
        const auto held = [&] {
            std::lock_guard lock(link->mutex);
            return std::ranges::any_of(link->handlers, [&](const auto& h) { return h->kind() == c.kind; });
        };
        if (c.opens) {
            EXPECT_TRUE(eventually([&] { return held(); }));
            EXPECT_EQ(opens(), 2);
        } else {
            // The refused channel's close, then the view's word that it has no pointer: its last.
            ASSERT_TRUE(eventually([&] { return cursor_events->load() == 2; }));
            EXPECT_EQ(opens(), 1);
            EXPECT_FALSE(held());
        }
        if (auto s = view_registry_get(803)) view_stop(*s, std::nullopt);
        EXPECT_FALSE(view_is_active(803));
    }
}

// A start on the device's newer session while a view runs on its older one (going away): the view
// starts again on the newer session, and the older one's channels are closed there.
TEST(ViewStart, AStartOnANewerSessionOfTheDeviceLeavesTheOlderSessionsView) {
    auto older = std::make_shared<Link>();
    auto newer = std::make_shared<Link>();
    older->peer_record.device_id = newer->peer_record.device_id = 802;
    const auto folder = std::filesystem::temp_directory_path();
    ASSERT_TRUE(velorn::test::core_task::run(view_session_run(older, {"A"}, folder, [](Bytes) {}, {})));
    auto first = view_registry_get(802);
    ASSERT_TRUE(first);
    ASSERT_TRUE(eventually([&] { return older->has_kind(8) && older->has_kind(1); }));

    ASSERT_TRUE(velorn::test::core_task::run(view_session_run(newer, {"A"}, folder, [](Bytes) {}, {})));
    auto second = view_registry_get(802);
    ASSERT_TRUE(second);
    EXPECT_NE(second, first);
    EXPECT_TRUE(second->link() == newer) << "the view runs on another session";
    EXPECT_TRUE(newer->has_kind(5)) << "no screen channel on the session the view was started on";
    EXPECT_TRUE(eventually([&] {
        std::lock_guard lock(older->mutex);
        return std::ranges::all_of(older->kinds, [&](const auto& kv) {
            return std::ranges::find(older->closed, kv.first) != older->closed.end();
        });
    }));
    view_stop(*second, std::nullopt);
    EXPECT_FALSE(view_is_active(802));
}

// The peer answers the screen channel's open with a close (its refusal, or a close right after its
// yes): the view stops once, with the reason the start answers, whichever of the two the link told
// first.
TEST(ViewStart, AClosedScreenOpenStopsTheViewWithTheReasonTheStartAnswers) {
    using Cause = session_ns::CloseCause;
    const struct {
        const char* name;
        Cause close;
        std::optional<chan::ChanError> error;
        const char* reason;
    } cases[] = {
        // A refusal the peer explained (its failure report): the open fails with the peer's Cap while
        // its handler hears a transport close.
        {"a refusal with the peer's reason", Cause::transport(), chan::ChanError::cap("x11_no_monitors"),
         "peer_screen_unsupported"},
        {"a refusal by code", Cause::peer(5), chan::ChanError::rejected(5), "busy"},
        {"accepted, then closed by the peer", Cause::peer(10), std::nullopt, "not_granted"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto link = std::make_shared<Link>();
        link->peer_record.device_id = 803;
        // Whatever the close set going, it has its say before the open's answer comes back.
        link->answers[5] = Link::Answer{c.close, c.error, [] {
            (void)eventually([] {
                auto s = view_registry_get(803);
                if (!s) return true;
                std::lock_guard lock(s->mutex);
                return s->state.screen_closed_opening.has_value();
            });
        }};
        auto events = std::make_shared<std::vector<json>>();
        auto events_mutex = std::make_shared<std::mutex>();
        EventSink sink = [events, events_mutex](std::string_view name, const nlohmann::ordered_json& payload) {
            if (name != "link:view" || payload.value("kind", "") != "stopped") return;
            std::lock_guard lock(*events_mutex);
            events->push_back(json::parse(payload.dump()));
        };
        auto ran = velorn::test::core_task::run(
            view_session_run(link, {"A"}, std::filesystem::temp_directory_path(), [](Bytes) {}, sink));
        ASSERT_FALSE(ran);
        EXPECT_EQ(ran.error().text(), c.reason);
        EXPECT_FALSE(view_is_active(803));
        std::lock_guard lock(*events_mutex);
        EXPECT_EQ(*events, (std::vector<json>{json{{"kind", "stopped"}, {"deviceId", 803}, {"reason", c.reason}}}));
    }
}

TEST(ViewStart, OpenErrorTexts) {
    EXPECT_EQ(view_open_error_text(chan::ChanError::closed()), "peer_offline");
    EXPECT_EQ(view_open_error_text(chan::ChanError::timeout()), "consent_timeout");
    EXPECT_EQ(view_open_error_text(chan::ChanError::rejected(4)), "peer_screen_unsupported");
    EXPECT_EQ(view_open_error_text(chan::ChanError::rejected(99)), "error");
    EXPECT_EQ(view_open_error_text(chan::ChanError::text("busy")), "busy");
    EXPECT_EQ(view_open_error_text(chan::ChanError::proto("x")), "error");
    // The screen service's refusals carry their reason: the page shows the ones it knows, and those of
    // a peer that cannot share its screen as that.
    const std::pair<const char*, const char*> refusals[] = {
        {"transport_too_weak", "transport_too_weak"}, {"busy", "busy"}, {"not_granted", "not_granted"},
        {"consent_denied", "consent_denied"}, {"peer_screen_unsupported", "peer_screen_unsupported"},
        {"x11_no_monitors", "peer_screen_unsupported"}, {"wayland_no_screen_capture", "peer_screen_unsupported"},
        {"no_display", "peer_screen_unsupported"}, {"x11_no_randr", "peer_screen_unsupported"},
        {"screen_capture_failed", "error"}, {"x11_no_monitor", "error"}, {"", "error"}};
    for (const auto& [reason, text] : refusals)
        EXPECT_EQ(view_open_error_text(chan::ChanError::cap(reason)), text) << reason;
}

}  // namespace view_start_test
