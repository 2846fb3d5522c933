// The keyboard-and-mouse input over link channels: frames sent and received through the transport,
// a hostile peer's frames, the close, and the services that answer a peer opening the channels.

#include <gtest/gtest.h>

#include "app/src/link/chan/input/input_link.hpp"
#include "core/src/link/caps_registry/cap.hpp"
#include "core/src/link/frame/link_record.hpp"
#include "core/src/link/session/failure_report.hpp"
#include "core/src/link/session/link_context.hpp"
#include "tests/support/channel_pair.hpp"
#include "tests/support/core_task.hpp"

namespace input_channel_test {
namespace {

namespace input = velorn::app::link::chan::input;
namespace session = velorn::core::link::session;
using velorn::test::ChannelPair;
using velorn::test::RecordingEnd;
using velorn::test::core_task::run;
using Bytes = std::vector<std::uint8_t>;

std::shared_ptr<session::ChanHandler> shared(std::unique_ptr<session::ChanHandler> h) { return h; }

std::string send_text(input::InputTransport& t, const Bytes& frame) {
    auto sent = run(t.send(frame));
    return sent ? std::string("ok") : sent.error().to_text();
}

TEST(InputChannel, FramesBothWaysAndAHostilePeersFrames) {
    auto transport = input::input_chan_open(9101, 0);
    auto peer = std::make_shared<RecordingEnd>(1);
    ChannelPair pair(shared(input::input_outgoing_handler(transport->state)), peer);
    pair.open();

    // Sending: the kind byte selects the channel, the codec goes with the payload.
    const struct {
        Bytes frame;
        const char* answer;
    } sends[] = {
        {{1, 0, 'k', 'e'}, "ok"},
        {{1, 2}, "ok"},                  // an empty payload is a frame
        {{2, 0, 'c'}, "ok"},             // no clip channel: goes out on the input channel
        {{1}, "proto:short_frame"},
        {{}, "proto:short_frame"},
        {{1, 3, 'x'}, "proto:codec"},
        {{1, 255}, "proto:codec"},
    };
    for (const auto& s : sends) EXPECT_EQ(send_text(*transport, s.frame), s.answer) << s.frame.size();
    ASSERT_TRUE(peer->wait([](const auto& m) { return m.size() >= 3; }));
    EXPECT_EQ(peer->messages(), (std::vector<Bytes>{{'k', 'e'}, {}, {'c'}}));

    // Receiving: codec 0 and 2 are queued as frames, codec 1 is not; a codec above 2 is refused.
    peer->send(Bytes{'a'}, 0);
    peer->send(Bytes{'r'}, 1);
    peer->send(Bytes{'z'}, 7);
    peer->send(Bytes{'b'}, 2);
    EXPECT_EQ(run(transport->recv()), (std::optional<Bytes>{{1, 0, 'a'}}));
    EXPECT_EQ(run(transport->recv()), (std::optional<Bytes>{{1, 2, 'b'}}));
    EXPECT_EQ(pair.handler_errors(), std::vector<std::string>{"proto:codec"});

    // The close keeps its first reason; frames queued before it are still read, then none.
    peer->send(Bytes{'l'}, 0);
    ASSERT_TRUE(velorn::test::core_task::eventually([&] { return !transport->state->closed(); }));
    EXPECT_FALSE(input::input_chan_close_reason(*transport->state));
    EXPECT_EQ(run(transport->recv()), (std::optional<Bytes>{{1, 0, 'l'}}));
    pair.close();
    EXPECT_TRUE(input::input_chan_close_reason(*transport->state));
    transport->state->close_receiving(session::CloseCause::peer(9));
    EXPECT_EQ(input::input_chan_close_reason(*transport->state)->kind, session::CloseCause::Kind::Local);
    EXPECT_EQ(run(transport->recv()), std::nullopt);
    EXPECT_EQ(send_text(*transport, {1, 0, 'x'}), "ok") << "nothing open: dropped";
}

TEST(InputChannel, CloseCallsTheCloserOnceInputFirstAndKeepsANewerState) {
    auto first = input::input_chan_open(9102, 5);
    first->state->fill(1, input::ChanSlot{nullptr, 4});
    first->state->fill(2, input::ChanSlot{nullptr, 6});
    std::vector<std::pair<std::uint8_t, std::uint8_t>> closed;
    input::input_chan_set_closer(*first->state, [&](std::uint8_t ch, std::uint8_t code) { closed.emplace_back(ch, code); });
    auto second = input::input_chan_open(9102, 5);
    EXPECT_EQ(input::input_chan_lookup(9102), second->state);
    input::input_chan_close(first->state, 3);
    input::input_chan_close(first->state, 3);
    EXPECT_EQ(closed, (std::vector<std::pair<std::uint8_t, std::uint8_t>>{{4, 3}, {6, 3}}));
    EXPECT_EQ(input::input_chan_lookup(9102), second->state) << "the newer state stays registered";
    EXPECT_EQ(second->path(), 5) << "no session: the path given at open";
    input::input_chan_close(second->state, 0);
    EXPECT_FALSE(input::input_chan_lookup(9102));
}

class Acceptor final : public input::InputAcceptor {
  public:
    std::optional<velorn::core::link::caps_registry::Cap> decide(const session::PeerRecord& peer,
                                                                 const session::PeerKey& key) override {
        keys.push_back(key);
        if (peer.device_id == 66) return session::cap_unsupported("kvm_denied");
        return std::nullopt;
    }
    void start(const session::ChanContext&, std::shared_ptr<input::InputTransport> t) override {
        ++starts;
        transport = std::move(t);
    }
    void abandoned(std::int64_t device) override { given_up.push_back(device); }
    int starts = 0;
    std::shared_ptr<input::InputTransport> transport;
    std::vector<std::int64_t> given_up;
    std::vector<session::PeerKey> keys;  // what each decision was given
};

TEST(InputChannel, ServicesRefuseWhileTheControllerIsOff) {
    auto input_service = input::input_channel_service();
    auto clip_service = input::clip_channel_service();
    const session::PeerRecord peer{"desk", "linux", "", 9103};
    const auto off = session::cap_unsupported("kvm_off");
    // The input acceptor waits for the controller: the session asks it off the runtime's workers.
    EXPECT_EQ(input_service->accept_runs(), session::AcceptRuns::Blocking);
    EXPECT_EQ(clip_service->accept_runs(), session::AcceptRuns::Inline);

    const session::PeerKey key{7, 7, 7};
    auto refused = input_service->accept_keyed(peer, key, "");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), off);
    auto clip_refused = clip_service->accept(peer, "");
    ASSERT_FALSE(clip_refused);
    EXPECT_EQ(clip_refused.error(), off);
    // A device that has a state gets its clip channel even while the controller is off.
    auto state = input::input_chan_open(9103, 0);
    EXPECT_TRUE(clip_service->accept(peer, ""));
    input::input_chan_close(state->state, 0);

