// The link audio controller without sound or a network: its settings file and request, the status
// record in both forms, the routing rule and the gate records it sends, the acceptor's decisions on a
// peer's request, the listening side's notices and failures, and the stop of everything.

#include "app/src/link/audio/controller.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>
#include <filesystem>
#include <functional>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/src/link/audio/caps_changed.hpp"
#include "app/src/link/audio/duck.hpp"
#include "app/src/link/media/scenes/state.hpp"
#include "app/src/link/media/view/media.hpp"
#include "app/src/link/audio/open_params.hpp"
#include "app/src/link/audio/peer_failures.hpp"
#include "core/src/link/frame/link_record.hpp"
#include "core/src/link/session/chan_handler.hpp"
#include "core/src/link/session/link_context.hpp"
#include "tests/support/case_folder.hpp"
#include "tests/support/first_call_hold.hpp"

namespace controller_test {

using namespace velorn::app::link::audio;
namespace fs = std::filesystem;
namespace cr = velorn::core::link::caps_registry;
namespace ls = velorn::core::link::session;

struct Sent {
    std::uint8_t channel;
    std::vector<velorn::core::link::frame::LinkRecord> records;
};

class FakeSink final : public ls::ChannelSink {
  public:
    velorn::core::link::chan::ChanResult<void> send(std::uint8_t channel, std::uint8_t,
                                                    std::span<const std::uint8_t> body) override {
        if (before_send) before_send(channel);
        auto records = velorn::core::link::frame::link_record_read(body);
        std::lock_guard lock(mutex);
        sent.push_back({channel, records ? *records : std::vector<velorn::core::link::frame::LinkRecord>{}});
        return {};
    }
    // Runs on the sending thread before each send; set before the code under test sends.
    std::function<void(std::uint8_t channel)> before_send;
    std::size_t buffered(std::uint8_t) const override { return 0; }
    // The gate bytes sent on `channel`, in order.
    std::vector<int> gates(std::uint8_t channel) {
        std::lock_guard lock(mutex);
        std::vector<int> out;
        for (const auto& s : sent)
            for (const auto& r : s.records)
                if (s.channel == channel && r.kind == k_record_gate) out.push_back(r.payload.at(0));
        return out;
    }
    std::mutex mutex;
    std::vector<Sent> sent;
};

class FakeLink final : public ls::LinkHandle {
  public:
    explicit FakeLink(std::int64_t device, std::string platform = "linux") {
        m_peer = {"dev" + std::to_string(device), std::move(platform), "c", device};
    }
    const ls::PeerRecord& peer() const override { return m_peer; }
    ls::SessionState state() const override { return ls::SessionState::Ready; }
    velorn::core::link::noise_tcp::PathCode path() const override {
        return velorn::core::link::noise_tcp::PathCode::Host;
    }
    void close_channel(std::uint8_t channel, std::uint8_t code) override {
        std::lock_guard lock(mutex);
        closed.emplace_back(channel, code);
    }
    velorn::core::link::chan::ChanResult<void> send_records(std::vector<ls::LinkRecord>) override {
        return {};
    }
    std::shared_ptr<velorn::core::link::media_tx::MediaSender> media_sender() const override {
        return nullptr;
    }
    std::vector<std::pair<std::uint8_t, std::uint8_t>> closed_channels() {
        std::lock_guard lock(mutex);
        return closed;
    }

  private:
    ls::PeerRecord m_peer;
    std::mutex mutex;
    std::vector<std::pair<std::uint8_t, std::uint8_t>> closed;
};

class FakeTask final : public AudioTask {
  public:
    void stop() override { stopped = true; }
    std::atomic<bool> stopped{false};
};

// A controller on fakes: jobs without delay run at once, delayed ones wait in `delayed`.
class LinkAudioController : public ::testing::Test {
  protected:
    void SetUp() override {
        folder = velorn::test::fresh_case_folder("velorn-audioctl");
    }
    void TearDown() override {
        audio_ctl_install(nullptr);
        fs::remove_all(folder);
    }
    std::shared_ptr<AudioCtl> make() {
        AudioDeps d;
        d.folder = folder;
        d.emit = [this](const nlohmann::ordered_json& v) {
            std::lock_guard lock(mutex);
            events.push_back(v);
        };
        d.list_links = [this] {
            if (list_hold) list_hold->enter();
            std::lock_guard lock(mutex);
            std::vector<std::shared_ptr<ls::LinkHandle>> out(links.begin(), links.end());
            return out;
        };
        d.duck_start = [this]() -> std::expected<std::unique_ptr<DuckHandle>, cr::Cap> {
            return std::unexpected(duck_failure);
        };
        d.play_set_audible = [this](std::int64_t device, bool audible) {
            std::lock_guard lock(mutex);
            audible_of[device] = audible;
        };
        d.play_set_volume = [this](std::int64_t device, float v) {
            std::lock_guard lock(mutex);
            volume_of[device] = v;
        };
        d.start_listen = [this](std::shared_ptr<AudioCtl>, std::shared_ptr<ls::LinkHandle>,
                                std::int64_t device, float, bool, std::shared_ptr<SessionHandle>) {
            std::lock_guard lock(mutex);
            listening.push_back(device);
        };
        d.start_capture = [this](std::shared_ptr<AudioCtl>, ShareStart start) -> std::shared_ptr<AudioTask> {
            auto t = std::make_shared<FakeTask>();
            std::lock_guard lock(mutex);
            captures.emplace_back(start.peer.device_id, t);
            return t;
        };
        d.later = [this](std::chrono::milliseconds delay, std::function<void()> job) {
            if (delay.count() == 0) return job();
            std::lock_guard lock(mutex);
            delayed.emplace_back(delay, std::move(job));
        };
        d.screen_open = [this](std::int64_t device) {
            std::lock_guard lock(mutex);
            return screens.contains(device);
        };
        d.note_failure = [this](std::int64_t device, const cr::Cap&, bool remote, cr::CapKey feature) {
            std::lock_guard lock(mutex);
            noted.push_back(device);
            noted_sides.emplace_back(feature, remote);
        };
        d.now = [this] { return now; };
        auto ctl = audio_settings_load(std::move(d));
        audio_ctl_install(ctl);
        return ctl;
    }
    std::shared_ptr<FakeLink> link(std::int64_t device, std::string platform = "linux") {
        auto l = std::make_shared<FakeLink>(device, std::move(platform));
        std::lock_guard lock(mutex);
        links.push_back(l);
        return l;
    }
    std::size_t event_count() {
        std::lock_guard lock(mutex);
        return events.size();
    }
    // Opens a listening entry's channel as the session task would.
    void open_listen(AudioCtl& ctl, std::int64_t device, std::shared_ptr<FakeSink> sink,
                     std::uint8_t channel) {
        const SessionHandle* session = nullptr;
        {
            std::lock_guard lock(ctl.m_peers_mutex);
            session = ctl.m_peers.at(device).session.get();
        }
        ASSERT_TRUE(audio_listen_opened(ctl, device, session, std::move(sink), channel));
    }
    static std::vector<std::uint8_t> notice(const StateRec& rec) {
        const auto text = state_rec_write(rec);
        std::vector<std::uint8_t> body;
        velorn::core::link::frame::link_record_write({k_record_state, {text.begin(), text.end()}}, body);
        return body;
    }
    static std::shared_ptr<SessionHandle> session_of(AudioCtl& ctl, std::int64_t device) {
        std::lock_guard lock(ctl.m_peers_mutex);
        auto it = ctl.m_peers.find(device);
        return it == ctl.m_peers.end() ? nullptr : it->second.session;
    }
    static ShareState state_of(AudioCtl& ctl, std::int64_t device) {
        std::lock_guard lock(ctl.m_peers_mutex);
        return ctl.m_peers.at(device).state;
    }

