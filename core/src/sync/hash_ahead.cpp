#include "core/src/sync/hash_ahead.hpp"

#include <utility>

namespace velorn::core::sync {

HashAhead::HashAhead(std::vector<std::filesystem::path> files) {
    m_entries.reserve(files.size());
    for (auto& f : files) m_entries.push_back(Entry{std::move(f), {}, std::nullopt});
    if (m_entries.empty()) return;
    if (auto t = NamedThread::spawn("velorn-sync-ahead", [this] {
            for (std::size_t i = 0; i < m_entries.size(); ++i) hash(i);
        })) {
        m_thread = std::move(*t);
    }
}

HashAhead::~HashAhead() {
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    if (m_thread.joinable()) m_thread.join();
}

void HashAhead::hash(std::size_t file) {
    std::filesystem::path path;
    {
        std::lock_guard lock(m_mutex);
        if (m_entries[file].result) return;
        if (m_stop) {
            m_entries[file].result = fail("cancelled");
            m_changed.notify_all();
            return;
        }
        path = m_entries[file].path;
    }
    Result<FileHashes> hashed = hash_file_blocks(path, [&](std::size_t, const std::string& name) {
        {
            std::lock_guard lock(m_mutex);
            if (m_stop) return false;
            m_entries[file].names.push_back(name);
        }
        m_changed.notify_all();
        return true;
    });
    {
        std::lock_guard lock(m_mutex);
        m_entries[file].result = std::move(hashed);
    }
    m_changed.notify_all();
}

std::optional<std::string> HashAhead::wait_name(std::size_t file, std::size_t block) {
    if (!m_thread.joinable()) hash(file);
    std::unique_lock lock(m_mutex);
    const Entry& e = m_entries[file];
    m_changed.wait(lock, [&] { return block < e.names.size() || e.result.has_value(); });
    if (block < e.names.size()) return e.names[block];
    return std::nullopt;
}

std::optional<std::string> HashAhead::known_name(std::size_t file, std::size_t block) {
    std::lock_guard lock(m_mutex);
    const Entry& e = m_entries[file];
    if (block < e.names.size()) return e.names[block];
    return std::nullopt;
}

std::vector<std::string> HashAhead::known_names(std::size_t file) {
    std::lock_guard lock(m_mutex);
    return m_entries[file].names;
}

Result<FileHashes> HashAhead::wait_result(std::size_t file) {
    if (!m_thread.joinable()) hash(file);
    std::unique_lock lock(m_mutex);
    const Entry& e = m_entries[file];
    m_changed.wait(lock, [&] { return e.result.has_value(); });
    return *e.result;
}

}  // namespace velorn::core::sync
