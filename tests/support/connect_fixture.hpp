#pragma once
// Devices of one user against the stand-in service, each with its own session registry, and a fake
// session that records what the connect paths do to it.

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/src/ctx/spawn.hpp"
#include "tests/support/core_task.hpp"
#include "core/src/grants/key_forms.hpp"
#include "core/src/link/api/rate_limit.hpp"
#include "core/src/link/connect/connect_env.hpp"
#include "core/src/link/connect/hub_in.hpp"
#include "core/src/link/connect/live_session.hpp"
#include "core/src/link/connect/session_registry.hpp"
#include "core/src/link/noise/keys.hpp"
#include "core/src/net/http.hpp"
#include "tests/support/service_fixture.hpp"
#include "tests/support/test_clock.hpp"

namespace velorn::core::link::connect::testing {

using velorn::test::core_task::run;

class FakeSession final : public LiveSession {
  public:
    FakeSession(std::string id, std::int64_t peer, SessionState state = SessionState::Signaling)
        : m_id(std::move(id)), m_peer(peer), m_state(state) {}

    const std::string& session_id() const override { return m_id; }
    std::int64_t peer_device_id() const override { return m_peer; }
    SessionState state() const override { return m_state.load(); }
    bool closing() const override { return m_closing.load(); }
    boost::asio::awaitable<chan::ChanResult<void>> apply_signal(signal::Sig sig) override {
        std::lock_guard lock(m_mutex);
        m_applied.push_back(std::move(sig));
        co_return chan::ChanResult<void>{};
    }
    boost::asio::awaitable<void> close(CloseCause cause) override {
        {
            std::lock_guard lock(m_mutex);
            m_closes.push_back(std::move(cause));
        }
        m_closing = true;
        co_return;
    }
    void stop_now() override {
        m_stopped = true;
        m_closing = true;
    }
    std::shared_ptr<session::LinkHandle> link_handle() override {
        std::lock_guard lock(m_mutex);
        return m_handle;
    }
    // What link_handle() answers from now on.
    void set_handle(std::shared_ptr<session::LinkHandle> handle) {
        std::lock_guard lock(m_mutex);
        m_handle = std::move(handle);
    }
    session::SessionStatus status() override {
        std::lock_guard lock(m_mutex);
        if (m_status) return *m_status;
        return LiveSession::status();
    }

    void set_state(SessionState s) { m_state = s; }
    // What status() answers from now on.
    void set_status(session::SessionStatus s) {
        std::lock_guard lock(m_mutex);
        m_status = std::move(s);
    }
    std::vector<signal::Sig> applied() const {
        std::lock_guard lock(m_mutex);
        return m_applied;
    }
    std::vector<CloseCause> closes() const {
        std::lock_guard lock(m_mutex);
        return m_closes;
    }
    bool stopped() const { return m_stopped.load(); }

  private:
    std::string m_id;
    std::int64_t m_peer;
    std::atomic<SessionState> m_state;
    std::atomic<bool> m_closing{false};
    std::atomic<bool> m_stopped{false};
    mutable std::mutex m_mutex;
    std::vector<signal::Sig> m_applied;
    std::vector<CloseCause> m_closes;
    std::optional<session::SessionStatus> m_status;
    std::shared_ptr<session::LinkHandle> m_handle;
};

// One device of user 7: its credentials at the stand-in, its key and its registry. Sessions it
// starts are recorded and entered as fake sessions.
struct TestDevice {
    std::int64_t id = 0;
    noise::KeyPair keys = noise::KeyPair::generate();
    std::string public_key() const { return grants::key_text(keys.public_key); }
    std::shared_ptr<SessionRegistry> registry;
    std::shared_ptr<api::RateLimiter> limiter = std::make_shared<api::RateLimiter>();

    std::mutex mutex;
    std::condition_variable started_cv;
    std::vector<StartRequest> started;
    std::vector<StartRequest> starts() {
        std::lock_guard lock(mutex);
        return started;
    }
    // Waits (at most `wait`) until `n` sessions were started.
    bool wait_started(std::size_t n, std::chrono::milliseconds wait = std::chrono::milliseconds(10'000)) {
        std::unique_lock lock(mutex);
        return started_cv.wait_for(lock, wait, [&] { return started.size() >= n; });
    }
};

class ConnectTest : public test::ServiceTest {
  protected:
    void SetUp() override {
        ServiceTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        net::HttpClientOptions o;
        o.extra_ca_file = service().ca_file();
        o.resolve = {service().curl_resolve_entry()};
        auto http = net::make_http_client(o);
        ASSERT_TRUE(http) << http.error().text();
        m_http = std::shared_ptr<net::HttpClient>(std::move(*http));
    }

