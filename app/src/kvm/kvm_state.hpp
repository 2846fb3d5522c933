#pragma once
// The KVM feature's shared state (one per process, a managed state of the application): the data
// folder, the settings, the pinned peer keys, the live-session list and the previous run's live
// sessions, each behind its own lock, and the hook into the controller's event channel.

#include <atomic>
#include <chrono>
#include <optional>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "core/src/kvm/live_sessions.hpp"
#include "core/src/kvm/peer_keys.hpp"
#include "core/src/kvm/settings.hpp"

namespace velorn::app::lib {
class App;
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
};

class KvmShared {
public:
    KvmShared(std::filesystem::path dir, core::kvm::Settings settings, core::kvm::PeerKeys keys,
              std::vector<std::string> live);

    const std::filesystem::path& dir() const { return m_dir; }

    core::kvm::Settings settings() const;
    // Replaces the settings, keeping the four fields the front end never sets; returns the stored copy.
    core::kvm::Settings store_settings_from_page(core::kvm::Settings incoming);
    void set_settings(core::kvm::Settings s);

    // The pinned keys under their lock; `fn` gets the record.
    template <class F>
    auto with_keys(F fn) {
        std::lock_guard lock(m_keys_mutex);
        return fn(m_keys);
    }
    core::kvm::PeerKeys keys_copy() const;

    core::kvm::LiveSessions& live() { return m_live; }
    // The previous run's live sessions, handed out once (the clean-up takes them).
    std::vector<std::string> take_previous_live();

    void set_hooks(KvmControllerHooks hooks);
    bool post_server_signal(std::string kind, const nlohmann::json& payload);
    bool post_settings_changed();
    std::optional<std::string> query_status(std::chrono::milliseconds wait);
    // Sets `enabled` (and `enableAck` when `ack`) under the settings lock; returns the stored copy.
    core::kvm::Settings set_enabled(bool on, bool ack);

    // The service's last device list (raw entries) and when kvm_devices last fetched it.
    std::vector<nlohmann::json> device_list() const;
    void set_device_list(std::vector<nlohmann::json> list);
    std::optional<std::chrono::steady_clock::time_point> last_fetch() const;
    void set_last_fetch(std::chrono::steady_clock::time_point at);

    std::atomic<bool> exiting{false};

private:
    std::filesystem::path m_dir;
    mutable std::mutex m_settings_mutex;
    core::kvm::Settings m_settings;
    mutable std::mutex m_keys_mutex;
    core::kvm::PeerKeys m_keys;
    core::kvm::LiveSessions m_live;
    std::mutex m_previous_mutex;
    std::vector<std::string> m_previous;
    std::mutex m_hooks_mutex;
    KvmControllerHooks m_hooks;
    mutable std::mutex m_devices_mutex;
    std::vector<nlohmann::json> m_devices;
    mutable std::mutex m_fetch_mutex;
    std::optional<std::chrono::steady_clock::time_point> m_last_fetch;
};

// The status record: the controller's snapshot (at most 2 s), else the stored block with the settings'
// switches.
std::string kvm_status_text(KvmShared& kvm);

// Reads the KVM files from `dir` (defaults and empty lists on any problem; nothing written).
std::shared_ptr<KvmShared> kvm_shared_load(const std::filesystem::path& dir);

// Start-up: the data folder, the files, the managed state. A second call keeps the first state.
void kvm_init(lib::App& app);

}  // namespace velorn::app::kvm
