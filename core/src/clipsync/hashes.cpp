// Fingerprints of clipboard content and the ring of applied item ids.

#include "core/src/clipsync/hashes.hpp"

#include <algorithm>
#include <span>
#include <system_error>

#include "core/src/sync/block_hash.hpp"

namespace velorn::core::clipsync {

std::string text_fingerprint(std::string_view text) {
    return sync::sha256_hex(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::string file_list_fingerprint(const std::vector<std::filesystem::path>& paths) {
    std::string joined;
    for (const auto& path : paths) {
        std::error_code ec;
        const auto size = std::filesystem::file_size(path, ec);
        joined += path.native();
        joined += '|';
        joined += std::to_string(ec ? 0 : size);
        joined += '|';
        const auto time = std::filesystem::last_write_time(path, ec);
        if (!ec) joined += std::to_string(time.time_since_epoch().count());
        joined += ';';
    }
    return text_fingerprint(joined);
}

bool ClipHashes::consider(const std::string& fingerprint) {
    std::lock_guard lock(m_mutex);
    if (fingerprint == m_pair.last_hash) return false;
    m_pair.last_hash = fingerprint;
    return fingerprint != m_pair.last_remote_hash;
}

ClipHashes::Pair ClipHashes::note_written(const std::string& fingerprint) {
    std::lock_guard lock(m_mutex);
    Pair before = m_pair;
    m_pair = {fingerprint, fingerprint};
    return before;
}

void ClipHashes::restore(const Pair& before, const std::string& noted) {
    std::lock_guard lock(m_mutex);
    if (m_pair.last_hash == noted && m_pair.last_remote_hash == noted) m_pair = before;
}

void ClipHashes::note_sent(const std::string& fingerprint) {
    std::lock_guard lock(m_mutex);
    m_pair.last_hash = fingerprint;
}

ClipHashes::Pair ClipHashes::snapshot() const {
    std::lock_guard lock(m_mutex);
    return m_pair;
}

void ClipHashes::clear() {
    std::lock_guard lock(m_mutex);
    m_pair = Pair{};
}

bool SeenIds::insert(std::int64_t id) {
    std::lock_guard lock(m_mutex);
    if (std::find(m_ids.begin(), m_ids.end(), id) != m_ids.end()) return false;
    if (m_ids.size() >= k_capacity) m_ids.pop_front();
    m_ids.push_back(id);
    return true;
}

void SeenIds::erase(std::int64_t id) {
    std::lock_guard lock(m_mutex);
    if (auto it = std::find(m_ids.begin(), m_ids.end(), id); it != m_ids.end()) m_ids.erase(it);
}

}  // namespace velorn::core::clipsync
