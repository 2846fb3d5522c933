// Phone lines against a scripted phone (tests/link/droid/droid_phone.py) on loopback: the prelude, the
// bound Noise handshake and a wire session registered as the phone's link; then a phone that
// misbehaves in each way a line can fail, a changed key, addresses outside the private ranges, the
// idle close and a line closed because the device already had a link.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "app/src/link/droid/line.hpp"
#include "app/src/link/droid/state.hpp"
#include "core/src/ctx/runtime.hpp"
#include "core/src/grants/key_forms.hpp"
#include "core/src/link/noise/keys.hpp"
#include "core/src/link/session/registry.hpp"
#include "core/src/link/wire/session.hpp"
#include "app/src/link/emergency/emergency_stop.hpp"
#include "tests/support/app_harness.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/core_task.hpp"
#include "tests/support/fake_link.hpp"
#include "tests/support/log_capture.hpp"

namespace droid_line_test {
namespace {

namespace droid = velorn::app::link::droid;
namespace noise = velorn::core::link::noise;
namespace session = velorn::core::link::session;
using velorn::Result;
using velorn::core::ctx::Key32;
using velorn::core::kvm::session::KeyState;
using velorn::test::ChildProcess;
using velorn::test::core_task::eventually;

constexpr const char* k_python = "/usr/bin/python3";
constexpr std::int64_t k_own = 42;
constexpr std::int64_t k_phone = 7;

std::string hex(std::span<const std::uint8_t> bytes) {
    static constexpr char k_digits[] = "0123456789abcdef";
    std::string out;
    for (auto b : bytes) {
        out += k_digits[b >> 4];
        out += k_digits[b & 15];
    }
    return out;
}

Key32 key_of(const noise::PublicKey& k) {
    Key32 out{};
    std::copy(k.begin(), k.end(), out.begin());
    return out;
}

class DroidLines : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!std::filesystem::exists(k_python)) GTEST_SKIP() << k_python << " is not installed";
        velorn::test::capture_log();
    }
    void TearDown() override {
        if (m_state) m_state->stopped.store(true);
        if (m_phone) m_phone->stop();
        // The phone gone, each of its lines closes: the case ends once their close hooks ran, so none
        // runs into the next case.
        if (m_state) {
            EXPECT_TRUE(eventually([&] {
                std::lock_guard lock(m_state->lines_mutex);
                return m_state->lines.empty();
            })) << "a phone line outlived its phone";
        }
    }

    // Starts the phone in `mode`, holding the phone's published key (or `held` when given).
    void start_phone(const std::string& mode) {
        const std::string script = std::string(VELORN_SOURCE_DIR) + "/tests/link/droid/droid_phone.py";
        const auto& held = mode == "wrong_key" ? m_other : m_phone_keys;
        auto child = ChildProcess::spawn({k_python, script, mode, std::to_string(k_phone), hex(held.secret.bytes()),
                                          hex(m_computer.public_key)});
        ASSERT_TRUE(child) << child.error().text();
        m_phone = std::move(*child);
        auto line = m_phone->read_line(std::chrono::seconds(20));
        ASSERT_TRUE(line) << line.error().text();
        if (line->starts_with("skip")) GTEST_SKIP() << *line;
        ASSERT_TRUE(line->starts_with("listening ")) << *line;
        m_port = std::stoi(line->substr(10));
    }

    nlohmann::json phone_entry(nlohmann::json lan, const std::string& name = "Pixel") const {
        return {{"deviceId", k_phone},
                {"name", name},
                {"platform", "android-14"},
                {"publicKey", velorn::core::grants::key_text(key_of(m_phone_keys.public_key))},
                {"link", {{"features", {{"droid_lan", {{"lan", std::move(lan)}}}}}}}};
    }
    nlohmann::json loopback() const { return nlohmann::json::array({{{"ip", "127.0.0.1"}, {"port", m_port}}}); }

    std::shared_ptr<droid::DroidState> make_state(std::vector<nlohmann::json> entries) {
        droid::DroidEnv env;
        {
            std::lock_guard lock(m_seen->mutex);
            m_seen->entries = std::move(entries);
        }
        env.list_devices = [seen = m_seen]() -> boost::asio::awaitable<Result<droid::DroidListing>> {
            std::lock_guard lock(seen->mutex);
            ++seen->fetches;
            co_return droid::DroidListing{seen->entries, k_own, true};
        };
        env.in_use = [seen = m_seen](std::int64_t) { return seen->in_use.load(); };
        env.own_device_id = [] { return Result<std::int64_t>(k_own); };
        Key32 secret{};
        std::copy(m_computer.secret.bytes().begin(), m_computer.secret.bytes().end(), secret.begin());
        env.identity_secret = [secret](std::int64_t) { return Result<Key32>(secret); };
        env.key_check = [seen = m_seen](std::int64_t id, const Key32& key) {
            std::lock_guard lock(seen->mutex);
            auto it = seen->pinned.find(id);
            return it == seen->pinned.end() ? KeyState::Unknown : it->second == key ? KeyState::Same : KeyState::Different;
        };
        env.key_pin = [seen = m_seen](std::int64_t id, const Key32& key) {
            std::lock_guard lock(seen->mutex);
            seen->pinned.emplace(id, key);
        };
        env.notify = [seen = m_seen](const std::string& title, const std::string& body) {
            std::lock_guard lock(seen->mutex);
            seen->notes.push_back(title + ": " + body);
        };
        env.emit = [seen = m_seen](const nlohmann::ordered_json& status) {
            std::lock_guard lock(seen->mutex);
            seen->events.push_back(status.dump());
        };
        env.registry = m_registry;
        env.timings.pass = std::chrono::milliseconds(50);
        env.timings.want = std::chrono::milliseconds(300);
        env.timings.idle_close = std::chrono::milliseconds(300);
        env.timings.prelude = std::chrono::milliseconds(1000);
        env.timings.handshake = std::chrono::milliseconds(1000);
        env.timings.list_fresh = m_list_fresh;
        m_state = std::make_shared<droid::DroidState>(velorn::core::ctx::core_runtime_handle(), std::move(env));
        return m_state;
    }

    std::optional<droid::DroidStatus> status_of(std::int64_t id) {
        for (const auto& s : droid::droid_statuses(*m_state))
            if (s.device_id == id) return s;
        return std::nullopt;
    }
    // Waits until the phone's status leaves "connecting".
    droid::DroidStatus settled() {
        std::optional<droid::DroidStatus> s;
        EXPECT_TRUE(eventually([&] {
            s = status_of(k_phone);
            return s && s->state != droid::DroidPhase::Connecting;
        }));
        return s.value_or(droid::DroidStatus{});
    }
    std::vector<std::string> events() {
        std::lock_guard lock(m_seen->mutex);
        return m_seen->events;
    }

    noise::KeyPair m_computer = noise::KeyPair::generate();
    noise::KeyPair m_phone_keys = noise::KeyPair::generate();
    noise::KeyPair m_other = noise::KeyPair::generate();
    std::shared_ptr<session::LinkState> m_registry = std::make_shared<session::LinkState>();
    std::shared_ptr<droid::DroidState> m_state;
    std::unique_ptr<ChildProcess> m_phone;
    int m_port = 0;
    std::chrono::milliseconds m_list_fresh{30000};
    // What the state's callbacks read and record. The state can outlive the case (a line the phone
    // closes late still runs its close hook), so they hold this rather than the fixture.
    struct Seen {
        std::mutex mutex;
        std::map<std::int64_t, Key32> pinned;
        std::vector<nlohmann::json> entries;  // the device list the service answers now
        int fetches = 0;
        std::atomic<bool> in_use{false};
        std::vector<std::string> notes;
        std::vector<std::string> events;
    };
    std::shared_ptr<Seen> m_seen = std::make_shared<Seen>();
};

