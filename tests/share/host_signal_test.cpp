// A viewer made of the WebRTC adapter offers to a share on loopback: an admitted viewer is answered,
// its candidates and the sharer's meet, and the channels it opens reach the share; offers without a
// user, refused by the sharing user (or allowed only once the share stopped or the viewer was dropped),
// past the limit or with a broken description get no answer, and "ice" and "bye" count only with the
// viewer's session.

#include "core/src/share/live/host_signal.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/link/rtc/rtc_peers.hpp"

namespace velorn::core::share {
namespace host_signal_test {

namespace tr = velorn::test::rtc;
namespace lr = velorn::core::link::rtc;
using nlohmann::json;

struct Emitted {
    std::string code;
    std::string to;
    json payload;
};

// Work held back until `start`: messages of a side that may not be delivered yet.
class Gate {
  public:
    void post(std::function<void()> work) {
        {
            std::lock_guard lock(m_mutex);
            if (!m_open) {
                m_queued.push_back(std::move(work));
                return;
            }
        }
        work();
    }
    void start() {
        std::vector<std::function<void()>> queued;
        {
            std::lock_guard lock(m_mutex);
            m_open = true;
            queued.swap(m_queued);
        }
        for (auto& w : queued) w();
    }

  private:
    std::mutex m_mutex;
    bool m_open = false;
    std::vector<std::function<void()>> m_queued;
};

// The sharing side's hooks, recording what they are given.
struct Sharer {
    std::shared_ptr<HostSignalDeps> deps = std::make_shared<HostSignalDeps>();
    std::shared_ptr<tr::Received<Emitted>> emitted = std::make_shared<tr::Received<Emitted>>();
    std::shared_ptr<tr::Received<std::string>> asked = std::make_shared<tr::Received<std::string>>();
    std::shared_ptr<tr::Received<tr::ChannelProbe>> channels =
        std::make_shared<tr::Received<tr::ChannelProbe>>();
    std::shared_ptr<std::atomic<bool>> admit = std::make_shared<std::atomic<bool>>(true);
    std::shared_ptr<Gate> to_viewer = std::make_shared<Gate>();
    // Set once the viewer exists.
    std::shared_ptr<std::function<void(const json&)>> deliver_ice =
        std::make_shared<std::function<void(const json&)>>();

    explicit Sharer(lr::Engine& engine) {
        deps->engine = &engine;
        deps->emit_signal = [emitted = emitted, gate = to_viewer, deliver = deliver_ice](
                                const std::string& code, const std::string& to,
                                const nlohmann::ordered_json& payload) {
            json plain = json::parse(payload.dump());
            if (plain.value("type", "") == "ice") {
                gate->post([deliver, plain] {
                    if (*deliver) (*deliver)(plain);
                });
            }
            emitted->push({code, to, std::move(plain)});
        };
        deps->ask_admission = [asked = asked, admit = admit](const P2pHost&, const ViewerSlot&,
                                                             const std::string& user) -> boost::asio::awaitable<bool> {
            asked->push(user);
            co_return admit->load();
        };
        deps->channel_handler = [channels = channels](std::shared_ptr<P2pHost>, std::shared_ptr<StopSignal>) {
            return [channels](std::shared_ptr<lr::DataChannel> channel) {
                tr::ChannelProbe probe;
                probe.channel = std::move(channel);
                auto events = probe.recorder();
                channels->push(std::move(probe));
                return events;
            };
        };
    }
};

std::shared_ptr<P2pHost> share_named(std::string code, unsigned max_viewers) {
    ShareSettings settings;
    settings.code = std::move(code);
    settings.kind = "http";
    settings.max_viewers = max_viewers;
    return std::make_shared<P2pHost>(std::move(settings));
}

boost::asio::awaitable<Result<void>> signal_task(std::shared_ptr<HostSignalDeps> deps,
                                                 std::shared_ptr<P2pHost> host, std::string from,
                                                 std::optional<std::string> user, json payload) {
    co_return co_await p2p_host_signal(*deps, std::move(host), std::move(from), std::move(user),
                                       std::move(payload));
}

class ShareHostSignal : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { s_devices = tr::Devices::start(); }
    static void TearDownTestSuite() { s_devices.reset(); }
    static std::unique_ptr<tr::Devices> s_devices;

