#include "core/src/sync/hash_ahead.hpp"

#include <utility>

namespace velorn::core::sync {

HashAhead::HashAhead(std::vector<std::filesystem::path> files, std::size_t held_blocks,
                     std::vector<std::optional<FileId>> listed) {
    m_entries.reserve(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        m_entries.push_back(Entry{std::move(files[i]), i < listed.size() ? listed[i] : std::nullopt, {}, std::nullopt, {}, {},
                                  std::nullopt});
    }
    if (m_entries.empty()) return;
    // Set before the thread starts; without a thread the hashing happens inside a wait and must not
    // wait for room.
    m_held_max = held_blocks;
    if (auto t = NamedThread::spawn("velorn-sync-ahead", [this] {
            for (std::size_t i = 0; i < m_entries.size(); ++i) hash(i);
        })) {
        m_thread = std::move(*t);
    } else {
        m_held_max = 0;
    }
}

HashAhead::~HashAhead() {
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_changed.notify_all();  // a hashing that waits for room ends
    if (m_thread.joinable()) m_thread.join();
}

void HashAhead::hash(std::size_t file) {
    std::filesystem::path path;
    std::optional<FileId> listed;
    {
        std::lock_guard lock(m_mutex);
        if (m_entries[file].result) return;
        if (m_stop) {
            m_entries[file].result = fail("cancelled");
            m_changed.notify_all();
            return;
        }
        path = m_entries[file].path;
        listed = m_entries[file].listed;
    }
    // Taken before the file is opened: a change after this shows, even one while it is read.
    std::optional<Stamped> stamp;
    const std::int64_t started_ms = hash_clock_ms();
    if (auto now = regular_file_state(path)) {
        const std::int64_t mtime_ms = mtime_ms_from(now->mtime_s, now->mtime_ns);
        const std::int64_t ctime_ms = mtime_ms_from(now->ctime_s, now->ctime_ns);
        stamp = Stamped{*now, settled_mtime_ms(mtime_ms, ctime_ms, started_ms) != k_unsettled_mtime};
    }
    {
        std::lock_guard lock(m_mutex);
        m_entries[file].stamp = stamp;
    }
    // A named block's bytes come apart from its name, once both digests are done with its buffer, which
    // is then kept as it is (not copied) until taken.
    auto on_bytes = [&](std::size_t index, std::string bytes) {
        {
            std::lock_guard lock(m_mutex);
            Entry& e = m_entries[file];
            if (e.owed.contains(index)) e.held.emplace(index, std::move(bytes));
        }
        m_changed.notify_all();
    };
    Result<FileHashes> hashed = hash_file_blocks(
        path,
        [&](std::size_t index, const std::string& name, std::span<const std::uint8_t>) {
            if (m_held_max > 0) {
                std::unique_lock lock(m_mutex);
                m_changed.wait(lock, [&] { return m_stop || m_held < m_held_max; });
                if (m_stop) return false;
            }
            {
                std::lock_guard lock(m_mutex);
                if (m_stop) return false;
                Entry& e = m_entries[file];
                e.names.push_back(name);
                if (m_held_max > 0) {
                    e.owed.insert(index);
                    ++m_held;
                }
            }
            m_changed.notify_all();
            return true;
        },
        m_held_max > 0 ? BlockBytes(on_bytes) : BlockBytes(), listed);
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

bool HashAhead::settled(std::size_t file) {
    std::lock_guard lock(m_mutex);
    return m_entries[file].stamp && m_entries[file].stamp->settled;
}

bool HashAhead::unchanged(std::size_t file) {
    std::optional<Stamped> then;
    std::filesystem::path path;
    {
        std::lock_guard lock(m_mutex);
        then = m_entries[file].stamp;
        path = m_entries[file].path;
    }
    const std::optional<FileState> now = regular_file_state(path);
    return then && now && then->state == *now;
}

std::optional<std::string> HashAhead::take_bytes(std::size_t file, std::size_t block) {
    std::optional<std::string> out;
    {
        std::unique_lock lock(m_mutex);
        Entry& e = m_entries[file];
        if (!e.owed.contains(block)) return out;
        // The bytes follow the name as soon as the whole-file digest is past them; none come once the
        // hashing ended without them.
        m_changed.wait(lock, [&] { return e.held.contains(block) || e.result.has_value() || m_stop; });
        e.owed.erase(block);
        --m_held;
        if (auto it = e.held.find(block); it != e.held.end()) {
            out = std::move(it->second);
            e.held.erase(it);
        }
    }
    m_changed.notify_all();
    return out;
}

Result<FileHashes> HashAhead::wait_result(std::size_t file) {
    if (!m_thread.joinable()) hash(file);
    std::unique_lock lock(m_mutex);
    const Entry& e = m_entries[file];
    m_changed.wait(lock, [&] { return e.result.has_value(); });
    return *e.result;
}

}  // namespace velorn::core::sync