    auto acceptor = std::make_shared<Acceptor>();
    input::input_set_acceptor(acceptor);
    auto denied = input_service->accept_keyed(session::PeerRecord{"x", "linux", "", 66}, key, "");
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error(), session::cap_unsupported("kvm_denied"));
    // Without the key the peer proved nothing is asked or accepted.
    auto keyless = input_service->accept(peer, "");
    ASSERT_FALSE(keyless);
    EXPECT_EQ(keyless.error(), session::cap_unsupported("not_granted"));
    auto accepted = input_service->accept_keyed(peer, key, "");
    ASSERT_TRUE(accepted);
    EXPECT_EQ(acceptor->keys, (std::vector<session::PeerKey>{key, key}));
    auto far = std::make_shared<RecordingEnd>(1);
    ChannelPair pair(far, std::shared_ptr<session::ChanHandler>(std::move(*accepted)));
    pair.open();
    EXPECT_EQ(acceptor->starts, 1);
    ASSERT_TRUE(acceptor->transport);
    EXPECT_EQ(input::input_chan_lookup(9103), acceptor->transport->state);
    far->send(Bytes{'q'}, 0);
    EXPECT_EQ(run(acceptor->transport->recv()), (std::optional<Bytes>{{1, 0, 'q'}}));
    pair.close();
    input::input_set_acceptor(nullptr);
}

// A channel accepted for a device that never opens (the peer gave it up while the accept ran, its
// line did not open, the runtime stopped) tells the acceptor once, so that what the accept started
// for it (the emergency watch) does not run on; one that opened does not.
TEST(InputChannel, AnAcceptedChannelThatNeverOpensIsGivenBackToTheAcceptor) {
    auto service = input::input_channel_service();
    auto acceptor = std::make_shared<Acceptor>();
    input::input_set_acceptor(acceptor);
    const session::PeerRecord peer{"desk", "linux", "", 9104};
    enum class End { dropped, closed, opened };
    for (const End end : {End::dropped, End::closed, End::opened}) {
        acceptor->given_up.clear();
        auto accepted = service->accept_keyed(peer, session::PeerKey{}, "");
        ASSERT_TRUE(accepted);
        std::shared_ptr<session::ChanHandler> handler(std::move(*accepted));
        if (end == End::closed) {
            handler->on_close(session::CloseCause::local());
            handler->on_close(session::CloseCause::local());
        } else if (end == End::opened) {
            auto far = std::make_shared<RecordingEnd>(1);
            ChannelPair pair(far, handler);
            pair.open();
            pair.close();
        }
        handler.reset();
        EXPECT_EQ(acceptor->given_up, end == End::opened ? std::vector<std::int64_t>{}
                                                          : std::vector<std::int64_t>{9104})
            << static_cast<int>(end);
        if (auto state = input::input_chan_lookup(9104)) input::input_chan_close(state, 0);
    }
    input::input_set_acceptor(nullptr);
}

TEST(ClipChannel, PlainFramesQueueAndBadRecordsCloseOnlyTheChannel) {
    auto transport = input::input_chan_open(9104, 0);
    auto peer = std::make_shared<RecordingEnd>(2);
    ChannelPair pair(shared(input::clip_handler(9104)), peer);
    pair.peer_seen_by_a = session::PeerRecord{"desk", "linux", "", 9104};
    pair.open();
    ASSERT_TRUE(transport->state->slot(2));
    EXPECT_EQ(send_text(*transport, {2, 0, 'c'}), "ok");
    ASSERT_TRUE(peer->wait([](const auto& m) { return m.size() == 1; }));
    peer->send(Bytes{'p'}, 0);
    EXPECT_EQ(run(transport->recv()), (std::optional<Bytes>{{2, 0, 'p'}}));
    peer->send(Bytes{0xff, 0xff, 0xff}, 1);  // not a record list
    ASSERT_TRUE(velorn::test::core_task::eventually([&] { return !pair.handler_errors().empty(); }));
    EXPECT_TRUE(pair.handler_errors()[0].starts_with("proto:")) << pair.handler_errors()[0];
    pair.close();
    EXPECT_FALSE(transport->state->slot(2));
    input::input_chan_close(transport->state, 0);
}

}  // namespace
}  // namespace input_channel_test