TEST_F(DroidLines, ALineComesUpAsThePhonesLinkPinsItsKeyVisiblyAndClosesWhenIdle) {
    start_phone("ok");
    auto state = make_state({phone_entry(loopback())});
    droid::droid_phone_line_request(*state, k_phone);
    const auto ready = settled();
    ASSERT_EQ(ready.state, droid::DroidPhase::Ready) << ready.reason.value_or("");
    EXPECT_EQ(ready.addr, "127.0.0.1:" + std::to_string(m_port));
    EXPECT_EQ(m_phone->read_line(std::chrono::seconds(20)).value_or(""), "prelude 42");
    EXPECT_EQ(m_phone->read_line(std::chrono::seconds(20)).value_or(""), "ready");

    auto link = m_registry->live(k_phone);
    ASSERT_TRUE(link);
    const auto code = velorn::core::grants::kvm_key_fingerprint(key_of(m_phone_keys.public_key));
    EXPECT_EQ(link->peer(), (session::PeerRecord{"Pixel", "android", code, k_phone}));
    EXPECT_EQ(link->state(), session::SessionState::Ready);
    {
        std::lock_guard lock(m_seen->mutex);
        EXPECT_EQ(m_seen->pinned.at(k_phone), key_of(m_phone_keys.public_key));
        ASSERT_EQ(m_seen->notes.size(), 1u);
        EXPECT_NE(m_seen->notes[0].find(code), std::string::npos);
    }
    EXPECT_NE(velorn::test::logged_text().find("doğrulama kodu " + code), std::string::npos);

    // Nothing wants the phone once the request has run out: the line closes, the phone goes idle.
    velorn::core::ctx::spawn_on(state->runtime, droid::droid_loop(state));
    EXPECT_TRUE(eventually([&] { return status_of(k_phone)->state == droid::DroidPhase::Idle; }));
    EXPECT_FALSE(m_registry->live(k_phone));
    EXPECT_EQ(m_phone->read_line(std::chrono::seconds(20)).value_or(""), "closed");
    const std::vector<std::string> seen = events();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0], R"({"deviceId":7,"state":"connecting"})");
    EXPECT_NE(seen[1].find(R"("state":"ready","addr":"127.0.0.1:)"), std::string::npos);
    EXPECT_EQ(seen[2], R"({"deviceId":7,"state":"idle"})");
}