    fs::path folder;
    // Holds the first look at the links after it is set (a run held up there).
    std::shared_ptr<velorn::test::FirstCallHold> list_hold;
    std::mutex mutex;
    std::vector<nlohmann::ordered_json> events;
    std::vector<std::shared_ptr<FakeLink>> links;
    std::map<std::int64_t, bool> audible_of;
    std::map<std::int64_t, float> volume_of;
    std::vector<std::int64_t> listening;
    std::vector<std::pair<std::int64_t, std::shared_ptr<FakeTask>>> captures;
    std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> delayed;
    std::set<std::int64_t> screens;
    std::vector<std::int64_t> noted;
    std::vector<std::pair<cr::CapKey, bool>> noted_sides;  // feature, noted as the peer's
    cr::Cap duck_failure = cr::CapUnsupported{{"audio_capture_failed", {{"detail", "no sink"}}}, {}};
    std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
};

TEST_F(LinkAudioController, SettingsFileReading) {
    struct Case {
        const char* name;
        std::string text;
        AudioSettings want;
    };
    const AudioSettings defaults;
    const Case cases[] = {
        {"missing keys take defaults; the stored mode is not used at start",
         R"({"listen": true, "mode": "follow", "sources": [{"deviceId": 7}]})",
         {true, AudioMode::Mix, {{7, true, 1.0f}}}},
        {"array form",
         R"( [true, "mix", [[9, false, 0.5], [-3]]] )",
         {true, AudioMode::Mix, {{9, false, 0.5f}, {-3, true, 1.0f}}}},
        {"volume kept until applied",
         R"({"sources": [{"deviceId": 1, "volume": 5.0}]})",
         {false, AudioMode::Mix, {{1, true, 5.0f}}}},
        {"unknown mode", R"({"listen": true, "mode": "solo"})", defaults},
        {"source without deviceId", R"({"listen": true, "sources": [{"enabled": false}]})", defaults},
        {"fractional deviceId", R"({"listen": true, "sources": [{"deviceId": 1.5}]})", defaults},
        {"key given twice", R"({"listen": true, "listen": false})", defaults},
        {"text after the value", R"({"listen": true} {"listen": true})", defaults},
        {"cut short", R"({"listen": tr)", defaults},
        {"empty source array", R"({"listen": true, "sources": [[]]})", defaults},
    };
    for (const auto& c : cases) {
        std::ofstream(folder / k_settings_file) << c.text;
        auto ctl = make();
        EXPECT_EQ(audio_settings_get(*ctl), c.want) << c.name;
        std::ifstream in(folder / k_settings_file);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.text)
            << c.name << ": the file stays";
    }
    fs::remove(folder / k_settings_file);
    EXPECT_EQ(audio_settings_get(*make()), defaults);
    EXPECT_FALSE(fs::exists(folder / k_settings_file));
}

TEST_F(LinkAudioController, RequestReading) {
    struct Case {
        const char* name;
        const char* json;
        bool ok;
        AudioSettings want;
        bool stop = false;
    };
    const Case cases[] = {
        {"one key resets the others", R"({"listen": true})", true, {true, AudioMode::Mix, {}}},
        {"mode as a variant object", R"({"mode": {"follow": null}})", true, {false, AudioMode::Follow, {}}},
        {"mode as its number", R"({"mode": 1})", true, {false, AudioMode::Follow, {}}},
        {"negative device id",
         R"({"sources": [{"deviceId": -5}]})",
         true,
         {false, AudioMode::Mix, {{-5, true, 1.0f}}}},
        {"stop share", R"({"stopShare": true})", true, {}, true},
        {"mode in another case", R"({"mode": "Follow"})", false, {}},
        {"mode number 2", R"({"mode": 2})", false, {}},
        {"device id past 64 bits", R"({"sources": [{"deviceId": 9223372036854775808}]})", false, {}},
        {"device id 7.0", R"({"sources": [{"deviceId": 7.0}]})", false, {}},
        {"stopShare not a boolean", R"({"stopShare": "yes"})", false, {}},
        {"listen not a boolean", R"({"listen": 1})", false, {}},
        {"array form refused for the request", R"([true, "mix", []])", false, {}},
        {"sources not a list", R"({"sources": {}})", false, {}},
    };
    for (const auto& c : cases) {
        auto req = audio_set_req_from_value(nlohmann::json::parse(c.json));
        ASSERT_EQ(req.has_value(), c.ok) << c.name;
        if (!req) {
            EXPECT_EQ(req.error().code, "invalid_args") << c.name;
            continue;
        }
        EXPECT_EQ(req->settings, c.want) << c.name;
        EXPECT_EQ(req->stop_share, c.stop) << c.name;
    }
}