    static Result<void> signal(Sharer& sharer, std::shared_ptr<P2pHost> host, std::string from,
                               std::optional<std::string> user, json payload) {
        return tr::run(s_devices->rt(), signal_task(sharer.deps, std::move(host), std::move(from),
                                                    std::move(user), std::move(payload)));
    }
    // An offer of a viewer on the second engine, with an announced "http" channel.
    static std::string offer_sdp(tr::TestPeer& viewer) {
        lr::ChannelOptions options;
        options.label = "http";
        options.announced = true;
        viewer.open_channel(options);
        auto offer = tr::run(s_devices->rt(), viewer.pc->create_offer());
        if (!offer) throw std::runtime_error(offer.error().text());
        if (!tr::run(s_devices->rt(), viewer.pc->set_local_description(*offer)))
            throw std::runtime_error("local");
        return offer->sdp;
    }
};
std::unique_ptr<tr::Devices> ShareHostSignal::s_devices;

std::optional<Emitted> answer_to(Sharer& sharer, const std::string& to) {
    return sharer.emitted->take_if(
        [&](const Emitted& e) { return e.to == to && e.payload.value("type", "") == "answer"; });
}

TEST_F(ShareHostSignal, AnAdmittedViewerIsAnsweredConnectsAndItsChannelsReachTheShare) {
    Sharer sharer(*s_devices->a);
    auto host = share_named("room", 2);
    auto rt = s_devices->rt();

    // The viewer: its candidates go to the share once it is answered.
    auto to_share = std::make_shared<Gate>();
    auto viewer_candidates = std::make_shared<tr::Received<lr::IceCandidate>>();
    lr::PeerEvents events;
    auto states = std::make_shared<tr::Received<lr::StateChange>>();
    events.on_state = [states](lr::StateChange c) { states->push(std::move(c)); };
    events.on_candidate = [to_share, deps = sharer.deps, host, rt](std::optional<lr::IceCandidate> c) {
        if (!c) return;
        json ice = {{"type", "ice"},
                    {"session", "s1"},
                    {"candidate", c->candidate},
                    {"sdpMid", c->sdp_mid},
                    {"sdpMLineIndex", c->sdp_mline_index}};
        to_share->post([=] { core::ctx::spawn_on(rt, signal_task(deps, host, "conn-1", "ayse", ice)); });
    };
    auto made = tr::run(rt, s_devices->b->create_peer({}, std::move(events)));
    ASSERT_TRUE(made);
    std::shared_ptr<lr::PeerConnection> viewer = *made;
    *sharer.deliver_ice = [viewer, rt](const json& ice) {
        lr::IceCandidate c{ice.value("sdpMid", ""), ice.value("sdpMLineIndex", 0),
                           ice.value("candidate", "")};
        core::ctx::spawn_on(rt, viewer->add_remote_candidate(std::move(c)));
    };
    tr::ChannelProbe http;
    {
        lr::ChannelOptions options;
        options.label = "http";
        options.announced = true;
        auto channel = tr::run(rt, viewer->open_channel(options, http.recorder()));
        ASSERT_TRUE(channel);
        http.channel = *channel;
    }
    auto offer = tr::run(rt, viewer->create_offer());
    ASSERT_TRUE(offer);
    ASSERT_TRUE(tr::run(rt, viewer->set_local_description(*offer)));

    ASSERT_TRUE(
        signal(sharer, host, "conn-1", "ayse", {{"type", "offer"}, {"session", "s1"}, {"sdp", offer->sdp}}));
    EXPECT_EQ(sharer.asked->take(), std::optional<std::string>("ayse"));
    auto answer = answer_to(sharer, "conn-1");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->code, "room");
    EXPECT_EQ(answer->payload.value("session", ""), "s1");
    to_share->start();
    ASSERT_TRUE(tr::run(
        rt, viewer->set_remote_description({lr::SdpType::Answer, answer->payload.value("sdp", ""), {}})));
    sharer.to_viewer->start();

    ASSERT_TRUE(
        states->take_if([](const lr::StateChange& c) { return c.state == lr::ConnState::Connected; }));
    ASSERT_TRUE(http.wait_open());
    auto shared_end = sharer.channels->take();
    ASSERT_TRUE(shared_end);
    EXPECT_EQ(shared_end->channel->label(), "http");
    ASSERT_TRUE(http.channel->send(tr::pattern(100, 1)));
    EXPECT_EQ(shared_end->messages->take(), std::optional(tr::pattern(100, 1)));
    ASSERT_EQ(host->viewers().size(), 1u);
    EXPECT_EQ(host->viewers()[0].user, "ayse");

    // "bye" with another session does not count; with the viewer's it closes the viewer.
    ASSERT_TRUE(signal(sharer, host, "conn-1", std::nullopt, {{"type", "bye"}, {"session", "other"}}));
    EXPECT_EQ(host->viewers().size(), 1u);
    ASSERT_TRUE(signal(sharer, host, "conn-1", std::nullopt, {{"type", "bye"}, {"session", "s1"}}));
    EXPECT_TRUE(host->viewers().empty());
    EXPECT_TRUE(http.closed->take()) << "the viewer's channel ends with its connection";
    viewer->close("done");
}

