#include "core/src/sync/watcher.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <set>
#include <string>

#include "core/src/base/log.hpp"
#include "core/src/base/thread.hpp"
#include "core/src/sync/canonical_path.hpp"

namespace velorn::core::sync {
namespace {

namespace stdfs = std::filesystem;
inline constexpr log::Target k_log{"core::sync"};

constexpr std::uint32_t k_mask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO |
                                 IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_DONT_FOLLOW | IN_ONLYDIR;

class InotifyWatcher final : public FolderWatcher {
public:
    InotifyWatcher(int inotify_fd, int stop_fd, WatchHandler handler)
        : m_fd(inotify_fd), m_stop_fd(stop_fd), m_handler(std::move(handler)) {}

    ~InotifyWatcher() override {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(m_stop_fd, &one, sizeof one);
        if (m_thread.joinable()) m_thread.join();
        ::close(m_fd);
        ::close(m_stop_fd);
    }

    Result<> start() {
        auto t = NamedThread::spawn("velorn-sync-watch", [this] { read_loop(); });
        if (!t) return fail(t.error());
        m_thread = std::move(*t);
        return {};
    }

    void watch(const stdfs::path& path) override {
        std::lock_guard lock(m_mutex);
        std::error_code ec;
        const auto type = stdfs::symlink_status(path, ec).type();
        if (type == stdfs::file_type::directory) {
            m_tree_roots.insert(path);
            add_tree(path);
        } else if (type == stdfs::file_type::regular && path.has_parent_path()) {
            // A single file: watch its folder for that name, so a save that replaces the file is seen.
            m_file_roots.insert(path);
            if (auto wd = add_dir(path.parent_path(), false)) m_dirs[*wd].file_names.insert(path.filename().string());
        }
    }

    void unwatch(const stdfs::path& path) override {
        std::lock_guard lock(m_mutex);
        if (m_tree_roots.erase(path) > 0) {
            std::vector<int> gone;
            for (auto& [wd, dir] : m_dirs) {
                if (!path_at_or_below(dir.path, path) || under_tree_root(dir.path)) continue;
                dir.recursive = false;
                if (dir.file_names.empty()) gone.push_back(wd);
            }
            for (int wd : gone) remove_wd(wd);
        }
        if (m_file_roots.erase(path) > 0) {
            for (auto& [wd, dir] : m_dirs) {
                if (dir.path != path.parent_path()) continue;
                dir.file_names.erase(path.filename().string());
                if (dir.file_names.empty() && !dir.recursive) {
                    remove_wd(wd);
                    break;
                }
            }
        }
    }

private:
    struct WatchedDir {
        stdfs::path path;
        bool recursive = false;             // part of a watched tree: every event counts
        std::set<std::string> file_names;  // single-file roots in this folder
    };

    bool under_tree_root(const stdfs::path& p) const {
        for (const auto& root : m_tree_roots) {
            if (path_at_or_below(p, root)) return true;
        }
        return false;
    }

    std::optional<int> add_dir(const stdfs::path& dir, bool recursive) {
        const int wd = ::inotify_add_watch(m_fd, dir.c_str(), k_mask);
        if (wd < 0) {
            if (errno == ENOSPC && !m_limit_logged) {
                m_limit_logged = true;
                k_log.warn("sync: klasör izleme sınırına ulaşıldı; değişiklikler tam taramalarla bulunacak");
            }
            return std::nullopt;
        }
        WatchedDir& entry = m_dirs[wd];
        entry.path = dir;  // the same folder reached by a new name after a move
        entry.recursive = entry.recursive || recursive;
        return wd;
    }

    // Watches `dir` and every folder below it (links are not followed).
    void add_tree(const stdfs::path& dir) {
        if (!add_dir(dir, true)) return;
        std::error_code ec;
        for (stdfs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
            if (it->symlink_status(ec).type() == stdfs::file_type::directory) add_tree(it->path());
        }
    }

    void remove_wd(int wd) {
        ::inotify_rm_watch(m_fd, wd);
        m_dirs.erase(wd);
    }

