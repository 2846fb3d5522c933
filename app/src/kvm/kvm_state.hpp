#pragma once
// The KVM feature's shared state (one per process, a managed state of the application): the data
// folder, the settings, the pinned peer keys, the live-session list and the previous run's live
// sessions, each behind its own lock, and the hook into the controller's event channel.

#include <array>
#include <atomic>
#include <expected>
#include <chrono>
#include <optional>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "core/src/base/error.hpp"
#include "core/src/ctx/pending.hpp"
#include "core/src/kvm/session/live_sessions.hpp"
#include "core/src/kvm/session/peer_keys.hpp"
#include "core/src/kvm/session/screens.hpp"
#include "core/src/kvm/session/settings.hpp"

namespace velorn::app::lib {
class App;
}
namespace velorn::core::grants {
struct ApiContext;
}
namespace velorn::core::kvm::session {
class EmergencyWatch;
}

namespace velorn::app::kvm {

// What the controller takes from the commands. Until the controller runs, nothing takes them and a
// post answers false ("closed").
struct KvmControllerHooks {
    std::function<bool(std::string kind, const nlohmann::json& payload)> server_signal;
    std::function<bool()> settings_changed;
    // The controller's status snapshot (the status JSON text), waited for at most `wait`; nothing when
    // the controller did not answer in time.
    std::function<std::optional<std::string>(std::chrono::milliseconds wait)> status_query;
    // One-shot requests answered by the controller: nothing when it is not running; a reply dropped
    // unanswered means it stopped meanwhile.
    std::function<std::optional<core::ctx::Pending<Result<>>>(std::int64_t device)> connect;
    std::function<std::optional<core::ctx::Pending<Result<>>>(std::optional<std::int64_t> device)> switch_to;
    std::function<std::optional<core::ctx::Pending<std::vector<core::kvm::session::ScreenDto>>>(bool refresh)> monitors_changed;
    // The capture routing's local emergency steps (input to the peer cut, held keys released there,
    // edge pause, pointer given back); they run even when the controller has ended.
    std::function<void()> emergency_local;
    // Posts without waiting; false when the controller is not running.
    std::function<bool()> emergency_stop;
    std::function<bool()> emergency_rearm;
    std::function<bool(std::int64_t device)> disconnect;
    // Every session and the view end; `done` runs once the controller has ended them.
    std::function<bool(std::function<void()> done)> sign_out;
    std::function<bool(std::string source)> stop_control;
    // Whether this device may answer a control request of that device now: "stopped" or "busy", or none.
    std::function<std::optional<std::string>(std::int64_t device)> incoming_busy;
    // The link session to a device opens an input channel (none without a session), and a session is
    // opened or reused in the background. The channel is the link's `InputTransport`.
    std::function<std::optional<core::ctx::Pending<std::expected<std::shared_ptr<void>, std::string>>>(std::int64_t device)>
        link_open;
    std::function<void(std::int64_t device)> link_warmup;
    // An ending session waited out and a new one made ready (bounded); true when one is.
    std::function<core::ctx::Pending<bool>(std::int64_t device, bool open_failed)> link_renew;
    // A new layout reply ({"version", "layout"}) for the controller; posts without waiting.
    std::function<bool(nlohmann::ordered_json reply)> layout_changed;
    // A remote view asks for this computer's keyboard and mouse in its window (a monitor id and the
    // window's x, y, w, h), or gives them back (no monitor): the controller's answer, a failure
    // carrying the reason text; nothing when it is not running.
    std::function<std::optional<core::ctx::Pending<Result<>>>(std::int64_t device, std::optional<std::string> monitor,
                                                              std::array<std::int32_t, 4> rect)>
        view_capture;
    // A device list fetched from the service, for the controller's edges; posts without waiting.
    std::function<bool(std::vector<nlohmann::json> devices)> devices_fetched;
};

// What the input side gives the session layer: this computer's screens, the desktop's bounds (the
// stand-in screen when none is reported) and the screen layout's load after a registration. Until it
// is installed there are no screens and no layout.
struct KvmInputHooks {
    std::function<std::vector<core::kvm::session::ScreenDto>()> local_monitors;
    std::function<core::kvm::session::DesktopBounds()> desktop_bounds;
    std::function<core::ctx::Pending<Result<nlohmann::json>>(const core::grants::ApiContext& client)> layout_load;
    std::function<void()> capture_stop;  // stops input capture when it runs (at exit)
    // Starts input capture so the emergency chord is seen while controlled: a null handle when it runs
    // already, or the capture's error.
    std::function<std::expected<std::shared_ptr<core::kvm::session::EmergencyWatch>, std::string>()> emergency_watch_start;
};

class KvmShared {
public:
    KvmShared(std::filesystem::path dir, core::kvm::session::Settings settings, core::kvm::session::PeerKeys keys,
              std::vector<std::string> live);

