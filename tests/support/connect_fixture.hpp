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
    FakeSession(std::string id, std::int64_t peer, SessionState state = SessionState::Signaling);

    const std::string& session_id() const override;
    std::int64_t peer_device_id() const override;
    SessionState state() const override;
    bool closing() const override;
    boost::asio::awaitable<chan::ChanResult<void>> apply_signal(signal::Sig sig) override;
    boost::asio::awaitable<void> close(CloseCause cause) override;
    void stop_now() override;
    std::shared_ptr<session::LinkHandle> link_handle() override;
    // What link_handle() answers from now on.
    void set_handle(std::shared_ptr<session::LinkHandle> handle);
    session::SessionStatus status() override;

    void set_state(SessionState s);
    // What status() answers from now on.
    void set_status(session::SessionStatus s);
    std::vector<signal::Sig> applied() const;
    std::vector<CloseCause> closes() const;
    bool stopped() const;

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
    std::string public_key() const;
    std::shared_ptr<SessionRegistry> registry;
    std::shared_ptr<api::RateLimiter> limiter = std::make_shared<api::RateLimiter>();

    std::mutex mutex;
    std::condition_variable started_cv;
    std::vector<StartRequest> started;
    std::vector<StartRequest> starts();
    // Waits (at most `wait`) until `n` sessions were started.
    bool wait_started(std::size_t n, std::chrono::milliseconds wait = std::chrono::milliseconds(10'000));
};

class ConnectTest : public test::ServiceTest {
  protected:
    void SetUp() override;

    // Registers the device at the stand-in and builds its registry.
    std::shared_ptr<TestDevice> device(std::int64_t id, nlohmann::json extra = nlohmann::json::object());

    // The device at the link area (keys, names) and in the device list the service gives
    // (`/api/kvm/devices`, as the grants area serves a list set by the test).
    void register_devices(const nlohmann::json& spec);

    // Hands every hub event pushed since the last call to its device's registry; the events handed.
    std::vector<nlohmann::json> pump_hub();
    // Hands hub events on until `d` has started `n` sessions, for at most 50 rounds of 100 ms.
    void pump_until_started(TestDevice& d, std::size_t n);

    // Logged requests to paths under `prefix` with `method`.
    std::vector<nlohmann::json> logged(const std::string& method, const std::string& prefix = "/api/") const;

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