    // Forgets the watches of a folder that moved away (a move inside the tree adds them again).
    void remove_tree(const stdfs::path& dir) {
        std::vector<int> gone;
        for (const auto& [wd, entry] : m_dirs) {
            if (path_at_or_below(entry.path, dir) && entry.file_names.empty()) gone.push_back(wd);
        }
        for (int wd : gone) remove_wd(wd);
    }

    void read_loop() {
        alignas(inotify_event) char buf[64 * 1024];
        for (;;) {
            pollfd fds[2] = {{m_fd, POLLIN, 0}, {m_stop_fd, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                m_handler(fail(Error::from_errno(errno)));
                return;
            }
            if (fds[1].revents != 0) return;
            const ssize_t n = ::read(m_fd, buf, sizeof buf);
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                m_handler(fail(Error::from_errno(errno)));
                continue;
            }
            WatchEvent event = parse(buf, static_cast<std::size_t>(n));
            if (event.overflow || !event.paths.empty()) m_handler(event);
        }
    }

    WatchEvent parse(const char* buf, std::size_t n) {
        WatchEvent out;
        std::lock_guard lock(m_mutex);
        for (std::size_t off = 0; off + sizeof(inotify_event) <= n;) {
            const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
            off += sizeof(inotify_event) + ev->len;
            if (ev->mask & IN_Q_OVERFLOW) {
                out.overflow = true;
                continue;
            }
            auto it = m_dirs.find(ev->wd);
            if (it == m_dirs.end()) continue;
            if (ev->mask & IN_IGNORED) {
                m_dirs.erase(it);
                continue;
            }
            const WatchedDir dir = it->second;
            const std::string name = ev->len > 0 ? std::string(ev->name) : std::string();
            const stdfs::path full = name.empty() ? dir.path : dir.path / name;
            if (dir.recursive && (ev->mask & IN_ISDIR)) {
                if (ev->mask & (IN_CREATE | IN_MOVED_TO)) add_tree(full);
                if (ev->mask & IN_MOVED_FROM) remove_tree(full);
            }
            if (ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
                if (dir.recursive) out.paths.push_back(dir.path);
                continue;
            }
            if (dir.recursive || (!name.empty() && dir.file_names.contains(name))) out.paths.push_back(full);
        }
        return out;
    }

    const int m_fd;
    const int m_stop_fd;
    WatchHandler m_handler;
    std::mutex m_mutex;
    std::map<int, WatchedDir> m_dirs;
    std::set<stdfs::path> m_tree_roots;
    std::set<stdfs::path> m_file_roots;
    bool m_limit_logged = false;
    NamedThread m_thread;
};

}  // namespace

void ChangeChannel::send(stdfs::path path) {
    std::lock_guard lock(m_mutex);
    m_paths.push_back(std::move(path));
}

void ChangeChannel::send_overflow() {
    std::lock_guard lock(m_mutex);
    m_overflow = true;
}

ChangeChannel::Drained ChangeChannel::drain() {
    std::lock_guard lock(m_mutex);
    Drained out{{m_paths.begin(), m_paths.end()}, m_overflow};
    m_paths.clear();
    m_overflow = false;
    return out;
}

void forward_watch_event(ChangeChannel& channel, const Result<WatchEvent>& event) {
    if (!event) return;
    if (event->overflow) channel.send_overflow();
    for (const auto& p : event->paths) channel.send(p);
}

Result<std::unique_ptr<FolderWatcher>> make_inotify_watcher(WatchHandler handler) {
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return fail(Error::from_errno(errno));
    const int stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stop_fd < 0) {
        const int err = errno;
        ::close(fd);
        return fail(Error::from_errno(err));
    }
    auto watcher = std::make_unique<InotifyWatcher>(fd, stop_fd, std::move(handler));
    VL_TRY(watcher->start());
    return std::unique_ptr<FolderWatcher>(std::move(watcher));
}

}  // namespace velorn::core::sync
