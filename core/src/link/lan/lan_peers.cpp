#include "core/src/link/lan/lan_peers.hpp"

#include "core/src/base/log.hpp"
#include "core/src/fs/state_file.hpp"
#include "core/src/grants/key_forms.hpp"

namespace velorn::core::link::lan {
namespace {

constexpr log::Target k_log{"velorn_core::link::lan"};

}  // namespace

void LanPeers::load(const std::filesystem::path& folder) {
    AllowTable table;
    if (auto text = fs::read_file(folder / k_allow_file)) {
        if (auto read = lan_peers_read(*text))
            table = std::move(*read);
        else
            k_log.warn("{} okunamadı: {}", k_allow_file, read.error().text());
    }
    std::lock_guard lock(m_mutex);
    m_table = std::move(table);
}

std::optional<LanPeer> LanPeers::lookup(std::int64_t device_id) const {
    AllowEntry entry;
    {
        std::lock_guard lock(m_mutex);
        auto it = m_table.find(std::to_string(device_id));
        if (it == m_table.end()) return std::nullopt;
        entry = it->second;
    }
    auto key = grants::parse_peer_pubkey(entry.pk);
    if (!key) return std::nullopt;
    return LanPeer{*key, std::move(entry.name), std::move(entry.platform), entry.at};
}

}  // namespace velorn::core::link::lan
