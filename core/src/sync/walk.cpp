#include "core/src/sync/walk.hpp"

namespace velorn::core::sync {

namespace stdfs = std::filesystem;

FileWalk::FileWalk(stdfs::path root) { m_pending_dir = std::move(root); }

std::optional<stdfs::directory_entry> FileWalk::next_entry() {
    std::error_code ec;
    if (m_pending_dir) {
        stdfs::directory_iterator it(*m_pending_dir, ec);
        m_pending_dir.reset();
        if (!ec) m_stack.push_back(std::move(it));
    }
    while (!m_stack.empty()) {
        auto& it = m_stack.back();
        if (it == stdfs::directory_iterator()) {
            m_stack.pop_back();
            continue;
        }
        stdfs::directory_entry entry = *it;
        it.increment(ec);
        if (ec) m_stack.back() = stdfs::directory_iterator();  // end this folder's listing
        const auto type = entry.symlink_status(ec).type();
        if (ec) continue;
        if (type == stdfs::file_type::directory) m_pending_dir = entry.path();
        return entry;
    }
    return std::nullopt;
}

std::optional<stdfs::path> walk_next_unignored_file(FileWalk& walk, const IgnoreMatcher* matcher) {
    while (auto entry = walk.next_entry()) {
        std::error_code ec;
        const auto type = entry->symlink_status(ec).type();
        const bool is_dir = type == stdfs::file_type::directory;
        if (is_ignored_name(matcher, entry->path(), is_dir)) {
            if (is_dir) walk.skip_children();
            continue;
        }
        if (type == stdfs::file_type::regular) return entry->path();
    }
    return std::nullopt;
}

}  // namespace velorn::core::sync