    const std::filesystem::path& dir() const { return m_dir; }

    core::kvm::session::Settings settings() const;
    // Replaces the settings, keeping the four fields the front end never sets; returns the stored copy.
    // This and the two switches below write kvm.json under the settings' lock, so the file is never
    // left with an older copy than memory. When kvm.json cannot be written the old settings stay in
    // force and this fails with "io_error".
    Result<core::kvm::session::Settings> store_settings_from_page(core::kvm::session::Settings incoming);
    void set_settings(core::kvm::session::Settings s);

    // The pinned keys under their lock; `fn` gets the record.
    template <class F>
    auto with_keys(F fn) {
        std::lock_guard lock(m_keys_mutex);
        return fn(m_keys);
    }
    core::kvm::session::PeerKeys keys_copy() const;
    // Writes the pins under their lock, so a save never lands after a newer one.
    Result<> save_keys() const;
    // Drops a device's pin and writes the rest, under one lock: whether there was a pin, or the
    // write's error, with the pin kept (memory still matches the file, so the caller can try again).
    Result<bool> forget_key(std::int64_t device_id);

    core::kvm::session::LiveSessions& live() { return m_live; }
    // The previous run's live sessions, handed out once (the clean-up takes them).
    std::vector<std::string> take_previous_live();

    void set_hooks(KvmControllerHooks hooks);
    bool post_server_signal(std::string kind, const nlohmann::json& payload);
    bool post_settings_changed();
    std::optional<std::string> query_status(std::chrono::milliseconds wait);
    KvmControllerHooks hooks() const;

    void set_input_hooks(KvmInputHooks hooks);
    KvmInputHooks input_hooks() const;
    // The input side's screens; none without it.
    std::vector<core::kvm::session::ScreenDto> local_monitors() const;
    // Sets `enabled` (and `enableAck` when `ack`) under the settings lock; returns the stored copy.
    Result<core::kvm::session::Settings> set_enabled(bool on, bool ack);
    // Sets `controllable` under the settings lock; the stored copy when it changed, else none.
    std::optional<core::kvm::session::Settings> set_controllable(bool on);
    // Sets `published` to `enabled` or `controllable`, or on whatever they are when `keep_on`, under
    // the settings lock and saves the file when it changed; the new value when it changed, else none.
    std::optional<bool> update_published(bool keep_on);

    // The service's last device list (raw entries) and when kvm_devices last fetched it.
    std::vector<nlohmann::json> device_list() const;
    void set_device_list(std::vector<nlohmann::json> list);
    std::optional<std::chrono::steady_clock::time_point> last_fetch() const;
    void set_last_fetch(std::chrono::steady_clock::time_point at);

    // The last status record the tray refresh took; none before the first.
    std::optional<std::string> status_block() const;
    void set_status_block(std::string status_json);

    std::atomic<bool> exiting{false};

private:
    std::filesystem::path m_dir;
    void save_settings_locked() const;

    mutable std::mutex m_settings_mutex;
    core::kvm::session::Settings m_settings;
    mutable std::mutex m_keys_mutex;
    core::kvm::session::PeerKeys m_keys;
    core::kvm::session::LiveSessions m_live;
    std::mutex m_previous_mutex;
    std::vector<std::string> m_previous;
    mutable std::mutex m_hooks_mutex;
    KvmControllerHooks m_hooks;
    KvmInputHooks m_input;
    mutable std::mutex m_devices_mutex;
    std::vector<nlohmann::json> m_devices;
    mutable std::mutex m_status_mutex;
    std::optional<std::string> m_status;
    mutable std::mutex m_fetch_mutex;
    std::optional<std::chrono::steady_clock::time_point> m_last_fetch;
};

// The status record: the controller's snapshot (at most 2 s), else the last one the tray refresh
// stored, else the initial block with the settings' switches.
std::string kvm_status_text(KvmShared& kvm);

// Reads the KVM files from `dir` (defaults and empty lists on any problem; nothing written).
std::shared_ptr<KvmShared> kvm_shared_load(const std::filesystem::path& dir);

// Start-up: the data folder, the files, the managed state. A second call keeps the first state.
void kvm_init(lib::App& app);

}  // namespace velorn::app::kvm