TEST_F(LinkAudioController, FileAndStatusForms) {
    AudioSettings s{true, AudioMode::Follow, {{42, true, 0.5f}, {-7, false, 2.0f}}};
    EXPECT_EQ(
        audio_settings_serialise(s),
        "{\n  \"listen\": true,\n  \"mode\": \"follow\",\n  \"sources\": [\n    {\n      \"deviceId\": 42,\n"
        "      \"enabled\": true,\n      \"volume\": 0.5\n    },\n    {\n      \"deviceId\": -7,\n"
        "      \"enabled\": false,\n      \"volume\": 2.0\n    }\n  ]\n}");
    EXPECT_EQ(audio_settings_serialise({}),
              "{\n  \"listen\": false,\n  \"mode\": \"mix\",\n  \"sources\": []\n}");
    EXPECT_EQ(audio_volume_text(0.8f), "0.8");
    EXPECT_EQ(audio_volume_text(1.0f), "1.0");
    EXPECT_EQ(audio_volume_text(std::numeric_limits<float>::quiet_NaN()), "null");

    AudioStatus empty;
    EXPECT_EQ(
        audio_status_to_json({}, empty),
        R"({"settings":{"listen":false,"mode":"mix","sources":[]},"status":{"listen":false,"mode":"mix",)"
        R"("focus":null,"peers":[],"sharingTo":null,"ducked":false,"duckError":null,"view":[]}})");
    AudioStatus st;
    st.mode = AudioMode::Follow;
    st.focus = 5;
    st.peers = {{5, "Desk \"A\"", ShareState::Failed, cr::Cap(cr::CapUnsupported{{"consent_denied", {}}, {}}),
                 std::nullopt, 0.8f}};
    st.sharing_to = AudioSharingTo{9, "Phone", std::string("velorn_quiet_1"), true};
    st.view = {-3, 5, 9};
    const auto text = audio_status_to_json(s, st);
    EXPECT_NE(
        text.find(
            R"("peers":[{"deviceId":5,"name":"Desk \"A\"","state":"failed","cap":{"state":"unsupported")"),
        std::string::npos)
        << text;
    EXPECT_NE(text.find(R"("route":null,"volume":0.8}])"), std::string::npos) << text;
    EXPECT_NE(
        text.find(R"("sharingTo":{"deviceId":9,"name":"Phone","route":"velorn_quiet_1","sending":true})"),
        std::string::npos)
        << text;
    EXPECT_NE(text.find(R"("view":[-3,5,9]}})"), std::string::npos) << text;
    const auto value = audio_status_value(st);
    EXPECT_EQ(value["peers"][0]["volume"].get<double>(), static_cast<double>(0.8f));
    EXPECT_EQ(value["peers"][0]["state"], "failed");
    EXPECT_EQ(value.dump().find("\"focus\":5"), value.dump().find("\"focus\""));
    // The text form and the event form carry the same record.
    EXPECT_EQ(nlohmann::ordered_json::parse(text)["status"]["sharingTo"], value["sharingTo"]);
}

TEST_F(LinkAudioController, ApplyClampsSavesAndSetsVolumes) {
    auto ctl = make();
    link(7);
    link(8);
    audio_settings_apply(*ctl, AudioSetReq{{true, AudioMode::Mix, {}}, false});
    ASSERT_EQ(listening, (std::vector<std::int64_t>{7, 8}));
    const auto before = event_count();
    auto [settings, status] = audio_settings_apply(
        *ctl,
        AudioSetReq{
            {true, AudioMode::Mix, {{7, true, 0.5f}, {7, true, 1.5f}, {8, true, 3.5f}, {9, true, -1.0f}}},
            false});
    EXPECT_EQ(settings.sources[2].volume, 2.0f);
    EXPECT_EQ(settings.sources[3].volume, 0.0f);
    EXPECT_EQ(volume_of[7], 0.5f);  // the first preference of a device counts
    EXPECT_EQ(volume_of[8], 2.0f);
    EXPECT_EQ(event_count(), before + 1);  // the same mode: no re-route, one event
    EXPECT_EQ(audio_settings_load_file(folder), settings);
    ASSERT_EQ(status.peers.size(), 2u);
    EXPECT_EQ(status.peers[0].volume, 0.5f);
}

// A reroute whose gate send is slow while the focus moves on: the peers end with the gates of the
// last focus, not with the slow reroute's older ones.
TEST_F(LinkAudioController, AGateSentLateNeverOutlivesTheLastFocus) {
    auto ctl = make();
    link(1);
    link(2);
    audio_settings_apply(*ctl, AudioSetReq{{true, AudioMode::Follow, {}}, false});
    auto sink = std::make_shared<FakeSink>();
    open_listen(*ctl, 1, sink, 11);
    open_listen(*ctl, 2, sink, 12);
    audio_listen_on_message(*ctl, 1, notice({"live", std::nullopt, {}}));
    audio_listen_on_message(*ctl, 2, notice({"live", std::nullopt, {}}));
    velorn::test::FirstCallHold hold;
    sink->before_send = [&](std::uint8_t) { hold.enter(); };
    std::thread slow([&] { audio_set_view_focus(*ctl, 1); });  // its first gate send waits
    ASSERT_TRUE(hold.wait_held());
    audio_set_view_focus(*ctl, 2);
    hold.release();
    slow.join();
    EXPECT_EQ(sink->gates(11).back(), 0);
    EXPECT_EQ(sink->gates(12).back(), 1);
    EXPECT_EQ(state_of(*ctl, 1), ShareState::Gated);
    EXPECT_EQ(state_of(*ctl, 2), ShareState::Live);
}

TEST_F(LinkAudioController, FollowModeGatesByFocusAndView) {
    auto ctl = make();
    link(1);
    link(2);
    audio_settings_apply(*ctl, AudioSetReq{{true, AudioMode::Mix, {}}, false});
    auto sink = std::make_shared<FakeSink>();
    open_listen(*ctl, 1, sink, 11);
    open_listen(*ctl, 2, sink, 12);
    audio_listen_on_message(*ctl, 1, notice({"live", std::nullopt, {}}));
    audio_listen_on_message(*ctl, 2, notice({"live", std::nullopt, {}}));
    EXPECT_EQ(state_of(*ctl, 1), ShareState::Live);
    audio_set_view_focus(*ctl, 1);
    audio_settings_apply(*ctl, AudioSetReq{{true, AudioMode::Follow, {}}, false});
    EXPECT_EQ(state_of(*ctl, 1), ShareState::Live);
    EXPECT_EQ(state_of(*ctl, 2), ShareState::Gated);
    EXPECT_EQ(sink->gates(11).back(), 1);
    EXPECT_EQ(sink->gates(12).back(), 0);
    EXPECT_FALSE(audible_of[2]);
    // Ducking is wished for (listen, follow, a focused entry); its failure shows in the status.
    auto st = audio_status_build(*ctl);
    EXPECT_FALSE(st.ducked);
    EXPECT_EQ(st.duck_error, duck_failure);

    const auto before = event_count();
    audio_set_view_focus(*ctl, 2);
    EXPECT_EQ(event_count(), before + 1);
    EXPECT_EQ(state_of(*ctl, 1), ShareState::Gated);
    EXPECT_EQ(state_of(*ctl, 2), ShareState::Live);
    audio_set_view_focus(*ctl, 2);
    EXPECT_EQ(event_count(), before + 1);  // the same focus: nothing
    // A viewed device is heard whatever the focus.
    audio_on_view_change(*ctl, 1, true);
    EXPECT_EQ(state_of(*ctl, 1), ShareState::Live);
    const auto after_view = event_count();
    audio_on_view_change(*ctl, 1, true);
    EXPECT_EQ(event_count(), after_view);
}

TEST_F(LinkAudioController, DuckingEndsWhenTheFocusedPeerGoes) {
    struct Case {
        const char* what;
        std::function<void(AudioCtl&)> gone;
    };
    const Case cases[] = {
        {"its link went",
         [this](AudioCtl& ctl) {
             {
                 std::lock_guard lock(mutex);
                 links.clear();
             }
             audio_session_run(ctl);
         }},
        {"it closed the audio channel",
         [](AudioCtl& ctl) { audio_listen_on_close(ctl, 1, session_of(ctl, 1), ls::CloseCause::peer(0)); }},
    };
    for (const auto& c : cases) {
        auto ctl = make();
        link(1);
        audio_settings_apply(*ctl, AudioSetReq{{true, AudioMode::Follow, {}}, false});
        open_listen(*ctl, 1, std::make_shared<FakeSink>(), 11);
        audio_set_view_focus(*ctl, 1);
        ASSERT_TRUE(ctl->m_duck_wanted.load()) << c.what;
        c.gone(*ctl);
        EXPECT_TRUE(audio_status_build(*ctl).peers.empty()) << c.what;
        EXPECT_FALSE(ctl->m_duck_wanted.load()) << c.what;
        std::lock_guard lock(mutex);
        links.clear();
    }
}

TEST_F(LinkAudioController, AcceptorDecisions) {
    auto ctl = make();
    auto service = audio_channel_service();
    auto sink = std::make_shared<FakeSink>();
    auto a = link(1);
    auto b = link(2);
    auto open = [&](ls::ChanHandler& h, std::int64_t device, std::uint8_t channel) {
        ls::ChanContext c;
        c.peer = ls::PeerRecord{"dev" + std::to_string(device), "linux", "c", device};
        c.sink = sink;
        c.channel = channel;
        c.kind = 6;
        c.link = device == 1 ? a : b;
        h.on_open(c);
    };
    auto refusal = [&](std::uint8_t channel) -> std::string {
        std::lock_guard lock(sink->mutex);
        for (const auto& s : sink->sent)
            for (const auto& r : s.records)
                if (s.channel == channel && r.kind == k_record_state) {
                    auto rec = state_rec_read(std::string(r.payload.begin(), r.payload.end()));
                    if (rec && rec->cap) return cr::cap_to_json_value(*rec->cap).dump();
                }
        return "";
    };
    const auto peer = [](std::int64_t d) {
        return ls::PeerRecord{"dev" + std::to_string(d), "linux", "c", d};
    };

    // Nothing shared: a request that does not read is served with the gate open.
    auto h1 = service->accept(peer(1), "[1, \"mix\"");
    ASSERT_TRUE(h1);
    open(**h1, 1, 20);
    ASSERT_EQ(captures.size(), 1u);
    ASSERT_TRUE(audio_status_build(*ctl).sharing_to);
    EXPECT_TRUE(ctl->m_share->gate->load());

    // A second peer without a view claim is refused with the served device's name.
    auto h2 = service->accept(peer(2), open_params_write({1, AudioMode::Mix, true, false}));
    ASSERT_TRUE(h2);
    open(**h2, 2, 21);
    EXPECT_NE(refusal(21).find(R"("code":"audio_already_shared","params":{"device":"dev1"})"),
              std::string::npos)
        << refusal(21);
    ASSERT_EQ(delayed.size(), 1u);  // the close 200 ms later
    EXPECT_EQ(delayed[0].first, std::chrono::milliseconds(200));
    delayed[0].second();
    EXPECT_EQ(b->closed_channels(), (std::vector<std::pair<std::uint8_t, std::uint8_t>>{{21, 5}}));

    // A view claim from a peer this device serves no screen counts as none.
    auto h3 = service->accept(peer(2), open_params_write({1, AudioMode::Mix, false, true}));
    open(**h3, 2, 22);
    EXPECT_NE(refusal(22).find("audio_already_shared"), std::string::npos);

    // With its screen served, the claim takes the share over: the first peer's channel closes with 0.
    screens.insert(2);
    auto h4 = service->accept(peer(2), open_params_write({1, AudioMode::Mix, false, true}));
    EXPECT_TRUE(captures[0].second->stopped);
    EXPECT_EQ(a->closed_channels(), (std::vector<std::pair<std::uint8_t, std::uint8_t>>{{20, 0}}));
    open(**h4, 2, 23);
    ASSERT_EQ(audio_status_build(*ctl).sharing_to->device_id, 2);
    EXPECT_FALSE(ctl->m_share->gate->load());

    // A late end of the older share leaves the newer one.
    audio_share_end(*ctl, 1, 1);  // the first share's token
    EXPECT_TRUE(audio_status_build(*ctl).sharing_to);

    // The gate records of the listener: an empty one changes nothing, the last one counts.
    std::vector<std::uint8_t> body;
    velorn::core::link::frame::link_record_write({k_record_gate, {1}}, body);
    velorn::core::link::frame::link_record_write({k_record_gate, {}}, body);
    (*h4)->on_message(body, 1);
    EXPECT_TRUE(ctl->m_share->gate->load());

    // A peer this device views is refused first; listening refuses requests without a view claim.
    audio_on_view_change(*ctl, 3, true);
    auto h5 = service->accept(peer(3), open_params_write({1, AudioMode::Mix, true, true}));
    open(**h5, 3, 24);
    EXPECT_NE(refusal(24).find("audio_peer_viewing"), std::string::npos);
    audio_settings_apply(*ctl, AudioSetReq{{true, AudioMode::Mix, {}}, false});
    auto h6 = service->accept(peer(4), open_params_write({1, AudioMode::Mix, true, false}));
    open(**h6, 4, 25);
    EXPECT_NE(refusal(25).find("audio_listener_busy"), std::string::npos);

    // The channel's close ends the capture; the share goes when the capture ends it.
    (*h4)->on_close(ls::CloseCause::peer(0));
    EXPECT_TRUE(captures.back().second->stopped);
    audio_share_end(*ctl, 2, ctl->m_share->token);
    EXPECT_FALSE(audio_status_build(*ctl).sharing_to);
}

// A device can have two sessions for a moment (its replacement listed while the older one ends), and
// both number their channels alike: a served channel is closed on the session it came on only.
TEST_F(LinkAudioController, ServedChannelsCloseOnTheirOwnSession) {
    auto ctl = make();
    auto service = audio_channel_service();
    auto sink = std::make_shared<FakeSink>();
    // Each device's newer session is listed first: a close by device would land there.
    auto newer1 = link(1);
    auto older1 = link(1);
    auto newer2 = link(2);
    auto older2 = link(2);
    const auto open = [&](ls::ChanHandler& h, std::int64_t device, std::uint8_t channel,
                          std::shared_ptr<FakeLink> on) {
        ls::ChanContext c;
        c.peer = ls::PeerRecord{"dev" + std::to_string(device), "linux", "c", device};
        c.sink = sink;
        c.channel = channel;
        c.kind = 6;
        c.link = on;
        h.on_open(c);
    };
    const auto peer = [](std::int64_t d) { return ls::PeerRecord{"dev" + std::to_string(d), "linux", "c", d}; };
    using Closed = std::vector<std::pair<std::uint8_t, std::uint8_t>>;

    auto served = service->accept(peer(1), open_params_write({}));
    open(**served, 1, 20, older1);
    // The refused request's close 200 ms later.
    auto refused = service->accept(peer(2), open_params_write({}));
    open(**refused, 2, 21, older2);
    ASSERT_EQ(delayed.size(), 1u);
    delayed[0].second();
    EXPECT_EQ(older2->closed_channels(), (Closed{{21, 5}}));
    // A view claim's take-over closes the first share's channel.
    screens.insert(2);
    auto claim = service->accept(peer(2), open_params_write({1, AudioMode::Mix, false, true}));
    ASSERT_TRUE(claim);
    EXPECT_EQ(older1->closed_channels(), (Closed{{20, 0}}));
    open(**claim, 2, 22, older2);
    // The stop of everything.
    audio_stop_all(*ctl, 8);
    EXPECT_EQ(older2->closed_channels(), (Closed{{21, 5}, {22, 8}}));
    EXPECT_TRUE(newer1->closed_channels().empty());
    EXPECT_TRUE(newer2->closed_channels().empty());
}

TEST_F(LinkAudioController, TwoPeersAskingAtOnceGetOneShare) {
    auto ctl = make();
    auto service = audio_channel_service();
    std::atomic<int> refused{0};
    std::vector<std::thread> threads;
    std::vector<std::unique_ptr<ls::ChanHandler>> handlers(8);
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] {
            auto h = service->accept(ls::PeerRecord{"p", "linux", "c", 100 + i}, open_params_write({}));
            if (h) handlers[static_cast<std::size_t>(i)] = std::move(*h);
        });
    for (auto& t : threads) t.join();
    int serving = 0;
    for (auto& h : handlers) {
        ASSERT_TRUE(h);
        auto sink = std::make_shared<FakeSink>();
        ls::ChanContext c;
        c.sink = sink;
        c.channel = 30;
        h->on_open(c);
        std::lock_guard lock(sink->mutex);
        if (sink->sent.empty()) ++serving;
    }
    EXPECT_EQ(serving, 1);
    // A reservation that never opened goes with its handler.
    handlers.clear();
    audio_stop_all(*ctl, 0);
    auto later = service->accept(ls::PeerRecord{"q", "linux", "c", 200}, open_params_write({}));
    auto sink = std::make_shared<FakeSink>();
    ls::ChanContext c;
    c.sink = sink;
    (*later)->on_open(c);
    EXPECT_TRUE(sink->sent.empty());
}

