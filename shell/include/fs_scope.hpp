#pragma once
// The file-system scope: the paths the front end may reach through the shell's own file operations.
// Folders picked in the shell's dialogs join it; the application adds its download folder. Listeners
// hear of every newly allowed path. Thread-safe.

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "shell/include/windows.hpp"

namespace velorn::shell {

class FsScope {
  public:
    enum class Entry { File, Directory, DirectoryRecursive };
    struct Event {
        std::string path;
        Entry entry;
    };
    using Listener = std::function<void(const Event&)>;

    // A folder and, with `recursive`, everything below it; without, the folder and its direct children.
    ShellResult<> allow_directory(const std::string& path, bool recursive);
    ShellResult<> allow_file(const std::string& path);
    // Absolute paths without ".." only; compared component by component, exactly.
    bool is_allowed(const std::string& path) const;
    // Called after each allow, on the thread that allowed, without the scope's lock held.
    void listen(Listener listener);

  private:
    ShellResult<> allow(const std::string& path, Entry entry);

    mutable std::mutex m_mutex;  // guards the two below
    std::vector<std::pair<std::vector<std::string>, Entry>> m_entries;
    std::vector<Listener> m_listeners;
};

}  // namespace velorn::shell
