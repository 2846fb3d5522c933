#pragma once
// What the service reports about the user's devices: this device's id and key fingerprint, every
// peer's name and key fingerprint, and the state of the last grants synchronisation.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace velorn::core::grants {

struct PeerEntry {
    std::string name;
    std::string fingerprint;  // fp16, possibly empty
};

struct DirectoryData {
    std::optional<std::int64_t> own_id;
    std::optional<std::string> own_fp16;
    std::map<std::int64_t, PeerEntry> peers;
    std::string server_status;  // "", "unknown", "ok", "missing"
};

class DeviceDirectory {
  public:
    template <class F>
    decltype(auto) with(F&& f) {
        std::lock_guard lock(m_mutex);
        return std::forward<F>(f)(m_data);
    }
    DirectoryData copy() {
        return with([](const DirectoryData& d) { return d; });
    }

  private:
    std::mutex m_mutex;
    DirectoryData m_data;
};

// The process-wide directory, created empty on first use.
DeviceDirectory& device_directory();

}  // namespace velorn::core::grants
