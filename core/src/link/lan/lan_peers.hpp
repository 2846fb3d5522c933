#pragma once
// The known LAN peers: the allow list as read at start-up, looked up by device id.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "core/src/ctx/app_env.hpp"
#include "core/src/link/lan/allow_list.hpp"

namespace velorn::core::link::lan {

struct LanPeer {
    ctx::Key32 key{};
    std::string name;
    std::string platform;
    std::int64_t at = 0;
};

class LanPeers {
  public:
    // Reads `folder`/link_lan.json; a missing, unreadable or invalid file leaves the table empty.
    void load(const std::filesystem::path& folder);
    // None for an unknown device or one whose key is not Base64 of 32 bytes.
    std::optional<LanPeer> lookup(std::int64_t device_id) const;

  private:
    mutable std::mutex m_mutex;
    AllowTable m_table;
};

}  // namespace velorn::core::link::lan
