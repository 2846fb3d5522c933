// The emergency stop in a running application: every consented channel closed with code 8 and its
// consent gone, every link closed as an emergency, consent paused, one audit line, and one
// notification unless the indicator's Stop ran it. Each case runs in a process of its own.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>

#include "app/src/link/emergency/chord_watcher.hpp"
#include "app/src/link/emergency/emergency_stop.hpp"
#include "app/src/link/indicator/rows.hpp"
#include "core/src/link/audit/audit_log.hpp"
#include "core/src/link/consent/list.hpp"
#include "core/src/link/consent/tracking.hpp"
#include "core/src/link/session/link_context.hpp"
#include "core/src/link/session/chan_handler.hpp"
#include "core/src/link/session/registry.hpp"
#include "core/src/link/start/link_core_start.hpp"
#include "platform/include/input/key_capture.hpp"
#include "tests/support/app_harness.hpp"
#include "tests/support/core_task.hpp"

namespace emergency_stop_test {
namespace {

namespace session = velorn::core::link::session;
namespace consent = velorn::core::link::consent;
namespace audit = velorn::core::link::audit;
using velorn::app::link::emergency::link_emergency_stop_all;
using velorn::test::AppHarness;
using velorn::test::core_task::eventually;

// A registered link that records the channels closed on it and its own close.
class StopLink final : public session::LinkHandle {
  public:
    explicit StopLink(session::PeerRecord peer) : m_peer(std::move(peer)) {}
    const session::PeerRecord& peer() const override { return m_peer; }
    session::SessionState state() const override { return session::SessionState::Ready; }
    velorn::core::link::noise_tcp::PathCode path() const override {
        return velorn::core::link::noise_tcp::PathCode::LanDirect;
    }
    void close_channel(std::uint8_t channel, std::uint8_t code) override {
        close_channel_as(channel, code, session::CloseCause::local());
    }
    void close_channel_as(std::uint8_t channel, std::uint8_t code, const session::CloseCause& cause) override {
        std::lock_guard lock(mutex);
        closed_channels.emplace_back(channel, code);
        channel_causes.push_back(cause.kind);
    }
    velorn::core::link::chan::ChanResult<void> send_records(std::vector<session::LinkRecord>) override { return {}; }
    std::shared_ptr<velorn::core::link::media_tx::MediaSender> media_sender() const override { return nullptr; }
    boost::asio::awaitable<void> close(session::CloseCause cause) override {
        std::lock_guard lock(mutex);
        closes.push_back(cause.kind);
        co_return;
    }

    std::mutex mutex;
    std::vector<std::pair<std::uint8_t, std::uint8_t>> closed_channels;
    std::vector<session::CloseCause::Kind> channel_causes;  // what each channel's handler hears
    std::vector<session::CloseCause::Kind> closes;

  private:
    session::PeerRecord m_peer;
};

std::vector<nlohmann::json> audit_lines() {
    std::vector<nlohmann::json> out;
    auto folder = velorn::core::link::start::link_data_folder();
    if (!folder) return out;
    auto read = audit::read_audit_log(*folder);
    if (read) out = read->records;
    return out;
}

TEST(EmergencyStop, ClosesEveryChannelAndLinkAuditsAndNotifiesOnce) {
    AppHarness h;
    auto phone = std::make_shared<StopLink>(session::PeerRecord{"phone", "android", "", -31});
    auto desk = std::make_shared<StopLink>(session::PeerRecord{"desk", "linux", "", 32});
    session::session_registry()->insert_live(-31, phone);
    session::session_registry()->insert_live(32, desk);
    consent::consent_add(desk->peer(), audit::ConsentScope::Screen, 5, 16, desk);
    consent::consent_add(desk->peer(), audit::ConsentScope::Input, 1, 18, desk);
    // A consent whose device has no live link is removed all the same.
    consent::consent_add(session::PeerRecord{"gone", "linux", "", 77}, audit::ConsentScope::Files, 3, 20, {});
    h.shell().clear_events();

    link_emergency_stop_all(h.app(), "chord");

    EXPECT_TRUE(consent::consent_list().empty());
    EXPECT_TRUE(consent::consent_is_paused());
    {
        std::lock_guard lock(desk->mutex);
        EXPECT_EQ(desk->closed_channels, (std::vector<std::pair<std::uint8_t, std::uint8_t>>{{16, 8}, {18, 8}}));
        // The keyboard-and-mouse channel hears the emergency, so its session ends as stopped by the user.
        EXPECT_EQ(desk->channel_causes,
                  (std::vector<session::CloseCause::Kind>{session::CloseCause::Kind::Local,
                                                          session::CloseCause::Kind::Emergency}));
    }
    for (auto* link : {phone.get(), desk.get()}) {
        EXPECT_TRUE(eventually([&] {
            std::lock_guard lock(link->mutex);
            return link->closes == std::vector<session::CloseCause::Kind>{session::CloseCause::Kind::Emergency};
        })) << link->peer().name;
    }
    const auto lines = audit_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["event"], "emergency");
    EXPECT_EQ(lines[0]["reason"], "chord");
    EXPECT_GE(lines[0]["at"].get<std::uint64_t>(), 1'700'000'000'000u);
    const auto notes = h.shell().notifications();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].first, "Vevur Edev durduruldu");
    // The indicator hears that nothing is left.
    EXPECT_TRUE(eventually([&] {
        for (const auto& e : h.shell().emitted_named("link:indicator"))
            if (nlohmann::json::parse(e.payload)["active"] == false) return true;
        return false;
    }));
    session::session_registry()->remove_live(-31, phone.get());
    session::session_registry()->remove_live(32, desk.get());
}

