// A peer without any grant asking again and again for channels this device refuses, through the real
// consent gate: each peer and kind costs one audit line, one `link:consent` and one notice per burst
// (the rest counted into one more), the earlier lines of the audit log stay, and a peer that keeps
// asking past its budget is closed as a protocol failure.

#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>

#include "app/src/lib/app_dirs.hpp"
#include "app/src/link/app_env.hpp"
#include "core/src/grants/store.hpp"
#include "core/src/link/audit/audit_log.hpp"
#include "core/src/link/consent/check.hpp"
#include "core/src/link/consent/refusal_bursts.hpp"
#include "core/src/link/frame/link_frame.hpp"
#include "core/src/link/session/channel_open.hpp"
#include "core/src/link/session/frame_dispatch.hpp"
#include "core/src/link/session/registry.hpp"
#include "core/src/link/start/link_core_start.hpp"
#include "tests/link/session/session_pair.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_home.hpp"

namespace velorn::test::session_pair {
namespace session_open_flood_test {

namespace frame = core::link::frame;
namespace consent = core::link::consent;
namespace audit = core::link::audit;
using nlohmann::json;

constexpr std::uint8_t k_mic = 7;
constexpr std::uint8_t k_shell = 11;

// `link:consent` events, from the runtime's threads.
struct ConsentEvents {
    std::mutex mutex;
    std::vector<json> events;

    std::vector<json> of(std::uint8_t kind) {
        std::lock_guard lock(mutex);
        std::vector<json> out;
        for (const auto& e : events)
            if (e["purpose"] == audit::chan_kind_name(kind)) out.push_back(e);
        return out;
    }
};

class OpenFlood : public ::testing::Test {
  protected:
    void SetUp() override {
        capture_log();
        core::link::start::replace_link_data_folder(dir.path());  // the audit log of this case alone
        env = std::make_shared<app::link::AppEnvironment>(app::lib::AppDirs{}, nullptr);
        env->set_emitter([seen = consent_events](std::string_view name, const json& payload) {
            if (name != "link:consent") return;
            std::lock_guard lock(seen->mutex);
            seen->events.push_back(payload);
        });
        core::ctx::set_core_host(env);
        // No grant at all: every kind the peer asks for is refused "not_granted".
        core::grants::grants_store_set(std::make_shared<core::grants::GrantsStore>(
            dir.path(), core::grants::GrantsFile{}, core::grants::UsageMap{}));
        consent::refusal_burst_set_window(5s);  // far longer than either test's requests take
        consent::refusal_burst_reset();          // an earlier test's burst of the same peer and kind

        m_rig = Rig::start();
        options.raw_b = true;
        std::string why;
        pair = make_pair(*m_rig, options, &why);
        ASSERT_TRUE(pair) << why;
        a = pair->a.session;
        pair->a.context->set_gate(std::make_shared<consent::ConsentGate>());
        // The consent notices reach the peer through the live session of its device.
        ls::session_registry()->insert_live(200, a);
    }

    void TearDown() override {
        ls::session_registry()->remove_live(200, a.get());
        core::ctx::withdraw_core_host(env.get());  // the first host set stays until withdrawn
    }

    static ls::LinkRecord open_record(std::uint8_t id, std::uint8_t kind) {
        ls::LinkRecord r{ls::k_record_open, {id, kind}};
        frame::put_u32le(r.payload, 0);
        return r;
    }

    // b (200, the greater id) opens odd counter ids.
    static std::uint8_t odd_id(int i) { return static_cast<std::uint8_t>(17 + 2 * (i % 100)); }

    std::vector<json> consent_lines(std::uint8_t kind) {
        auto log = audit::read_audit_log(dir.path());
        EXPECT_TRUE(log);
        std::vector<json> out;
        for (const auto& r : log->records)
            if (r["event"] == "consent" && r["purpose"] == audit::chan_kind_name(kind)) out.push_back(r);
        return out;
    }