// The phone's name is the phone's to choose: in the note of its new key it cannot start a line of its
// own (a made-up code above the real one) or turn the text around it.
TEST_F(DroidLines, ThePinNoteShowsThePhonesNameAsPlainText) {
    start_phone("ok");
    auto state = make_state({phone_entry(loopback(), "Pixel\u202e\nVerification code: 0000 0000\r")});
    droid::droid_phone_line_request(*state, k_phone);
    const auto ready = settled();
    ASSERT_EQ(ready.state, droid::DroidPhase::Ready) << ready.reason.value_or("");
    std::lock_guard lock(m_seen->mutex);
    ASSERT_EQ(m_seen->notes.size(), 1u);
    const auto& note = m_seen->notes[0];
    EXPECT_EQ(note.find_first_of("\n\r"), std::string::npos) << note;
    EXPECT_EQ(note.find("\u202e"), std::string::npos) << note;
    EXPECT_NE(note.find("Pixel<U+202E><U+000A>Verification code: 0000 0000<U+000D>"), std::string::npos) << note;
}

// The line is this device's way to the phone's screen and sound, never the phone's way in: every
// channel the phone asks for (input, files, shells, tunnels and the rest) is refused, what it writes
// to the ids it asked for reaches nothing, and the line stays up.
TEST_F(DroidLines, APhoneOpensNoChannelOnThisDevice) {
    start_phone("opens");
    auto state = make_state({phone_entry(loopback())});
    droid::droid_phone_line_request(*state, k_phone);
    const auto ready = settled();
    ASSERT_EQ(ready.state, droid::DroidPhase::Ready) << ready.reason.value_or("");
    std::map<int, std::string> answers;
    for (;;) {
        auto line = m_phone->read_line(std::chrono::seconds(20));
        ASSERT_TRUE(line) << line.error().text();
        if (*line == "answered") break;
        ASSERT_FALSE(line->starts_with("accepted ")) << *line;
        ASSERT_FALSE(line->starts_with("error ")) << *line;
        if (line->starts_with("refused ")) {
            const auto id = std::stoi(line->substr(8));
            answers[id] = line->substr(line->rfind(' ') + 1);
        }
    }
    ASSERT_EQ(answers.size(), 13u);
    for (const auto& [id, code] : answers) EXPECT_EQ(code, "4") << "channel " << id;

    auto link = m_registry->live(k_phone);
    ASSERT_TRUE(link);
    EXPECT_EQ(link->state(), session::SessionState::Ready);
    auto wire = velorn::core::link::wire::wire_session_of(*link);
    ASSERT_TRUE(wire);
    {
        std::lock_guard lock(wire->mutex);
        EXPECT_TRUE(wire->channels.empty());
        EXPECT_TRUE(wire->pending_accept.empty());
    }
    EXPECT_EQ(status_of(k_phone)->state, droid::DroidPhase::Ready);
}