// While listening, a view claim is what lets a peer have this device's sound: once the peer's screen
// channel is gone (the view ended, the screen grant withdrawn) the share ends here too, whatever the
// peer does with its own listening.
TEST_F(LinkAudioController, AShareTakenByAViewClaimEndsWithTheScreen) {
    auto ctl = make();
    auto peer_link = link(2);
    audio_settings_apply(*ctl, AudioSetReq{{true, AudioMode::Mix, {}}, false});
    screens.insert(2);
    auto h = audio_channel_service()->accept(ls::PeerRecord{"dev2", "linux", "c", 2},
                                             open_params_write({1, AudioMode::Mix, true, true}));
    ASSERT_TRUE(h);
    ls::ChanContext c;
    c.peer = ls::PeerRecord{"dev2", "linux", "c", 2};
    c.sink = std::make_shared<FakeSink>();
    c.channel = 40;
    c.kind = 6;
    c.link = peer_link;
    (*h)->on_open(c);
    ASSERT_TRUE(audio_status_build(*ctl).sharing_to);
    audio_session_run(*ctl);
    ASSERT_TRUE(audio_status_build(*ctl).sharing_to) << "kept while the screen is served";

    screens.erase(2);
    audio_session_run(*ctl);
    EXPECT_FALSE(audio_status_build(*ctl).sharing_to);
    EXPECT_TRUE(captures.back().second->stopped);
    EXPECT_EQ(peer_link->closed_channels(), (std::vector<std::pair<std::uint8_t, std::uint8_t>>{{40, 0}}));
}

