#include "shell/include/fs_scope.hpp"

#include <filesystem>

namespace velorn::shell {
namespace {

// The components of an absolute path without "..", "." and empty parts dropped; none otherwise.
std::optional<std::vector<std::string>> components(const std::string& text) {
    std::filesystem::path p(text);
    if (!p.is_absolute()) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& part : p) {
        const std::string s = part.string();
        if (s == "/" || s.empty() || s == ".") continue;
        if (s == "..") return std::nullopt;
        out.push_back(s);
    }
    return out;
}

bool starts_with(const std::vector<std::string>& path, const std::vector<std::string>& prefix) {
    if (path.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (path[i] != prefix[i]) return false;
    }
    return true;
}

}  // namespace

ShellResult<> FsScope::allow_directory(const std::string& path, bool recursive) {
    return allow(path, recursive ? Entry::DirectoryRecursive : Entry::Directory);
}

ShellResult<> FsScope::allow_file(const std::string& path) { return allow(path, Entry::File); }

ShellResult<> FsScope::allow(const std::string& path, Entry entry) {
    auto parts = components(path);
    if (!parts) return std::unexpected("not an absolute path without \"..\": " + path);
    std::vector<Listener> listeners;
    {
        std::lock_guard lock(m_mutex);
        m_entries.emplace_back(std::move(*parts), entry);
        listeners = m_listeners;
    }
    for (const auto& l : listeners) l(Event{path, entry});
    return {};
}

bool FsScope::is_allowed(const std::string& path) const {
    auto parts = components(path);
    if (!parts) return false;
    std::lock_guard lock(m_mutex);
    for (const auto& [entry_parts, kind] : m_entries) {
        if (!starts_with(*parts, entry_parts)) continue;
        const std::size_t extra = parts->size() - entry_parts.size();
        switch (kind) {
            case Entry::File:
                if (extra == 0) return true;
                break;
            case Entry::Directory:
                if (extra <= 1) return true;
                break;
            case Entry::DirectoryRecursive:
                return true;
        }
    }
    return false;
}

void FsScope::listen(Listener listener) {
    std::lock_guard lock(m_mutex);
    m_listeners.push_back(std::move(listener));
}

}  // namespace velorn::shell