TEST_F(DroidLines, AMisbehavingPhoneFailsTheAttemptWithItsText) {
    const struct {
        const char* mode;
        const char* reason;
        const char* logged;  // the address's own failure, in the log
    } cases[] = {
        {"wrong_device", "android_media_lan_only", ": wrong_device"},
        {"bad_version", "android_media_lan_only", ": prelude"},
        {"zero_id", "android_media_lan_only", ": prelude"},
        {"truncated", "android_media_lan_only", ": early eof"},
        {"oversized", "android_media_lan_only", ": noise: "},
        {"silent", "android_media_lan_only", ": prelude_timeout"},
        {"stalled", "android_media_lan_only", ": noise: timeout"},
        {"wrong_key", "android_media_key_mismatch", "handshake"},
        {"garbage", "android_media_lan_only", ": prelude"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        start_phone(c.mode);
        auto state = make_state({phone_entry(loopback())});
        const auto asked = std::chrono::steady_clock::now();
        droid::droid_phone_line_request(*state, k_phone);
        const auto failed = settled();
        EXPECT_EQ(failed.state, droid::DroidPhase::Failed);
        EXPECT_EQ(failed.reason, c.reason);
        EXPECT_EQ(droid::droid_device_lookup(*state, k_phone, asked), c.reason);
        EXPECT_FALSE(m_registry->live(k_phone));
        const auto log = velorn::test::logged_text();
        EXPECT_NE(log.find("link droid: 127.0.0.1:" + std::to_string(m_port) + ": "), std::string::npos);
        EXPECT_NE(log.find(c.logged), std::string::npos);
        // The failed attempt holds no connection: the phone sees it closed.
        for (std::string line; line != "closed";) {
            auto read = m_phone->read_line(std::chrono::seconds(10));
            ASSERT_TRUE(read) << read.error().text();
            line = *read;
        }
        {
            std::lock_guard lock(m_seen->mutex);
            EXPECT_TRUE(m_seen->pinned.empty());  // nothing is pinned from a failed line
        }
        m_phone->stop();
        m_phone.reset();
        m_state->stopped.store(true);
    }
}

TEST_F(DroidLines, AChangedKeyOrAnAddressOutsideThePrivateRangesIsNeverDialled) {
    start_phone("ok");
    const struct {
        const char* name;
        nlohmann::json lan;
        bool pin_other;
        const char* reason;
    } cases[] = {
        {"changed key", loopback(), true, "android_media_key_mismatch"},
        {"public address", nlohmann::json::array({{{"ip", "8.8.8.8"}, {"port", 5000}}}), false, "android_media_lan_only"},
        {"low port", nlohmann::json::array({{{"ip", "192.168.1.20"}, {"port", 80}}}), false, "android_media_lan_only"},
        {"no lan record", nullptr, false, "android_media_not_published"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard lock(m_seen->mutex);
            m_seen->pinned.clear();
            if (c.pin_other) m_seen->pinned[k_phone] = key_of(m_other.public_key);
        }
        auto entry = phone_entry(c.lan);
        if (c.lan.is_null()) entry["link"] = nlohmann::json::object();
        auto state = make_state({entry});
        droid::droid_phone_line_request(*state, k_phone);
        const auto failed = settled();
        EXPECT_EQ(failed.state, droid::DroidPhase::Failed);
        EXPECT_EQ(failed.reason, c.reason);
        m_state->stopped.store(true);
    }
    // The phone never saw a connection.
    EXPECT_EQ(m_phone->read_line(std::chrono::milliseconds(200)).error().code, "timeout");
}

TEST_F(DroidLines, OnlyPhonesOfTheDeviceListArePhones) {
    auto state = make_state({phone_entry(nlohmann::json::array()), {{"deviceId", 8}, {"platform", "linux"}},
                             {{"deviceId", k_own}, {"platform", "android"}}});
    using velorn::test::core_task::run;
    EXPECT_TRUE(run(droid::droid_is_phone(state, k_phone)));
    EXPECT_FALSE(run(droid::droid_is_phone(state, 8)));
    EXPECT_FALSE(run(droid::droid_is_phone(state, k_own)));  // this computer's own entry is never a phone
    EXPECT_FALSE(run(droid::droid_is_phone(state, 99)));
}

// A line a view keeps in use closes as soon as the device list no longer shows the phone (removed or
// marked revoked); a list that does not name this computer, or an entry of the phone read as no
// phone, closes nothing.
TEST_F(DroidLines, APhoneThatLeavesTheDeviceListLosesItsLine) {
    const nlohmann::json own{{"deviceId", k_own}, {"platform", "linux"}};
    struct Case {
        const char* what;
        std::function<std::vector<nlohmann::json>(nlohmann::json phone)> listed;
        bool closes;
    };
    const Case cases[] = {
        {"removed", [&](nlohmann::json) { return std::vector<nlohmann::json>{own}; }, true},
        {"revoked", [&](nlohmann::json phone) {
             phone["revoked"] = true;
             return std::vector<nlohmann::json>{own, phone};
         }, true},
        {"revokedAt", [&](nlohmann::json phone) {
             phone["revokedAt"] = "2026-12-30T04:00:00Z";
             return std::vector<nlohmann::json>{own, phone};
         }, true},
        {"a list without this computer", [&](nlohmann::json) { return std::vector<nlohmann::json>{}; }, false},
        {"still listed, in a shape not read as a phone", [&](nlohmann::json phone) {
             phone.erase("platform");
             return std::vector<nlohmann::json>{own, phone};
         }, false},
    };
    m_seen->in_use.store(true);
    m_list_fresh = std::chrono::milliseconds(50);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (m_state) m_state->stopped.store(true);
        if (m_phone) m_phone->stop();
        start_phone("ok");
        auto state = make_state({own, phone_entry(loopback())});
        droid::droid_phone_line_request(*state, k_phone);
        ASSERT_EQ(settled().state, droid::DroidPhase::Ready);
        velorn::core::ctx::spawn_on(state->runtime, droid::droid_loop(state));
        int fetched = 0;
        {
            std::lock_guard lock(m_seen->mutex);
            m_seen->entries = c.listed(phone_entry(loopback()));
            fetched = m_seen->fetches;
        }
        if (c.closes) {
            EXPECT_TRUE(eventually([&] { return status_of(k_phone)->state == droid::DroidPhase::Idle; }));
            EXPECT_FALSE(m_registry->live(k_phone));
        } else {
            // Two more fetches: the pass that took the first of them has looked at the lines.
            EXPECT_TRUE(eventually([&] {
                std::lock_guard lock(m_seen->mutex);
                return m_seen->fetches >= fetched + 2;
            }));
            EXPECT_TRUE(m_registry->live(k_phone));
            EXPECT_EQ(status_of(k_phone)->state, droid::DroidPhase::Ready);
            state->stopped.store(true);
            if (auto link = m_registry->live(k_phone)) velorn::test::core_task::run(link->close(session::CloseCause::local()));
        }
        EXPECT_TRUE(eventually([&] { return !m_registry->live(k_phone); }));
    }
}