    TempDir dir;
    std::shared_ptr<app::link::AppEnvironment> env;
    std::shared_ptr<ConsentEvents> consent_events = std::make_shared<ConsentEvents>();
    std::unique_ptr<Rig> m_rig;
    PairOptions options;
    std::unique_ptr<Pair> pair;
    std::shared_ptr<ls::LinkSession> a;
};

TEST_F(OpenFlood, RefusalsOfOnePeerAndKindAreReportedOncePerBurstWithTheirCount) {
    // Twenty requests for the microphone and ten for the shell, each answered before the next.
    for (int i = 0; i < 30; ++i) {
        const std::uint8_t kind = i % 3 == 2 ? k_shell : k_mic;
        raw_send(pair->b, 0, frame::control_frame(std::vector<ls::LinkRecord>{open_record(odd_id(i), kind)}));
        auto refused = raw_await_record(
            pair->b, [](const ls::LinkRecord& r) { return r.kind == frame::k_record_refused; });
        ASSERT_TRUE(refused) << i;
        EXPECT_EQ(refused->payload, (Bytes{odd_id(i), ls::k_refuse_not_granted}));
    }
    for (auto [kind, total] : {std::pair{k_mic, 20}, std::pair{k_shell, 10}}) {
        SCOPED_TRACE(int(kind));
        // The first at once; the others in one more event when the window ends.
        ASSERT_TRUE(eventually([&] { return consent_events->of(kind).size() == 2; }));
        const auto events = consent_events->of(kind);
        EXPECT_FALSE(events[0].contains("count"));
        EXPECT_EQ(events[1]["count"], total - 1);
        EXPECT_EQ(events[1]["state"], "not_granted");
        EXPECT_EQ(events[1]["deviceId"], 200);
        const auto lines = consent_lines(kind);
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_FALSE(lines[0].contains("count"));
        EXPECT_EQ(lines[0]["result"], "not_granted");
        EXPECT_EQ(lines[1]["count"], total - 1);
        EXPECT_EQ(lines[1]["result"], "not_granted");
    }
    // Thirty refusals are within the budget: the session stays.
    EXPECT_EQ(a->state(), ls::SessionState::Ready);
}

TEST_F(OpenFlood, AFloodKeepsTheEarlierAuditLinesAndClosesThePeer) {
    // An audit log just under its size limit: a few hundred new lines would push its older half out.
    const auto file = dir.path() / std::string(audit::k_audit_file);
    std::size_t earlier = 0;
    {
        std::ofstream out(file);
        std::uint64_t size = 0;
        while (size < audit::k_audit_limit - 4096) {
            const std::string line =
                R"({"at":1,"event":"stop","reason":"earlier_)" + std::to_string(earlier++) + "\"}\n";
            out << line;
            size += line.size();
        }
    }

    // A few requests for a refused kind, answered; then four frames of a thousand more.
    constexpr int k_first = 3;
    std::vector<ls::LinkRecord> first;
    for (int i = 0; i < k_first; ++i) first.push_back(open_record(odd_id(i), k_mic));
    raw_send(pair->b, 0, frame::control_frame(first));
    for (int i = 0; i < k_first; ++i)
        ASSERT_TRUE(raw_await_record(
            pair->b, [](const ls::LinkRecord& r) { return r.kind == frame::k_record_refused; }));
    constexpr int k_frames = 4;
    constexpr int k_per_frame = 1000;
    for (int f = 0; f < k_frames; ++f) {
        std::vector<ls::LinkRecord> opens;
        for (int i = 0; i < k_per_frame; ++i) opens.push_back(open_record(odd_id(i), k_mic));
        try {
            raw_send(pair->b, 0, frame::control_frame(opens));
        } catch (const std::runtime_error& e) {
            // A quick session may close the line before the later frames: the close is read below.
            ASSERT_GT(f, 0) << e.what();
            break;
        }
    }

    // What the peer hears until the session's close record.
    int refusals = 0;
    int notices = 0;
    std::optional<Bytes> close_code;
    while (!close_code) {
        auto framed = raw_recv(pair->b, 0);
        ASSERT_TRUE(framed && framed->size() >= 2) << refusals << " refusals before the line ended";
        auto records = frame::link_record_read(std::span<const std::uint8_t>(*framed).subspan(2));
        ASSERT_TRUE(records);
        for (const auto& r : *records) {
            if (r.kind == frame::k_record_refused) ++refusals;
            if (r.kind == ls::k_record_consent) ++notices;
            if (r.kind == ls::k_record_session_close) close_code = r.payload;
        }
    }
    EXPECT_EQ(*close_code, Bytes{9});
    // Closed within the first frame's requests.
    EXPECT_LT(refusals, k_per_frame);
    EXPECT_EQ(notices, 0);  // the one notice of the burst came with the first requests
    ASSERT_TRUE(eventually([&] { return !pair->a.events->named("link:fail").empty(); }));
    EXPECT_EQ(a->state(), ls::SessionState::Closed);
    const auto fail = pair->a.events->named("link:fail").back();
    EXPECT_EQ(fail["cap"]["reason"]["code"], "protocol_error");
    EXPECT_EQ(fail["cap"]["reason"]["params"]["detail"], "open_flood");
    EXPECT_NE(logged_text().find("link 200: reddedilen kanal istekleri sınırı aştı"), std::string::npos);

    // One line and one event at once, one more with the count of the rest when the window ends.
    ASSERT_TRUE(eventually([&] { return consent_events->of(k_mic).size() == 2; }));
    const auto events = consent_events->of(k_mic);
    EXPECT_FALSE(events[0].contains("count"));
    EXPECT_GE(events[1]["count"].get<int>(), k_first - 1);
    const auto lines = consent_lines(k_mic);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1]["count"], events[1]["count"]);

    // Every earlier line is still there, first to last.
    auto log = audit::read_audit_log(dir.path());
    ASSERT_TRUE(log);
    ASSERT_EQ(log->records.size(), earlier + 2);
    EXPECT_EQ(log->records.front()["reason"], "earlier_0");
    EXPECT_EQ(log->records[earlier - 1]["reason"], "earlier_" + std::to_string(earlier - 1));
}

}  // namespace session_open_flood_test
}  // namespace velorn::test::session_pair