TEST_F(LinkAudioController, ListeningNoticesAndFailures) {
    auto ctl = make();
    link(1, "android");
    link(2);
    audio_settings_apply(*ctl, AudioSetReq{{true, AudioMode::Mix, {{2, false, 1.0f}}}, false});
    EXPECT_EQ(listening, std::vector<std::int64_t>{1});  // a disabled source is not listened to
    auto sink = std::make_shared<FakeSink>();
    open_listen(*ctl, 1, sink, 11);

    struct Case {
        const char* view_only;
        bool want;
    };
    for (const Case c : {Case{"1", true}, Case{"true", false}, Case{"11", false}}) {
        audio_listen_on_message(*ctl, 1,
                                notice({"live", std::nullopt, {{"route", "r"}, {"viewOnly", c.view_only}}}));
        std::lock_guard lock(ctl->m_peers_mutex);
        EXPECT_EQ(ctl->m_peers.at(1).view_only, c.want) << c.view_only;
        EXPECT_EQ(ctl->m_peers.at(1).route, std::optional<std::string>("r"));
    }
    audio_listen_on_message(*ctl, 1, notice({"paused", std::nullopt, {}}));
    EXPECT_EQ(state_of(*ctl, 1), ShareState::Stopped);

    // A failure notice without a Cap: audio_capture_failed, not a capability failure, retried in 60 s.
    audio_listen_on_message(*ctl, 1, notice({"failed", std::nullopt, {}}));
    auto st = audio_status_build(*ctl);
    ASSERT_EQ(st.peers.size(), 1u);
    EXPECT_EQ(st.peers[0].state, ShareState::Failed);
    EXPECT_EQ(st.peers[0].cap, cr::Cap(cr::CapUnsupported{{"audio_capture_failed", {}}, {}}));
    EXPECT_EQ(links[0]->closed_channels(), (std::vector<std::pair<std::uint8_t, std::uint8_t>>{{11, 4}}));
    EXPECT_EQ(ctl->m_retry_after.at(1), now + std::chrono::seconds(60));
    ASSERT_FALSE(delayed.empty());
    EXPECT_EQ(delayed.back().first, std::chrono::seconds(60));
    const auto sessions = listening.size();
    now += std::chrono::seconds(61);
    delayed.back().second();  // the retry, once the back-off ran out: a new session
    ASSERT_EQ(listening.size(), sessions + 1);
    EXPECT_EQ(listening.back(), 1);

    // A phone took its sound back: the preference goes off and is saved before the failure counts.
    audio_listen_on_message(
        *ctl, 1,
        notice({"failed", cr::Cap(cr::CapUnsupported{{"android_audio_returned_to_phone", {}}, {}}), {}}));
    const auto saved = audio_settings_load_file(folder);
    ASSERT_EQ(saved.sources.size(), 2u);
    EXPECT_EQ(saved.sources[1], (SourcePref{1, false, 1.0f}));
    EXPECT_EQ(noted, (std::vector<std::int64_t>{1, 1}));  // noted also when it is no capability failure

    // The peer closing the channel removes a live entry and holds new sessions off for 5 s.
    audio_on_view_change(*ctl, 2, true);
    ASSERT_EQ(listening.back(), 2);
    ASSERT_EQ(audio_status_build(*ctl).peers.size(), 1u);
    open_listen(*ctl, 2, sink, 12);
    audio_listen_on_close(*ctl, 2, session_of(*ctl, 2), ls::CloseCause::peer(0));
    EXPECT_TRUE(audio_status_build(*ctl).peers.empty());
    EXPECT_EQ(ctl->m_retry_after.at(2), now + std::chrono::seconds(5));
}