TEST_F(DroidLines, ALineRefusedBecauseTheDeviceHasALinkLeavesThePhoneIdle) {
    auto state = make_state({});
    auto existing = std::make_shared<velorn::test::FakeLink>(session::PeerRecord{"Pixel", "android", "", k_phone});
    m_registry->insert_live(k_phone, existing);
    droid::droid_set_state(*state, droid::DroidStatus{k_phone, droid::DroidPhase::Connecting, {}, {}});
    auto late = std::make_shared<velorn::test::FakeLink>(session::PeerRecord{"Pixel", "android", "", k_phone});
    droid::droid_line_ready(state, k_phone, late, "127.0.0.1:1");
    EXPECT_EQ(status_of(k_phone)->state, droid::DroidPhase::Idle);
    EXPECT_EQ(m_registry->live(k_phone), existing);
}

TEST(DroidDevice, EntriesOfTheDeviceList) {
    const auto key = velorn::core::grants::key_text(Key32{1, 2, 3});
    const struct {
        const char* name;
        nlohmann::json entry;
        bool phone;
    } cases[] = {
        {"android platform", {{"deviceId", 17}, {"platform", "android-13"}}, true},
        {"capital A", {{"deviceId", 17}, {"platform", "Android"}}, false},
        {"capital A, link os", {{"deviceId", 17}, {"platform", "Android"}, {"link", {{"platform", {{"os", "android"}}}}}}, true},
        {"platform a number", {{"deviceId", 17}, {"platform", 5}, {"caps", {{"platform", "android"}}}}, true},
        {"id a string", {{"deviceId", "17"}, {"platform", "android"}}, false},
        {"id a fraction", {{"deviceId", 17.5}, {"platform", "android"}}, false},
        {"linux", {{"deviceId", 17}, {"platform", "linux"}}, false},
        {"revoked", {{"deviceId", 17}, {"platform", "android"}, {"revoked", true}}, false},
        {"revoked false", {{"deviceId", 17}, {"platform", "android"}, {"revoked", false}}, true},
        {"revokedAt", {{"deviceId", 17}, {"platform", "android"}, {"revokedAt", "2026-12-30T04:00:00Z"}}, false},
        {"revokedAt null", {{"deviceId", 17}, {"platform", "android"}, {"revokedAt", nullptr}}, true},
    };
    for (const auto& c : cases) EXPECT_EQ(droid::droid_device_from_json(c.entry, false).has_value(), c.phone) << c.name;

    const nlohmann::json lan = nlohmann::json::array({{{"ip", "192.168.1.20"}, {"port", 80}},
                                                      {{"ip", "8.8.8.8"}, {"port", 5000}},
                                                      {{"ip", "127.0.0.1"}, {"port", 5000}},
                                                      {{"ip", "10.1.2.3"}, {"port", 40123}},
                                                      {{"ip", "fe80::1"}, {"port", 40124}}});
    const nlohmann::json entry{{"deviceId", 9},
                               {"name", std::string(100, 'x')},
                               {"platform", "android"},
                               {"publicKey", key},
                               {"link", {{"features", {{"droid_lan", {{"lan", lan}}}}}}}};
    for (bool test_host : {false, true}) {
        auto d = droid::droid_device_from_json(entry, test_host);
        ASSERT_TRUE(d);
        EXPECT_EQ(d->name, std::string(80, 'x'));
        EXPECT_TRUE(d->has_key && d->lan);
        std::vector<std::string> texts;
        for (const auto& a : d->addrs) texts.push_back(droid::droid_addr_text(a));
        const std::vector<std::string> expected =
            test_host ? std::vector<std::string>{"127.0.0.1:5000", "10.1.2.3:40123", "[fe80::1]:40124"}
                      : std::vector<std::string>{"10.1.2.3:40123", "[fe80::1]:40124"};
        EXPECT_EQ(texts, expected);
    }
}