    // Registers the device at the stand-in and builds its registry.
    std::shared_ptr<TestDevice> device(std::int64_t id, nlohmann::json extra = nlohmann::json::object()) {
        auto d = std::make_shared<TestDevice>();
        d->id = id;
        const std::string token = "token-" + std::to_string(id);
        service().add_users({{"token", token}, {"device", std::to_string(id)}, {"key", "key-" + std::to_string(id)},
                             {"userId", 7}});
        nlohmann::json spec = {{"deviceId", id}, {"userId", 7}, {"publicKey", d->public_key()}, {"name", "dev-" + std::to_string(id)}};
        spec.update(extra);
        register_devices(spec);

        ConnectEnv env;
        auto http = m_http;
        auto base = service().base_url();
        TestDevice* raw = d.get();
        env.api_access = [http, base, token, id, raw]() {
            auto access = api_access_of(ctx::ServiceAccess{base, token, std::to_string(id), "key-" + std::to_string(id)}, http);
            if (access) access->client.limiter = raw->limiter;
            return access;
        };
        env.identity = [raw](std::int64_t own) -> Result<std::pair<session::LinkIdentity, ctx::Key32>> {
            session::LinkIdentity identity{"host", "linux", "code", own, raw->keys.secret};
            return std::pair{std::move(identity), raw->keys.public_key};
        };
        env.peer_check = [](const api::SessionInfo& info, std::int64_t device, const std::optional<std::string>& fp)
            -> Result<session::PeerIdentity> {
            if (info.peer_device_id != device) return fail("not_member");
            auto key = grants::parse_peer_pubkey(info.peer_public_key);
            if (!key) return fail("no_key");
            if (!session::fp16_names_key(info.peer_key_fingerprint, *key) || (fp && !session::fp16_names_key(fp, *key)))
                return fail("key_mismatch");
            return session::PeerIdentity{{info.peer_name, info.peer_platform, "code", device}, *key};
        };
        env.start_session = [raw](std::shared_ptr<SessionRegistry> registry,
                                  StartRequest request) -> boost::asio::awaitable<Result<void>> {
            registry->insert(std::make_shared<FakeSession>(request.info.session_id, request.info.peer_device_id));
            {
                std::lock_guard lock(raw->mutex);
                raw->started.push_back(request);
            }
            raw->started_cv.notify_all();
            co_return Result<void>{};
        };
        env.timings.accept_wait = std::chrono::milliseconds(1'500);
        env.timings.exit_deadline = std::chrono::milliseconds(400);
        env.clock = m_device_clock;
        d->registry = std::make_shared<SessionRegistry>(std::move(env));
        m_devices[id] = d;
        return d;
    }

    // The device at the link area (keys, names) and in the device list the service gives
    // (`/api/kvm/devices`, as the grants area serves a list set by the test).
    void register_devices(const nlohmann::json& spec) {
        auto reply = service().call("POST", "/__test/link/devices", spec.dump());
        ASSERT_TRUE(reply);
        nlohmann::json listed = {{"deviceId", spec["deviceId"]}, {"name", spec["name"]},
                                 {"publicKey", spec["publicKey"]}, {"online", spec.value("online", true)},
                                 {"platform", spec.value("platform", "linux")}};
        listed["link"] = spec.contains("link") ? spec["link"] : nlohmann::json{{"platform", listed["platform"]}};
        m_device_list.push_back(listed);
        auto set = service().call("POST", "/__test/grants/devices", m_device_list.dump());
        ASSERT_TRUE(set);
    }

    // Hands every hub event pushed since the last call to its device's registry; the events handed.
    std::vector<nlohmann::json> pump_hub() {
        auto reply = service().call("GET", "/__test/hub?since=" + std::to_string(m_hub_next));
        EXPECT_TRUE(reply);
        std::vector<nlohmann::json> handed;
        if (!reply) return handed;
        auto feed = nlohmann::json::parse(reply->body);
        m_hub_next = feed["next"].get<std::size_t>();
        for (const auto& e : feed["events"]) {
            auto it = m_devices.find(e["toDeviceId"].get<std::int64_t>());
            if (it == m_devices.end()) continue;
            auto result = run(link_signal_in(it->second->registry, {e["event"].get<std::string>(), e["payload"]}));
            EXPECT_TRUE(result) << result.error().text();
            handed.push_back(e);
        }
        return handed;
    }

    // Logged requests to paths under `prefix` with `method`.
    std::vector<nlohmann::json> logged(const std::string& method, const std::string& prefix = "/api/") const {
        std::vector<nlohmann::json> out;
        for (const auto& entry : service().requests())
            if (entry["method"] == method && entry["path"].get<std::string>().starts_with(prefix)) out.push_back(entry);
        return out;
    }

    // Runs `task` while moving the test clock on, so that its waits on the clock run out.
    template <class T>
    T run_on_clock(boost::asio::awaitable<T> task) {
        auto pending = ctx::core_spawn(std::move(task));
        test::core_task::eventually([&] {
            m_clock.advance(std::chrono::milliseconds(100));
            return pending.is_ready();
        });
        auto joined = pending.join();
        if (!joined) throw std::runtime_error("task failed: " + joined.error().what);
        return std::move(*joined);
    }

    std::shared_ptr<net::HttpClient> m_http;
    test::TestClock m_clock;
    const Clock* m_device_clock = &SystemClock::instance();  // the clock of devices made from now on
    std::map<std::int64_t, std::shared_ptr<TestDevice>> m_devices;
    nlohmann::json m_device_list = nlohmann::json::array();
    std::size_t m_hub_next = 0;
};

}  // namespace velorn::core::link::connect::testing
