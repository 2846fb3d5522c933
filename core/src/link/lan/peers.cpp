#include "core/src/link/lan/peers.hpp"

#include <charconv>
#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>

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
    if (auto text = fs::read_state_file(folder / k_allow_file)) {
        if (auto read = lan_peers_read(*text))
            table = std::move(*read);
        else
            k_log.warn("{} okunamadı: {}", k_allow_file, read.error().text());
    }
    std::lock_guard lock(m_mutex);
    m_table = std::move(table);
    m_recorded.clear();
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
    m_recorded[device_id] = m_next_mark++;
    ++m_changes;
    return save_locked();
}

Result<> LanPeers::forget(std::int64_t device_id) {
    std::function<void(std::int64_t)> hook;
    Result<> saved;
    {
        std::lock_guard lock(m_mutex);
        if (m_table.erase(std::to_string(device_id)) == 0) return {};
        m_recorded.erase(device_id);
        ++m_changes;
        saved = save_locked();
        hook = m_gone_hook;
    }
    if (hook) hook(device_id);
    return saved;
}

void LanPeers::set_gone_hook(std::function<void(std::int64_t)> hook) {
    std::lock_guard lock(m_mutex);
    m_gone_hook = std::move(hook);
}

std::uint64_t LanPeers::mark() const {
    std::lock_guard lock(m_mutex);
    return m_next_mark;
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
    m_recorded.clear();
    ++m_changes;
    return save_locked();
}

void LanPeers::sign_in() {
    std::lock_guard lock(m_mutex);
    m_signed_out = false;
}

Result<> LanPeers::retain(const std::set<std::int64_t>& listed, std::uint64_t since) {
    std::vector<std::int64_t> gone;
    std::function<void(std::int64_t)> hook;
    Result<> saved;
    {
        std::lock_guard lock(m_mutex);
        const auto before = m_table.size();
        std::erase_if(m_table, [&](const auto& item) {
            std::int64_t id = 0;
            const auto& key = item.first;
            const auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), id);
            if (ec != std::errc() || end != key.data() + key.size()) return true;
            if (listed.contains(id)) return false;
            // Recorded while the list was on its way: the list may predate the device.
            if (auto at = m_recorded.find(id); at != m_recorded.end() && at->second >= since) return false;
            m_recorded.erase(id);
            gone.push_back(id);
            return true;
        });
        if (m_table.size() == before) return {};
        ++m_changes;
        saved = save_locked();
        hook = m_gone_hook;
    }
    if (hook)
        for (auto id : gone) hook(id);
    return saved;
}

std::optional<std::set<std::int64_t>> lan_listed_devices(const nlohmann::json& reply, std::int64_t own_id) {
    if (!reply.is_array()) return std::nullopt;
    std::set<std::int64_t> listed;
    bool own = false;
    for (const auto& item : reply) {
        if (!item.is_object()) continue;
        auto id = item.find("deviceId");
        if (id == item.end() || !id->is_number_integer()) continue;
        if (id->is_number_unsigned() && id->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) continue;
        const auto device = id->get<std::int64_t>();
        if (device == own_id) own = true;
        auto revoked = item.find("revoked");
        if (revoked != item.end() && revoked->is_boolean() && revoked->get<bool>()) continue;
        auto revoked_at = item.find("revokedAt");
        if (revoked_at != item.end() && !revoked_at->is_null()) continue;
        listed.insert(device);
    }
    if (!own) return std::nullopt;
    return listed;
}

Result<> LanPeers::save_locked() {
    if (!m_folder) return {};  // never loaded: nothing to save to
    auto written = fs::write_state_file(*m_folder / k_allow_file, lan_allow_write(m_table), fs::FileMode::Private);
    if (!written) k_log.warn("{} yazılamadı: {}", k_allow_file, written.error().text());
    return written;
}

}  // namespace velorn::core::link::lan
