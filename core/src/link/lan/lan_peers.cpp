#include "core/src/link/lan/lan_peers.hpp"

#include <chrono>

#include "core/src/base/log.hpp"
#include "core/src/fs/state_file.hpp"
#include "core/src/grants/key_forms.hpp"

namespace velorn::core::link::lan {
namespace {

constexpr log::Target k_log{"velorn_core::link::lan"};

std::int64_t lan_peers_now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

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
    m_folder = folder;
    ++m_changes;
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

Result<> LanPeers::touch(std::int64_t device_id, const ctx::Key32& key, std::string name, std::string platform) {
    std::lock_guard lock(m_mutex);
    if (!m_learning || m_signed_out) return {};
    m_table.insert_or_assign(std::to_string(device_id),
                             AllowEntry{grants::key_text(key), std::move(name), std::move(platform), lan_peers_now_ms()});
    ++m_changes;
    return save_locked();
}

Result<> LanPeers::forget(std::int64_t device_id) {
    std::lock_guard lock(m_mutex);
    if (m_table.erase(std::to_string(device_id)) == 0) return {};
    ++m_changes;
    return save_locked();
}

std::uint64_t LanPeers::changes() const {
    std::lock_guard lock(m_mutex);
    return m_changes;
}

void LanPeers::set_learning(bool on) {
    std::lock_guard lock(m_mutex);
    m_learning = on;
}

Result<> LanPeers::sign_out() {
    std::lock_guard lock(m_mutex);
    m_signed_out = true;
    m_table.clear();
    ++m_changes;
    return save_locked();
}

void LanPeers::sign_in() {
    std::lock_guard lock(m_mutex);
    m_signed_out = false;
}

Result<> LanPeers::save_locked() {
    if (!m_folder) return {};  // never loaded: nothing to save to
    auto written = fs::core_write_file_atomic(*m_folder / k_allow_file, lan_allow_write(m_table), fs::FileMode::Private);
    if (!written) k_log.warn("{} yazılamadı: {}", k_allow_file, written.error().text());
    return written;
}

}  // namespace velorn::core::link::lan