// A run held up after it began (a background pass) while the user turns listening off or on decides
// with the settings the user left: it neither starts a listen once listening is off nor ends the one
// that turning it on has just started.
TEST_F(LinkAudioController, ARunHeldUpMeanwhileDecidesWithTheSettingsTheUserLeft) {
    struct Case {
        const char* what;
        bool listen_before;
    };
    for (const Case& c : {Case{"turned off meanwhile", true}, Case{"turned on meanwhile", false}}) {
        SCOPED_TRACE(c.what);
        auto ctl = make();
        audio_settings_apply(*ctl, AudioSetReq{{c.listen_before, AudioMode::Mix, {}}, false});
        link(1);  // a link that came up since: the pass is to start or leave its listen
        listening.clear();
        list_hold = std::make_shared<velorn::test::FirstCallHold>();
        std::thread pass([&] { audio_session_run(*ctl); });
        ASSERT_TRUE(list_hold->wait_held());
        audio_settings_apply(*ctl, AudioSetReq{{!c.listen_before, AudioMode::Mix, {}}, false});
        const auto started = session_of(*ctl, 1);
        list_hold->release();
        pass.join();
        list_hold.reset();
        if (c.listen_before) {
            EXPECT_TRUE(audio_status_build(*ctl).peers.empty());
            EXPECT_TRUE(listening.empty()) << "a listen started while listening was off";
        } else {
            ASSERT_TRUE(started);
            EXPECT_EQ(session_of(*ctl, 1), started);
            EXPECT_FALSE(started->stopped());
            EXPECT_EQ(listening, std::vector<std::int64_t>{1});
        }
        audio_ctl_install(nullptr);
        std::lock_guard lock(mutex);
        links.clear();
    }
}

// A listening channel's close ends the listen that opened it, whoever closed it, this side's end of
// the whole link session among them; the close of a listen that had stopped leaves the device's newer
// listen alone.
TEST_F(LinkAudioController, AChannelCloseEndsOnlyTheListenItBelongsTo) {
    struct Case {
        const char* what;
        ls::CloseCause cause;
        bool restarted;  // the listen stopped and a new one started before its channel's close came
    };
    const Case cases[] = {
        {"the peer closed it", ls::CloseCause::peer(0), false},
        {"this side ended the link session", ls::CloseCause::local(), false},
        {"the link session failed", ls::CloseCause::transport(), false},
        {"a stopped listen's own close", ls::CloseCause::local(), true},
        {"a stopped listen's close by the peer", ls::CloseCause::peer(0), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto ctl = make();
        auto l = link(1);
        audio_settings_apply(*ctl, AudioSetReq{{true, AudioMode::Mix, {}}, false});
        open_listen(*ctl, 1, std::make_shared<FakeSink>(), 11);
        audio_listen_on_message(*ctl, 1, notice({"live", std::nullopt, {}}));
        auto first = session_of(*ctl, 1);
        ASSERT_TRUE(first);
        std::shared_ptr<SessionHandle> second;
        if (c.restarted) {
            audio_settings_apply(*ctl, AudioSetReq{{false, AudioMode::Mix, {}}, false});
            EXPECT_TRUE(first->stopped());
            audio_settings_apply(*ctl, AudioSetReq{{true, AudioMode::Mix, {}}, false});
            second = session_of(*ctl, 1);
            ASSERT_TRUE(second && second != first);
        }
        audio_listen_on_close(*ctl, 1, first, c.cause);
        const auto st = audio_status_build(*ctl);
        if (c.restarted) {
            ASSERT_EQ(st.peers.size(), 1u);
            EXPECT_EQ(st.peers[0].state, ShareState::Connecting);
            EXPECT_EQ(session_of(*ctl, 1), second);
            EXPECT_FALSE(second->stopped());
            EXPECT_FALSE(ctl->m_retry_after.contains(1));
        } else {
            EXPECT_TRUE(st.peers.empty());
            EXPECT_TRUE(first->stopped());
            EXPECT_EQ(ctl->m_retry_after[1], now + std::chrono::seconds(5));
        }
        audio_ctl_install(nullptr);
        std::lock_guard lock(mutex);
        links.clear();
    }
}

TEST_F(LinkAudioController, AFloodOfNoticesInOneMessageCountsOnce) {
    auto ctl = make();
    link(1);
    audio_settings_apply(*ctl, AudioSetReq{{true, AudioMode::Mix, {}}, false});
    open_listen(*ctl, 1, std::make_shared<FakeSink>(), 11);
    auto flood = [](const StateRec& rec) {
        std::vector<std::uint8_t> body;
        for (int i = 0; i < 500; ++i) {
            const auto one = notice(rec);
            body.insert(body.end(), one.begin(), one.end());
        }
        return body;
    };
    auto events_before = event_count();
    audio_listen_on_message(*ctl, 1, flood({"live", std::nullopt, {}}));
    EXPECT_EQ(event_count(), events_before + 1);
    EXPECT_EQ(state_of(*ctl, 1), ShareState::Live);

    events_before = event_count();
    audio_listen_on_message(*ctl, 1, flood({"failed", std::nullopt, {}}));
    EXPECT_EQ(state_of(*ctl, 1), ShareState::Failed);
    EXPECT_EQ(event_count(), events_before + 1);
    EXPECT_EQ(delayed.size(), 1u);  // one retry
    EXPECT_EQ(links[0]->closed_channels(), (std::vector<std::pair<std::uint8_t, std::uint8_t>>{{11, 4}}));
}

// A listener that turns its gate in every message: the windows hear of the turns once, and of the
// burst's last turn a spacing later, however many messages carried them; a gate sent again as it is
// tells them nothing.
TEST_F(LinkAudioController, AListenerFlippingItsGateReachesTheWindowsOnceASpacing) {
    auto ctl = make();
    auto service = audio_channel_service();
    auto sink = std::make_shared<FakeSink>();
    auto served = link(1);
    auto h = service->accept(ls::PeerRecord{"dev1", "linux", "c", 1},
                             open_params_write({1, AudioMode::Mix, true, false}));
    ASSERT_TRUE(h);
    ls::ChanContext c;
    c.peer = ls::PeerRecord{"dev1", "linux", "c", 1};
    c.sink = sink;
    c.channel = 20;
    c.kind = 6;
    c.link = served;
    (*h)->on_open(c);
    ASSERT_TRUE(ctl->m_share);
    auto gate = [](int open) {
        std::vector<std::uint8_t> body;
        velorn::core::link::frame::link_record_write({k_record_gate, {static_cast<std::uint8_t>(open)}},
                                                     body);
        return body;
    };

    auto before = event_count();
    (*h)->on_message(gate(1), 1);  // as it is
    EXPECT_EQ(event_count(), before);

    for (int i = 0; i < 1000; ++i) (*h)->on_message(gate(i % 2), 1);
    EXPECT_EQ(event_count(), before + 1) << "the burst's first turn";
    EXPECT_TRUE(ctl->m_share->gate->load()) << "the last one sent counts";
    std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> jobs;
    {
        std::lock_guard lock(mutex);
        jobs.swap(delayed);
    }
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_GT(jobs[0].first.count(), 0);
    EXPECT_LE(jobs[0].first, k_peer_status_spacing);
    now += k_peer_status_spacing;
    jobs[0].second();
    ASSERT_EQ(event_count(), before + 2);
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(events.back(), audio_status_value(audio_status_build(*ctl)));
    }

    // A spacing later a turn goes out at once again.
    now += k_peer_status_spacing;
    (*h)->on_message(gate(0), 1);
    EXPECT_EQ(event_count(), before + 3);
    EXPECT_FALSE(ctl->m_share->gate->load());
    (*h)->on_close(ls::CloseCause::peer(0));
}

