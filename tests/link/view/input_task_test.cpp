// The view's input channel on a link: hello, status, and reopening after the peer closes it.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <mutex>

#include "app/src/link/media/view/input_handover.hpp"
#include "app/src/link/media/view/input_task.hpp"
#include "app/src/link/media/view/input.hpp"
#include "app/src/link/media/view/stop.hpp"
#include "tests/support/core_task.hpp"

namespace input_task_test {

using namespace velorn::app::link::media::view;
namespace session_ns = velorn::core::link::session;
namespace chan = velorn::core::link::chan;
using velorn::test::core_task::eventually;

class Sink final : public session_ns::ChannelSink {
  public:
    std::mutex mutex;
    std::vector<std::tuple<std::uint8_t, std::uint8_t, std::vector<std::uint8_t>>> sent;
    // Runs once, as the first hello goes out.
    std::function<void()> on_hello;
    chan::ChanResult<void> send(std::uint8_t channel, std::uint8_t codec, std::span<const std::uint8_t> body) override {
        std::function<void()> hook;
        {
            std::lock_guard lock(mutex);
            sent.emplace_back(channel, codec, std::vector<std::uint8_t>(body.begin(), body.end()));
            if (codec == 2) hook = std::exchange(on_hello, nullptr);
        }
        if (hook) hook();
        return {};
    }
    std::size_t buffered(std::uint8_t) const override { return 0; }
};

// A link whose channel opens succeed, apart from the refusals queued for them.
class OpeningLink final : public session_ns::LinkHandle {
  public:
    std::shared_ptr<Sink> sink = std::make_shared<Sink>();
    std::mutex mutex;
    std::vector<std::string> refusals;
    std::vector<std::unique_ptr<session_ns::ChanHandler>> handlers;
    std::vector<std::uint8_t> closed;
    std::uint8_t next_id = 1;
    // Opens whose channel the peer closes before the open has returned to its caller.
    int closed_at_open = 0;

    const session_ns::PeerRecord& peer() const override { return m_peer; }
    session_ns::SessionState state() const override { return session_ns::SessionState::Ready; }
    velorn::core::link::noise_tcp::PathCode path() const override { return velorn::core::link::noise_tcp::PathCode::Host; }
    void close_channel(std::uint8_t channel, std::uint8_t) override {
        std::lock_guard lock(mutex);
        closed.push_back(channel);
    }
    chan::ChanResult<void> send_records(std::vector<session_ns::LinkRecord>) override { return {}; }
    std::shared_ptr<velorn::core::link::media_tx::MediaSender> media_sender() const override { return nullptr; }
    boost::asio::awaitable<chan::ChanResult<session_ns::OpenedChannel>> open_channel(
        std::uint8_t kind, std::string, std::unique_ptr<session_ns::ChanHandler> handler) override {
        std::lock_guard lock(mutex);
        EXPECT_EQ(kind, 1);
        if (!refusals.empty()) {
            auto text = refusals.front();
            refusals.erase(refusals.begin());
            co_return chan::chan_fail(chan::ChanError::text(text));
        }
        session_ns::ChanContext ctx;
        ctx.channel = next_id++;
        handler->on_open(ctx);
        if (closed_at_open > 0) {
            --closed_at_open;
            handler->on_close(session_ns::CloseCause::peer(9));
        }
        handlers.push_back(std::move(handler));
        co_return session_ns::OpenedChannel{ctx.channel, sink};
    }
    session_ns::ChanHandler* handler(std::size_t i) {
        std::lock_guard lock(mutex);
        return i < handlers.size() ? handlers[i].get() : nullptr;
    }