TEST_F(ShareHostSignal, OffersThatDoNotCountAreNeverAnswered) {
    Sharer sharer(*s_devices->a);
    auto viewer = tr::TestPeer::create(s_devices->rt(), *s_devices->b, {});
    const std::string sdp = offer_sdp(*viewer);
    auto offer = [&](const std::string& session) {
        return json{{"type", "offer"}, {"session", session}, {"sdp", sdp}};
    };

    // Without a sender or its user name: dropped, nobody asked.
    auto host = share_named("room", 1);
    EXPECT_TRUE(signal(sharer, host, "", "ayse", offer("s0")));
    EXPECT_TRUE(signal(sharer, host, "conn-0", std::nullopt, offer("s0")));
    EXPECT_TRUE(signal(sharer, host, "conn-0", "", offer("s0")));
    EXPECT_EQ(sharer.asked->size(), 0u);

    // Refused by the sharing user: no answer, and the place is free again.
    sharer.admit->store(false);
    EXPECT_TRUE(signal(sharer, host, "conn-1", "mallory", offer("s1")));
    EXPECT_EQ(sharer.asked->take(), std::optional<std::string>("mallory"));
    EXPECT_TRUE(host->viewers().empty());
    EXPECT_FALSE(
        sharer.emitted->take_if([](const Emitted& e) { return e.payload.value("type", "") == "answer"; },
                                std::chrono::milliseconds(200)));

    // Admitted once, not asked again for the same user; the limit holds for a second connection.
    sharer.admit->store(true);
    EXPECT_TRUE(signal(sharer, host, "conn-2", "ayse", offer("s2")));
    EXPECT_TRUE(answer_to(sharer, "conn-2"));
    EXPECT_TRUE(sharer.asked->take());
    auto full = signal(sharer, host, "conn-3", "ayse", offer("s3"));
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().text(), "İzleyici sınırı dolu");
    // A renewed offer of the recorded viewer is answered without asking again.
    EXPECT_TRUE(signal(sharer, host, "conn-2", "ayse", offer("s2b")));
    EXPECT_TRUE(answer_to(sharer, "conn-2"));
    EXPECT_EQ(sharer.asked->size(), 0u);
    EXPECT_EQ(host->peer_for("conn-2", "s2"), nullptr) << "the renewed offer replaced the first";
    EXPECT_NE(host->peer_for("conn-2", "s2b"), nullptr);

    // A description the stack cannot read: its text, nothing recorded.
    auto other = share_named("other", 2);
    ASSERT_TRUE(other->admit("ayse", *other->reserve("conn-9")));
    auto broken = signal(sharer, other, "conn-9", "ayse",
                         {{"type", "offer"}, {"session", "s9"}, {"sdp", "v=0 broken"}});
    EXPECT_FALSE(broken);
    EXPECT_TRUE(other->viewers().empty());

    // An offer after the share stopped: not recorded, not answered.
    other->stop();
    EXPECT_TRUE(signal(sharer, other, "conn-8", "ayse", offer("s8")));
    EXPECT_TRUE(other->viewers().empty());
    EXPECT_FALSE(sharer.emitted->take_if(
        [](const Emitted& e) { return e.to == "conn-8" && e.payload.value("type", "") == "answer"; },
        std::chrono::milliseconds(200)));

    // A yes that comes once the share stopped (its question outlived it) admits no one and serves
    // nothing; the answer would have been sent before the signal was done.
    auto late = share_named("late", 2);
    sharer.deps->ask_admission = [late](const P2pHost&, const ViewerSlot&,
                                        const std::string&) -> boost::asio::awaitable<bool> {
        late->stop();
        co_return true;
    };
    EXPECT_TRUE(signal(sharer, late, "conn-7", "ayse", offer("s7")));
    EXPECT_FALSE(late->admitted("ayse"));
    EXPECT_FALSE(sharer.emitted->take_if(
        [](const Emitted& e) { return e.to == "conn-7"; }, std::chrono::milliseconds(0)));

    // The same for a yes that comes once the sharing user dropped the viewer asked about; the share
    // goes on, and the viewer's next offer is asked about again.
    auto dropping = share_named("dropping", 2);
    sharer.deps->ask_admission = [dropping](const P2pHost&, const ViewerSlot&,
                                            const std::string&) -> boost::asio::awaitable<bool> {
        (void)dropping->drop("conn-6");
        co_return true;
    };
    EXPECT_TRUE(signal(sharer, dropping, "conn-6", "ayse", offer("s6")));
    EXPECT_FALSE(dropping->admitted("ayse"));
    EXPECT_TRUE(dropping->viewers().empty());
    EXPECT_FALSE(sharer.emitted->take_if(
        [](const Emitted& e) { return e.to == "conn-6"; }, std::chrono::milliseconds(0)));
    sharer.deps->ask_admission = [asked = sharer.asked](const P2pHost&, const ViewerSlot&,
                                                        const std::string& user) -> boost::asio::awaitable<bool> {
        asked->push(user);
        co_return true;
    };
    EXPECT_TRUE(signal(sharer, dropping, "conn-6", "ayse", offer("s6b")));
    EXPECT_EQ(sharer.asked->take(), std::optional<std::string>("ayse"));
    EXPECT_TRUE(answer_to(sharer, "conn-6"));
}

}  // namespace host_signal_test
}  // namespace velorn::core::share