// A served peer sending its notices in one message each: the windows hear of the first at once and
// of the rest once at the spacing's end, with the state the last one left.
TEST_F(LinkAudioController, NoticesInEveryMessageReachTheWindowsOnceASpacing) {
    auto ctl = make();
    link(1);
    audio_settings_apply(*ctl, AudioSetReq{{true, AudioMode::Mix, {}}, false});
    open_listen(*ctl, 1, std::make_shared<FakeSink>(), 11);
    const auto delayed_before = delayed.size();
    const auto before = event_count();
    for (int i = 0; i < 1000; ++i)
        audio_listen_on_message(*ctl, 1, notice({i % 2 ? "paused" : "live", std::nullopt, {}}));
    EXPECT_EQ(event_count(), before + 1);
    EXPECT_EQ(state_of(*ctl, 1), ShareState::Stopped);
    std::function<void()> flush;
    {
        std::lock_guard lock(mutex);
        ASSERT_EQ(delayed.size(), delayed_before + 1);
        EXPECT_LE(delayed.back().first, k_peer_status_spacing);
        flush = std::move(delayed.back().second);
        delayed.pop_back();
    }
    now += k_peer_status_spacing;
    flush();
    ASSERT_EQ(event_count(), before + 2);
    std::lock_guard lock(mutex);
    EXPECT_EQ(events.back(), audio_status_value(audio_status_build(*ctl)));
}

TEST_F(LinkAudioController, OnlyAPhoneTakesItsSoundBack) {
    auto ctl = make();
    link(5);
    link(6, "android-14");
    audio_settings_apply(*ctl, AudioSetReq{{true, AudioMode::Mix, {}}, false});
    const auto back =
        notice({"failed", cr::Cap(cr::CapUnsupported{{"android_stopped_on_phone", {}}, {}}), {}});
    audio_listen_on_message(*ctl, 5, back);
    EXPECT_TRUE(audio_settings_get(*ctl).sources.empty());
    audio_listen_on_message(*ctl, 6, back);
    EXPECT_EQ(audio_settings_get(*ctl).sources, (std::vector<SourcePref>{{6, false, 1.0f}}));
}

TEST_F(LinkAudioController, StopAllClosesEveryChannelWithItsCode) {
    auto ctl = make();
    auto a = link(1);
    auto b = link(2);
    audio_settings_apply(*ctl, AudioSetReq{{false, AudioMode::Mix, {}}, false});
    audio_on_view_change(*ctl, 1, true);
    auto sink = std::make_shared<FakeSink>();
    open_listen(*ctl, 1, sink, 11);
    auto served =
        audio_channel_service()->accept(ls::PeerRecord{"dev2", "linux", "c", 2}, open_params_write({}));
    ls::ChanContext c;
    c.peer = ls::PeerRecord{"dev2", "linux", "c", 2};
    c.sink = sink;
    c.channel = 40;
    c.link = b;
    (*served)->on_open(c);
    const auto before = event_count();
    audio_stop_all(*ctl, 8);
    EXPECT_EQ(a->closed_channels(), (std::vector<std::pair<std::uint8_t, std::uint8_t>>{{11, 8}}));
    EXPECT_EQ(b->closed_channels(), (std::vector<std::pair<std::uint8_t, std::uint8_t>>{{40, 8}}));
    EXPECT_TRUE(captures[0].second->stopped);
    auto st = audio_status_build(*ctl);
    EXPECT_TRUE(st.peers.empty());
    EXPECT_FALSE(st.sharing_to);
    EXPECT_EQ(st.view, std::vector<std::int64_t>{1});  // the view set stays
    EXPECT_EQ(event_count(), before + 1);
    audio_stop_all(*ctl, 8);
    EXPECT_EQ(a->closed_channels().size(), 1u);
}

