#pragma once
// The phone companion: direct lines ("phone lines") from this computer to the user's Android phones
// on the local network, each a wire session registered as the phone's link, up only while something
// needs the phone. One pass every 2 s closes idle lines and starts attempts for wanted phones; every
// status change goes to the front end as `link:droid`. Each table sits behind its own lock, taken
// alone and never across a wait.

// clang-format off
#include <utility>  // before Boost 1.74 coroutine headers, which use std::exchange without it
// clang-format on

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/src/link/droid/device.hpp"
#include "core/src/base/error.hpp"
#include "core/src/ctx/runtime.hpp"
#include "core/src/kvm/session/peer_keys.hpp"

namespace velorn::core::link::session {
class LinkHandle;
class LinkState;
}
namespace velorn::core::link::wire {
class WireSession;
}

namespace velorn::app::link::droid {

enum class DroidPhase { Idle, Connecting, Ready, Failed };

// The link status of one phone: the `link:droid` payload and an item of `link_droid_status`.
struct DroidStatus {
    std::int64_t device_id = 0;
    DroidPhase state = DroidPhase::Idle;
    std::optional<std::string> reason;  // with Failed only
    std::optional<std::string> addr;    // with Ready only: "192.168.1.20:40123", "[fe80::1]:40123"
    bool operator==(const DroidStatus&) const = default;
};
// {"deviceId","state"[,"reason"][,"addr"]}
nlohmann::ordered_json droid_status_json(const DroidStatus& status);

struct DroidTimings {
    std::chrono::milliseconds pass{2000};
    std::chrono::milliseconds want{60000};
    std::chrono::milliseconds idle_close{15000};
    std::chrono::milliseconds retry{15000};
    std::chrono::milliseconds connect{3000};
    std::chrono::milliseconds prelude{3000};
    std::chrono::milliseconds handshake{10000};  // for the phone's Noise answer
    // How long a device list answers for a phone; while lines are up it is fetched again this often.
    std::chrono::milliseconds list_fresh{30000};
};

// The service's device list with this computer's own device id and whether it is the test host.
struct DroidListing {
    std::vector<nlohmann::json> entries;
    std::int64_t own_id = 0;
    bool test_host = false;
};

// What the companion needs of the rest of the application; the start-up fills it, tests give theirs.
struct DroidEnv {
    std::function<boost::asio::awaitable<Result<DroidListing>>()> list_devices;
    // This computer's device id from the server API client ("not_ready" before it is registered).
    std::function<Result<std::int64_t>()> own_device_id;
    // This computer's identity secret key for its device id.
    std::function<Result<core::ctx::Key32>(std::int64_t own_id)> identity_secret;
    // The key pinned for a device, and pinning one where none is.
    std::function<core::kvm::session::KeyState(std::int64_t device_id, const core::ctx::Key32& key)> key_check;
    std::function<void(std::int64_t device_id, const core::ctx::Key32& key)> key_pin;
    // Tells the user something (a desktop notification).
    std::function<void(const std::string& title, const std::string& body)> notify;
    // Devices other parts keep in use (a running view, a scene, the audio side's wanted sources).
    std::function<std::set<std::int64_t>()> audio_wanted;
    std::function<bool(std::int64_t device_id)> in_use;
    // A line came up: the audio side looks at its sessions again, off the caller's thread, so sound to
    // or from the phone can start.
    std::function<void()> line_up;
    std::function<void(const nlohmann::ordered_json& status)> emit;
    std::shared_ptr<core::link::session::LinkState> registry;
    DroidTimings timings;
};

struct DroidLine {
    std::shared_ptr<core::link::wire::WireSession> session;
    std::shared_ptr<core::link::session::LinkHandle> handle;
};

class DroidState : public std::enable_shared_from_this<DroidState> {
  public:
    DroidState(core::ctx::RuntimeHandle runtime, DroidEnv env) : runtime(std::move(runtime)), env(std::move(env)) {}

    const core::ctx::RuntimeHandle runtime;
    const DroidEnv env;

    std::mutex lines_mutex;
    std::map<std::int64_t, DroidLine> lines;
    std::mutex connecting_mutex;
    std::set<std::int64_t> connecting;
    std::mutex statuses_mutex;
    std::map<std::int64_t, DroidStatus> statuses;
    std::mutex wants_mutex;
    std::map<std::int64_t, std::chrono::steady_clock::time_point> wants;
    std::mutex retry_mutex;
    std::map<std::int64_t, std::chrono::steady_clock::time_point> retry_after;
    std::mutex idle_mutex;
    std::map<std::int64_t, std::chrono::steady_clock::time_point> idle_since;
    std::mutex failures_mutex;
    std::map<std::int64_t, std::pair<std::string, std::chrono::steady_clock::time_point>> last_failures;
    std::mutex cache_mutex;
    std::optional<DroidDeviceCache> cache;
    std::optional<std::chrono::steady_clock::time_point> lines_list_checked;  // under cache_mutex
    std::atomic<bool> pass_running{false};
    std::atomic<bool> audio_blocked{false};
    std::atomic<bool> stopped{false};
};

// Stores the record; emits `link:droid` when it changed.
void droid_set_state(DroidState& state, DroidStatus status);
std::vector<DroidStatus> droid_statuses(DroidState& state);

// A view is about to show the device: it is wanted for 60 s and may be tried at once.
void droid_phone_line_request(DroidState& state, std::int64_t device_id);
// The last failure of the device when recorded at or after `since`.
std::optional<std::string> droid_device_lookup(DroidState& state, std::int64_t device_id,
                                               std::chrono::steady_clock::time_point since);
void droid_phone_audio_block(DroidState& state);
void droid_phone_audio_resume(DroidState& state);

// The device list for `wanted`, from the cache while it answers; never fails (an empty list).
// `lines` (the phones with a line) takes the cache only while it is under `list_fresh` old.
boost::asio::awaitable<std::vector<DroidDevice>> droid_devices_refresh(std::shared_ptr<DroidState> state,
                                                                      std::vector<std::int64_t> wanted,
                                                                      bool lines = false);
// Whether the device is one of the user's phones: it has a line, or the device list says so.
boost::asio::awaitable<bool> droid_is_phone(std::shared_ptr<DroidState> state, std::int64_t device_id);
// One pass; returns at once when another is running.
boost::asio::awaitable<void> droid_tick(std::shared_ptr<DroidState> state);
// Passes every `timings.pass` until the state is stopped.
boost::asio::awaitable<void> droid_loop(std::shared_ptr<DroidState> state);

// The process-wide companion, once the link services made it.
void droid_state_install(std::shared_ptr<DroidState> state);
std::shared_ptr<DroidState> droid_state();

}  // namespace velorn::app::link::droid