// A device's session replaced while the old one still holds a channel: the stop closes each channel on
// its own session, so the newer session's channel of the same id is not closed in its place.
TEST(EmergencyStop, EachChannelClosesOnItsOwnSessionWhenTheDeviceHasANewerOne) {
    AppHarness h;
    const session::PeerRecord peer{"desk", "linux", "", 33};
    auto older = std::make_shared<StopLink>(peer);
    auto newer = std::make_shared<StopLink>(peer);
    consent::consent_add(peer, audit::ConsentScope::Screen, 5, 16, older);
    session::session_registry()->insert_live(33, newer);
    consent::consent_add(peer, audit::ConsentScope::Files, 3, 17, newer);

    link_emergency_stop_all(h.app(), "chord");

    using Closed = std::vector<std::pair<std::uint8_t, std::uint8_t>>;
    {
        std::lock_guard lock(older->mutex);
        EXPECT_EQ(older->closed_channels, (Closed{{16, 8}}));
    }
    {
        std::lock_guard lock(newer->mutex);
        EXPECT_EQ(newer->closed_channels, (Closed{{17, 8}}));
    }
    EXPECT_TRUE(consent::consent_list().empty());
    session::session_registry()->remove_live(33, newer.get());
}

// A service whose handlers count the opens that reached them.
class CountingService final : public session::ChannelService {
  public:
    explicit CountingService(std::uint8_t kind) : m_kind(kind) {}
    std::uint8_t kind() const override { return m_kind; }
    std::expected<std::unique_ptr<session::ChanHandler>, velorn::core::link::caps_registry::Cap> accept(
        const session::PeerRecord&, std::string_view) override {
        class Counting final : public session::ChanHandler {
          public:
            Counting(std::uint8_t kind, std::atomic<int>& opens) : m_kind(kind), m_opens(opens) {}
            std::uint8_t kind() const override { return m_kind; }
            void on_open(const session::ChanContext&) override { ++m_opens; }
            velorn::core::link::chan::ChanResult<void> on_message(std::span<const std::uint8_t>, std::uint8_t) override {
                return {};
            }
            void on_close(const session::CloseCause&) override {}

          private:
            std::uint8_t m_kind;
            std::atomic<int>& m_opens;
        };
        return std::make_unique<Counting>(m_kind, opens);
    }
    std::atomic<int> opens{0};

  private:
    std::uint8_t m_kind;
};

// A channel past the consent check when the stop runs, opening after the stop took its list: refused
// with the pause's code on its session, its service never reached, nothing left in the ledger.
TEST(EmergencyStop, AChannelOpeningAfterTheStopsListIsRefused) {
    AppHarness h;
    const session::PeerRecord peer{"desk", "linux", "", 34};
    auto link = std::make_shared<StopLink>(peer);
    session::session_registry()->insert_live(34, link);
    session::LinkContext context;
    auto service = std::make_shared<CountingService>(static_cast<std::uint8_t>(session::ChanKind::Screen));
    context.register_service(service);
    consent::consent_attach_session(context);
    auto late = context.service(service->kind())->accept(peer, "");
    ASSERT_TRUE(late);

    link_emergency_stop_all(h.app(), "chord");
    (*late)->on_open({peer, nullptr, 16, nullptr, service->kind(), link});

    EXPECT_TRUE(eventually([&] {
        std::lock_guard lock(link->mutex);
        return !link->closed_channels.empty();
    }));
    {
        std::lock_guard lock(link->mutex);
        EXPECT_EQ(link->closed_channels, (std::vector<std::pair<std::uint8_t, std::uint8_t>>{{16, 8}}));
    }
    EXPECT_EQ(service->opens.load(), 0);
    EXPECT_TRUE(consent::consent_list().empty());
    session::session_registry()->remove_live(34, link.get());
}