TEST_F(LinkAudioController, APeersCapabilityChangeRetriesItsRecordedFailure) {
    struct Case {
        const char* payload;
        std::optional<std::int64_t> device;
    };
    const Case cases[] = {
        {R"({"deviceId": 3, "keyChanged": false, "capsChanged": true})", 3},
        {R"({"deviceId": -3, "capsChanged": true})", -3},
        {R"({"deviceId": 3, "capsChanged": false})", std::nullopt},
        {R"({"deviceId": 3})", std::nullopt},
        {R"({"deviceId": "3", "capsChanged": true})", std::nullopt},
        {R"({"deviceId": 3.5, "capsChanged": true})", std::nullopt},
        {R"({"deviceId": 9223372036854775808, "capsChanged": true})", std::nullopt},
        {R"({"deviceId": null, "capsChanged": true})", std::nullopt},
        {R"({"capsChanged": "true", "deviceId": 3})", std::nullopt},
        {R"([3, true])", std::nullopt},
        {R"({"deviceId": 3, "capsChanged": tr)", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(caps_changed_device(c.payload), c.device) << c.payload;

    auto ctl = make();
    link(3);
    audio_settings_apply(*ctl, AudioSetReq{{true, AudioMode::Mix, {}}, false});
    ASSERT_EQ(listening, std::vector<std::int64_t>{3});
    // A lasting failure: the entry stays failed and no retry is planned.
    audio_listen_on_message(*ctl, 3,
                            notice({"failed", cr::Cap(cr::CapUnsupported{{"not_allowed", {}}, {}}), {}}));
    ASSERT_EQ(state_of(*ctl, 3), ShareState::Failed);
    ASSERT_TRUE(delayed.empty());
    audio_session_run(*ctl);
    EXPECT_EQ(listening.size(), 1u);

    const auto before = event_count();
    audio_on_caps_changed(R"({"deviceId": 3, "capsChanged": false})");
    audio_on_caps_changed(R"({"deviceId": 4, "capsChanged": true})");  // nothing recorded for it
    EXPECT_EQ(event_count(), before);
    EXPECT_EQ(state_of(*ctl, 3), ShareState::Failed);

    audio_on_caps_changed(R"({"deviceId": 3, "keyChanged": false, "capsChanged": true})");
    EXPECT_EQ(listening, (std::vector<std::int64_t>{3, 3}));
    EXPECT_EQ(state_of(*ctl, 3), ShareState::Connecting);
    EXPECT_EQ(event_count(), before + 1);
}

TEST_F(LinkAudioController, TheRemoteViewSetsFocusAndViewSet) {
    auto ctl = make();
    link(1);
    link(2);
    audio_settings_apply(*ctl, AudioSetReq{{false, AudioMode::Follow, {}}, false});
    velorn::app::link::media::view::media_on_view(1, true);
    EXPECT_EQ(listening, std::vector<std::int64_t>{1});  // a viewed device is listened to without `listen`
    velorn::app::link::media::view::media_set_view_focus(1);
    auto st = audio_status_build(*ctl);
    EXPECT_EQ(st.focus, std::optional<std::int64_t>(1));
    EXPECT_EQ(st.view, std::vector<std::int64_t>{1});
    velorn::app::link::media::view::media_set_view_focus(std::nullopt);
    velorn::app::link::media::view::media_on_view(1, false);
    st = audio_status_build(*ctl);
    EXPECT_FALSE(st.focus);
    EXPECT_TRUE(st.view.empty());
    EXPECT_TRUE(st.peers.empty());
    // The scenes choose no sound for views: a starting view is not listened to.
    {
        auto guard = velorn::app::link::media::scenes::scenes_lock();
        guard->loaded = true;
        guard->config.audio = false;
    }
    velorn::app::link::media::view::media_on_view(2, true);
    EXPECT_TRUE(audio_status_build(*ctl).view.empty());
    EXPECT_EQ(listening, std::vector<std::int64_t>{1});
    velorn::app::link::media::scenes::scenes_state_reset();
}

TEST_F(LinkAudioController, FailureCapsAndTable) {
    using velorn::core::link::chan::ChanError;
    struct Case {
        ChanError error;
        const char* code;
        int delay;
    };
    const Case cases[] = {
        {ChanError::timeout(), "consent_timeout", 60},
        {ChanError::rejected(1), "consent_denied", 3600},
        {ChanError::rejected(6), "not_allowed", 3600},
        {ChanError::rejected(7), "transport_too_weak", 60},
        {ChanError::rejected(12), "audio_capture_failed", 60},
        {ChanError::closed(), "audio_capture_failed", 10},
        {ChanError::cap("transport_too_weak"), "transport_too_weak", 60},
    };
    for (const auto& c : cases) {
        auto [cap, delay] = audio_failure_cap(c.error);
        const auto* u = std::get_if<cr::CapUnsupported>(&cap);
        ASSERT_TRUE(u) << c.code;
        EXPECT_EQ(u->reason.code, c.code);
        EXPECT_EQ(delay, std::chrono::seconds(c.delay)) << c.code;
    }
    auto [closed, d] = audio_failure_cap(ChanError::closed());
    EXPECT_EQ(std::get<cr::CapUnsupported>(closed).reason.params.at("detail"), "closed");

    PeerFailureTable t;
    const cr::Cap perm = cr::CapNeedsPermission{{"x", {}}, {cr::Fix::Kind::RequestPermission, "microphone"}};
    EXPECT_EQ(t.note(1, cr::CapUnsupported{{"peer_offline", {}}, {}}), FailNote::NotAFailure);
    EXPECT_FALSE(t.get(1));
    EXPECT_EQ(t.note(1, perm), FailNote::Changed);
    EXPECT_EQ(t.note(1, perm), FailNote::Unchanged);
    EXPECT_EQ(t.note(1, cr::CapUnsupported{{"microphone", {}}, {}}), FailNote::Unchanged);  // texts only
    EXPECT_EQ(t.note(1, cr::CapDisabled{}), FailNote::Changed);
    EXPECT_EQ(t.note(1, cr::CapDisabled{}), FailNote::Unchanged);
    EXPECT_FALSE(t.clear(2));
    EXPECT_TRUE(t.clear(std::nullopt));
    EXPECT_FALSE(t.clear(std::nullopt));
}

// Sending is the peer's feature: a refusal of the listening channel, whatever Cap the peer put in it,
// is noted as the peer's failure and never as a state of this device, which every device is shown.
// The device's own playback failing is this device's.
TEST_F(LinkAudioController, APeersRefusalIsNotedAsThePeersNeverAsThisDevices) {
    auto ctl = make();
    link(4);
    audio_listen_failed(*ctl, 4, false, cr::CapKey::AudioSend, cr::CapUnsupported{{"audio_no_output_device", {}}, {}},
                        std::chrono::seconds(60));
    audio_listen_failed(*ctl, 4, false, cr::CapKey::AudioPlay, cr::CapUnsupported{{"audio_play", {}}, {}},
                        std::chrono::seconds(60));
    std::lock_guard lock(mutex);
    EXPECT_EQ(noted_sides, (std::vector<std::pair<cr::CapKey, bool>>{{cr::CapKey::AudioSend, true},
                                                                      {cr::CapKey::AudioPlay, false}}));
}

TEST_F(LinkAudioController, OpenParamsReading) {
    struct Case {
        const char* text;
        std::optional<OpenParams> want;
    };
    const Case cases[] = {
        {R"({"v": 1, "mode": "follow", "gate": false, "view": true})",
         OpenParams{1, AudioMode::Follow, false, true}},
        {R"( [1, "mix", true] )", OpenParams{1, AudioMode::Mix, true, false}},
        {R"({"v": 1, "mode": "mix", "gate": true, "other": [1]})", OpenParams{}},
        {R"({"v": 1, "mode": "mix"})", std::nullopt},
        {R"({"v": 1, "mode": "mix", "gate": true, "gate": false})", std::nullopt},
        {R"({"v": 1, "mode": "loud", "gate": true})", std::nullopt},
        {R"({"v": -1, "mode": "mix", "gate": true})", std::nullopt},
        {R"({"v": 1, "mode": "mix", "gate": "yes"})", std::nullopt},
        {R"([1, "mix", true, false, 5])", std::nullopt},
        {R"({"v": 1, "mode": "mix", "gate": true} x)", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(open_params_read(c.text), c.want) << c.text;
}

// The peer's state words reach the page's status: each is held to a short text, cut between characters.
TEST_F(LinkAudioController, StateNoticeTextsAreCut) {
    const std::string long_route = "a" + std::string(200'000, 'x');
    std::string accented_utf8 = "a";
    for (int i = 0; i < 200; ++i) accented_utf8 += "\xC3\xA9";  // "a" and 200 "é": byte 256 is inside one
    const nlohmann::json notice{{"state", std::string(1000, 's')},
                                {"detail", {{"route", long_route}, {"via", accented_utf8}, {"viewOnly", "1"}}}};
    auto rec = state_rec_read(notice.dump());
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->state, std::string(k_state_text_bytes, 's'));
    ASSERT_EQ(rec->detail.size(), 3u);
    EXPECT_EQ(rec->detail[0].second, long_route.substr(0, k_state_text_bytes));
    EXPECT_EQ(rec->detail[1].second, accented_utf8.substr(0, k_state_text_bytes - 1));
    EXPECT_EQ(rec->detail[2], (std::pair<std::string, std::string>{"viewOnly", "1"}));
}

}  // namespace controller_test