  private:
    session_ns::PeerRecord m_peer{"peer", "linux", "", 600};
};

std::optional<std::uint8_t> open_channel_id(ViewSession& s) {
    std::lock_guard lock(s.mutex);
    if (!s.state.input_channel) return std::nullopt;
    return s.state.input_channel->channel;
}

TEST(ViewInputTask, OpensGreetsAndReopensAfterThePeerCloses) {
    auto link = std::make_shared<OpeningLink>();
    // Shared with the sink: the view's tasks may still emit while the test unwinds.
    auto shared_mutex = std::make_shared<std::mutex>();
    auto shared_events = std::make_shared<std::vector<nlohmann::ordered_json>>();
    std::mutex& events_mutex = *shared_mutex;
    std::vector<nlohmann::ordered_json>& events = *shared_events;
    ViewSession::Options o;
    o.device = 600;
    o.link = link;
    o.events = [shared_mutex, shared_events](std::string_view, const nlohmann::ordered_json& p) {
        std::lock_guard lock(*shared_mutex);
        shared_events->push_back(p);
    };
    auto session = std::make_shared<ViewSession>(std::move(o));
    view_input_start(session);
    ASSERT_TRUE(eventually([&] { return open_channel_id(*session) == 1; }));
    {
        std::lock_guard lock(link->sink->mutex);
        ASSERT_FALSE(link->sink->sent.empty());
        const auto& [channel, codec, body] = link->sink->sent[0];
        EXPECT_EQ(channel, 1);
        EXPECT_EQ(codec, 2);
        EXPECT_EQ(body, (std::vector<std::uint8_t>{1, 0, 0x0C, 1, 0}));
    }

    // The peer closes the channel; the first reopen is refused, the next one opens.
    link->refusals = {"busy_elsewhere"};
    link->handler(0)->on_close(session_ns::CloseCause::peer(7));
    auto opened_events = [&] {
        std::lock_guard lock(events_mutex);
        return std::ranges::count_if(events, [](const auto& e) { return e["kind"] == "input" && e["ok"] == true; });
    };
    ASSERT_TRUE(eventually([&] { return open_channel_id(*session) == 2 && opened_events() == 2; }, std::chrono::seconds(30)));
    {
        std::lock_guard lock(events_mutex);
        auto find = [&](bool ok, const char* reason) {
            return std::ranges::any_of(events, [&](const auto& e) {
                return e["kind"] == "input" && e["ok"] == ok && (!reason || (e.contains("reason") && e["reason"] == reason));
            });
        };
        EXPECT_TRUE(find(false, "transport_too_weak"));
        EXPECT_TRUE(find(false, "busy_elsewhere"));
    }
    std::vector<InputEv> ev = {ev::Enter{}, ev::Key{4, true, false}};
    EXPECT_TRUE(view_forward_input(*session, ev)) << "input flows on the reopened channel";

    view_stop(*session, std::nullopt);
    std::lock_guard lock(link->mutex);
    EXPECT_EQ(link->closed, std::vector<std::uint8_t>{2});
}

// The peer closes the channel at once, before the open has come back to the view: the view does not
// keep the closed channel, and opens another.
TEST(ViewInputTask, AChannelClosedBeforeItsOpenReturnedIsOpenedAgain) {
    auto link = std::make_shared<OpeningLink>();
    link->closed_at_open = 1;
    ViewSession::Options o;
    o.device = 601;
    o.link = link;
    auto session = std::make_shared<ViewSession>(std::move(o));
    view_input_start(session);
    ASSERT_TRUE(eventually([&] { return open_channel_id(*session) == 2; }, std::chrono::seconds(30)));
    std::vector<InputEv> ev = {ev::Enter{}, ev::Key{4, true, false}};
    EXPECT_TRUE(view_forward_input(*session, ev));
    view_stop(*session, std::nullopt);
}

// The view stops, or hands its input to the local capture, while the opened channel's hello goes
// out: the channel is closed and never carries input.
TEST(ViewInputTask, AChannelThatOpensAfterTheInputEndedIsClosed) {
    const struct {
        const char* what;
        void (*end)(ViewSession&);
    } cases[] = {
        {"stop", [](ViewSession& s) { view_stop(s, std::nullopt); }},
        {"input off", [](ViewSession& s) { view_input_off(s); }},
    };
    for (const auto& c : cases) {
        auto link = std::make_shared<OpeningLink>();
        ViewSession::Options o;
        o.device = 602;
        o.link = link;
        auto session = std::make_shared<ViewSession>(std::move(o));
        std::atomic<bool> ended{false};
        link->sink->on_hello = [&, raw = session.get()] {
            c.end(*raw);
            ended = true;
        };
        view_input_start(session);
        ASSERT_TRUE(eventually([&] {
            std::lock_guard lock(link->mutex);
            return ended.load() && link->closed == std::vector<std::uint8_t>{1};
        }, std::chrono::seconds(30))) << c.what;
        EXPECT_EQ(open_channel_id(*session), std::nullopt) << c.what;
        std::vector<InputEv> ev = {ev::Enter{}, ev::Key{4, true, false}};
        const auto sent = view_forward_input(*session, ev);
        ASSERT_FALSE(sent) << c.what;
        EXPECT_EQ(sent.error().text(), "input_unavailable") << c.what;
        view_stop(*session, std::nullopt);
    }
}

TEST(ViewInputTask, ReasonTexts) {
    EXPECT_EQ(view_fail_reason(7), "transport_too_weak");
    EXPECT_EQ(view_fail_reason(1), "consent_denied");
    EXPECT_EQ(view_fail_reason(11), "key_changed");
    EXPECT_EQ(view_fail_reason(0), "error");
    EXPECT_EQ(view_fail_reason(12), "error");
}

}  // namespace input_task_test