TEST(EmergencyStop, SourcesDecideTheAuditWordsAndTheNotification) {
    AppHarness h;
    const struct {
        const char* source;
        const char* event;
        const char* reason;
        bool notified;
    } cases[] = {
        {"indicator", "stop", "indicator", false},
        {"kvm", "emergency", "kvm", true},
        {"Chord", "emergency", "other", true},
        {"a_source_word_that_is_longer_than_forty_chars", "emergency", "other", true},
    };
    std::size_t notes = 0;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        link_emergency_stop_all(h.app(), c.source);
        const auto lines = audit_lines();
        ASSERT_EQ(lines.size(), i + 1) << c.source;
        EXPECT_EQ(lines.back()["event"], c.event) << c.source;
        EXPECT_EQ(lines.back()["reason"], c.reason) << c.source;
        notes += c.notified;
        EXPECT_EQ(h.shell().notifications().size(), notes) << c.source;
    }
}

TEST(EmergencyStop, TheKvmNoticeStopsOnlyForTheEmergencyCode) {
    AppHarness h;
    const struct {
        const char* payload;
        bool stops;
    } cases[] = {
        {R"({"code":"other"})", false},
        {R"("emergency")", false},
        {R"({"code":["emergency"]})", false},
        {"not json", false},
        {R"({"code":"emergency","extra":1})", true},
    };
    std::size_t stops = 0;
    for (const auto& c : cases) {
        h.app().notify_listeners("kvm:notice", c.payload);
        stops += c.stops;
        EXPECT_EQ(audit_lines().size(), stops) << c.payload;
    }
    ASSERT_EQ(audit_lines().back()["reason"], "kvm");
}

// A sink that ignores everything: it only holds the capture slot.
class IdleSink final : public velorn::platform::input::CaptureSink {
  public:
    bool key(std::uint16_t, bool) override { return false; }
    bool pointer_event() override { return false; }
    void error(const std::string&) override {}
    void pointer_position(int, int) override {}
    bool remote_active() override { return false; }
};

// The watcher runs while someone uses this device; when the capture is taken it says so in the
// indicator state, and the user is told once per run.
TEST(ChordWatcher, ABusyCaptureIsReportedOnceAndTheWatcherStopsWithTheLastRow) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (run under xvfb-run)";
    AppHarness h;
    auto held = velorn::platform::input::capture_start(velorn::platform::input::CaptureMode::Passive,
                                                       std::make_shared<IdleSink>());
    ASSERT_TRUE(held) << held.error();
    auto indicator_says = [&](const std::string& status) {
        return eventually([&] {
            const auto events = h.shell().emitted_named("link:indicator");
            return !events.empty() && nlohmann::json::parse(events.back().payload)["emergency"] == status;
        });
    };
    const session::PeerRecord peer{"desk", "linux", "", 41};
    for (int round = 0; round < 2; ++round) {
        const auto id = consent::consent_add(peer, audit::ConsentScope::Screen, 5, 16, {}).value();
        EXPECT_TRUE(indicator_says("failed:capture_busy")) << round;
        consent::consent_remove(id);
        EXPECT_TRUE(indicator_says("off")) << round;
    }
    const auto notes = h.shell().notifications();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].first, "Acil durdurma tuşları kullanılamıyor");
    EXPECT_NE(notes[0].second.find("Ctrl+Alt+Shift+F12"), std::string::npos);
    EXPECT_NE(notes[0].second.find("capture_busy"), std::string::npos);

    // With the capture free the watcher gets it, and gives it back when the last row goes.
    (*held)->stop();
    const auto id = consent::consent_add(peer, audit::ConsentScope::Screen, 5, 16, {}).value();
    EXPECT_TRUE(indicator_says("ready"));
    consent::consent_remove(id);
    EXPECT_TRUE(indicator_says("off"));
    EXPECT_EQ(velorn::app::link::emergency::emergency_watcher_status(), "off");
}

TEST(IndicatorRows, ConsentsAndTheControllerMakeOneRowPerDevice) {
    using velorn::app::link::indicator::indicator_rows;
    using velorn::app::link::indicator::indicator_state_json;
    std::vector<consent::ConsentEntry> consents = {
        {{"B", "linux", "", 2}, 1, 1000, audit::ConsentScope::Audio, 6, 10},
        {{"B", "linux", "", 2}, 2, 900, audit::ConsentScope::Screen, 5, 12},
        {{"A \u2028</script>", "linux", "", 1}, 3, 950, audit::ConsentScope::Tunnel, 12, 14},
    };
    const auto rows = indicator_rows(consents, velorn::app::link::indicator::KvmController{"ctl", 2, 800});
    EXPECT_EQ(indicator_state_json(rows, "").dump(),
              R"({"active":true,"rows":[)"
              R"({"deviceId":2,"name":"B","scopes":["input","screen","audio"],"since":800},)"
              R"({"deviceId":1,"name":"A )" "\u2028" R"(</script>","scopes":["tunnel"],"since":950}],)"
              R"("emergency":"off","onTop":"native"})");
    EXPECT_EQ(indicator_state_json({}, "failed:capture_busy").dump(),
              R"({"active":false,"rows":[],"emergency":"failed:capture_busy","onTop":"native"})");
}

}  // namespace
}  // namespace emergency_stop_test