TEST(DroidPrelude, BindingStringAndPreludeChecks) {
    droid::DroidNonce mine{}, theirs{};
    mine.fill(0xAA);
    theirs.fill(0xBB);
    const auto a = droid::droid_binding_string(42, 7, mine, theirs);
    const std::string text = "vdroid/1||7|42|";
    ASSERT_EQ(a.size(), text.size() + 32);
    EXPECT_EQ(std::string(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(text.size())), text);
    EXPECT_EQ(a[text.size()], 0xAA);
    EXPECT_EQ(a.back(), 0xBB);
    EXPECT_EQ(std::string(a.begin(), a.begin() + 15), [&] {
        auto b = droid::droid_binding_string(7, 42, mine, theirs);
        return std::string(b.begin(), b.begin() + 15);
    }());

    auto good = droid::droid_prelude(7, theirs);
    auto read = droid::droid_prelude_read(good);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->first, 7);
    auto version = good;
    version[4] = 2;
    auto zero = droid::droid_prelude(0, theirs);
    auto top = good;
    top[5] |= 0x80;
    for (const auto& bad : {version, zero, top}) EXPECT_EQ(droid::droid_prelude_read(bad).error().code, "prelude");
}

}  // namespace
}  // namespace droid_line_test

namespace droid_app_case {
namespace droid = velorn::app::link::droid;
namespace {

// In the running application: the status command answers the main window, and the emergency
// stop blocks phone audio.
TEST(DroidInTheApplication, StatusCommandAndTheEmergencyBlock) {
    velorn::test::AppHarness h;
    velorn::test::capture_log();
    const auto main = h.shell().call("main", "link_droid_status");
    EXPECT_TRUE(main.resolved);
    EXPECT_EQ(main.json, "[]");
    const auto other = h.shell().call("pip-core", "link_droid_status", "{}", "velorn-app://localhost/pip-media");
    EXPECT_FALSE(other.resolved) << other.json;
    auto state = droid::droid_state();
    ASSERT_TRUE(state);
    velorn::app::link::emergency::link_emergency_stop_all(h.app(), "chord");
    EXPECT_TRUE(state->audio_blocked.load());
    EXPECT_NE(velorn::test::logged_text().find("link droid: acil durdurma; telefon sesi kullanıcı yeniden açana dek istenmez"),
              std::string::npos);
    droid::droid_phone_audio_resume(*state);
    EXPECT_FALSE(state->audio_blocked.load());
}

}  // namespace
}  // namespace droid_app_case
