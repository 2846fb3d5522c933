#include "app/src/ext/bridge/folder_ops.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <utility>

#include "app/src/lib/os_error_text.hpp"
#include "core/src/base/random_id.hpp"
#include "core/src/base/utf8.hpp"
#include "core/src/fs/part_owner.hpp"
#include "core/src/fs/place_temp.hpp"
#include "core/src/fs/regular_file.hpp"
#include "core/src/secret_store/base64.hpp"

namespace velorn::app::ext {
namespace {

// Closes a descriptor when it goes.
class Fd {
  public:
    explicit Fd(int fd = -1) : m_fd(fd) {}
    Fd(Fd&& o) noexcept : m_fd(std::exchange(o.m_fd, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset();
            m_fd = std::exchange(o.m_fd, -1);
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const { return m_fd; }
    bool ok() const { return m_fd >= 0; }
    int release() { return std::exchange(m_fd, -1); }

  private:
    void reset() {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
    }
    int m_fd;
};

std::unexpected<BridgeError> io_error(int err) { return bridge_fail("io", lib::os_error_text(err)); }

std::unexpected<BridgeError> outside_root() { return bridge_fail("forbidden", "Yol seçilen klasörün dışında"); }

// A failed open beneath the root: the kernel's refusal to leave it (a link or ".." that points out)
// is the folder's own refusal, not a disk failure.
std::unexpected<BridgeError> open_error(int err) { return err == EXDEV ? outside_root() : io_error(err); }

Fd open_root(const std::string& root) {
    return Fd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

Fd openat2_fd(int dir, const char* rel, std::uint64_t flags, std::uint64_t mode, std::uint64_t resolve) {
    open_how how{};
    how.flags = flags | O_CLOEXEC;
    how.mode = mode;
    how.resolve = resolve;
    return Fd(static_cast<int>(::syscall(SYS_openat2, dir, rel, &how, sizeof how)));
}

// `rel` under `dir`, never leaving it. The kernel refuses every absolute link on the way, also one
// that lands inside again (folders hold such links often): those are followed by their resolved
// path, opened from `dir` without any link, so one swapped in since leads nowhere either.
Fd open_beneath(int dir, const std::string& rel, std::uint64_t flags, std::uint64_t mode = 0) {
    const char* path = rel.empty() ? "." : rel.c_str();
    Fd fd = openat2_fd(dir, path, flags, mode, RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS);
    if (fd.ok() || errno != EXDEV) return fd;
    const std::string at = "/proc/self/fd/" + std::to_string(dir);
    char base[PATH_MAX], target[PATH_MAX];
    if (!::realpath(at.c_str(), base) || !::realpath((at + "/" + rel).c_str(), target)) {
        errno = EXDEV;
        return Fd();
    }
    const std::string_view b(base), t(target);
    const bool inside = t == b || (t.starts_with(b) && (b == "/" || t[b.size()] == '/'));
    if (!inside) {
        errno = EXDEV;
        return Fd();
    }
    const std::string below = t == b ? std::string(".") : std::string(t.substr(b == "/" ? 1 : b.size() + 1));
    return openat2_fd(dir, below.c_str(), flags, mode, RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS);
}

std::string joined(const std::vector<std::string>& parts, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += (i ? "/" : "") + parts[i];
    return out;
}

// The folder holding the last component, made with its missing parents when `create`.
BridgeResult<Fd> parent_dir(const std::string& root, const std::vector<std::string>& parts, bool create) {
    Fd dir = open_root(root);
    if (!dir.ok()) return io_error(errno);
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        Fd next = open_beneath(dir.get(), parts[i], O_PATH | O_DIRECTORY);
        if (!next.ok() && errno == ENOENT && create) {
            if (::mkdirat(dir.get(), parts[i].c_str(), 0777) != 0 && errno != EEXIST) return io_error(errno);
            next = open_beneath(dir.get(), parts[i], O_PATH | O_DIRECTORY);
        }
        if (!next.ok()) return open_error(errno);
        dir = std::move(next);
    }
    return dir;
}

BridgeResult<void> remove_tree_at(int dir, const std::string& name) {
    Fd sub = open_beneath(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (!sub.ok()) return io_error(errno);
    DIR* d = ::fdopendir(sub.release());
    if (!d) return io_error(errno);
    std::vector<std::pair<std::string, bool>> entries;
    while (dirent* e = ::readdir(d)) {
        const std::string n = e->d_name;
        if (n == "." || n == "..") continue;
        struct stat st {};
        const bool is_dir = ::fstatat(::dirfd(d), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        entries.emplace_back(n, is_dir);
    }
    const int fd = ::dirfd(d);
    for (const auto& [n, is_dir] : entries) {
        if (is_dir) {
            if (auto r = remove_tree_at(fd, n); !r) {
                ::closedir(d);
                return r;
            }
        } else if (::unlinkat(fd, n.c_str(), 0) != 0 && errno != ENOENT) {
            const int err = errno;
            ::closedir(d);
            return io_error(err);
        }
    }
    ::closedir(d);
    if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0) return io_error(errno);
    return {};
}

// A write never replaces a link with a file, nor writes through one: a link that leads out of the
// folder is refused as outside it, any other as a link.
BridgeResult<void> refuse_link(int dir, const std::string& name) {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) return {};
    Fd target = open_beneath(dir, name, O_PATH);
    if (!target.ok() && errno == EXDEV) return outside_root();
    return bridge_fail("forbidden", "Yol bir bağlantı; bağlantıya yazılmaz");
}

// The components of a path, split at "/" and "\", empty and "." ones dropped.
std::vector<std::string> path_components(std::string_view path) {
    std::vector<std::string> out;
    std::string current;
    for (char c : path) {
        if (c == '/' || c == '\\') {
            if (!current.empty() && current != ".") out.push_back(current);
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    if (!current.empty() && current != ".") out.push_back(current);
    return out;
}

}  // namespace

BridgeResult<std::vector<std::string>> folder_path_beneath(std::string_view root, std::string_view path) {
    auto parts = folder_path_parts(path);
    if (!parts) return parts;
    if (path.empty() || (path.front() != '/' && path.front() != '\\')) return parts;
    // A path that begins with a separator starts at the top of the file system: it names something
    // in the folder only when it runs through the folder's own path.
    const auto top = path_components(root);
    if (parts->size() < top.size() || !std::equal(top.begin(), top.end(), parts->begin())) return outside_root();
    parts->erase(parts->begin(), parts->begin() + static_cast<std::ptrdiff_t>(top.size()));
    return parts;
}

BridgeResult<std::vector<std::string>> folder_path_parts(std::string_view path) {
    std::vector<std::string> parts;
    std::string current;
    const auto flush = [&]() -> bool {
        if (current == "..") return false;
        if (!current.empty() && current != ".") parts.push_back(current);
        current.clear();
        return true;
    };
    for (char c : path) {
        if (c == ':' || c == '\0') return bridge_fail("bad_request", "geçersiz yol");
        if (c == '/' || c == '\\') {
            if (!flush()) return bridge_fail("bad_request", "geçersiz yol");
        } else {
            current.push_back(c);
        }
    }
    if (!flush()) return bridge_fail("bad_request", "geçersiz yol");
    return parts;
}

std::string atomic_temp_name(std::string_view name) {
    return "." + std::string(name.empty() ? "dosya" : name) + ".vltmp-" + random_hex_id().substr(0, 8);
}

namespace {

// "." + a name + ".vltmp-" + 8 lower-case hex digits (atomic_temp_name).
bool is_vltmp_name(std::string_view n) {
    constexpr std::string_view marker = ".vltmp-";
    if (n.size() < 1 + marker.size() + 8 || n.front() != '.' || n.substr(n.size() - 8 - marker.size(), marker.size()) != marker)
        return false;
    const auto hex = n.substr(n.size() - 8);
    return std::all_of(hex.begin(), hex.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

void remove_dead_writers_vltmp(int dir_fd) { core::fs::remove_dead_writers_at(dir_fd, is_vltmp_name); }

BridgeResult<nlohmann::ordered_json> folder_list(const std::string& root, const std::vector<std::string>& parts) {
    Fd base = open_root(root);
    if (!base.ok()) return io_error(errno);
    Fd dir = open_beneath(base.get(), joined(parts, parts.size()), O_RDONLY | O_DIRECTORY);
    if (!dir.ok()) return open_error(errno);
    DIR* d = ::fdopendir(dir.release());
    if (!d) return io_error(errno);
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    std::size_t taken = 0;
    while (dirent* e = ::readdir(d)) {
        const std::string n = e->d_name;
        if (n == "." || n == "..") continue;
        if (++taken > k_folder_list_max) break;
        struct stat st {};
        if (::fstatat(::dirfd(d), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISLNK(st.st_mode)) continue;
        nlohmann::ordered_json item = nlohmann::ordered_json::object();
        std::string name_text;
        for (std::size_t i = 0; i < n.size();) {
            std::size_t len = 1;
            if (utf8_scalar_at(n, i, len) == k_not_scalar) {
                name_text += "\xEF\xBF\xBD";
                i += 1;
            } else {
                name_text.append(n, i, len);
                i += len;
            }
        }
        item["name"] = name_text;
        item["dir"] = S_ISDIR(st.st_mode);
        item["size"] = static_cast<std::uint64_t>(st.st_size);
        if (st.st_mtim.tv_sec >= 0) {
            item["mtime"] = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 +
                            static_cast<std::uint64_t>(st.st_mtim.tv_nsec / 1'000'000);
        } else {
            item["mtime"] = nullptr;
        }
        out.push_back(std::move(item));
    }
    ::closedir(d);
    return out;
}

BridgeResult<nlohmann::ordered_json> folder_read(const std::string& root, const std::vector<std::string>& parts,
                                                 bool base64) {
    Fd base = open_root(root);
    if (!base.ok()) return io_error(errno);
    // Named first, opened for reading only as a regular file: the open of a pipe would wait for a
    // writer for ever, holding a thread of the blocking pool with it.
    Fd named = open_beneath(base.get(), joined(parts, parts.size()), O_PATH);
    if (!named.ok()) return open_error(errno);
    struct stat st {};
    if (::fstat(named.get(), &st) != 0) return io_error(errno);
    if (S_ISDIR(st.st_mode)) return io_error(EISDIR);
    auto file = core::fs::reopen_regular(named.get(), O_RDONLY);
    if (!file && file.error().not_regular())
        return bridge_fail("io", "Düzenli bir dosya değil (boru, soket ya da aygıt)");
    if (!file) return io_error(file.error().os_errno);
    if (::fstat(file->get(), &st) != 0) return io_error(errno);
    if (static_cast<std::uint64_t>(st.st_size) > k_folder_read_max) return bridge_fail("bad_request", "dosya 50 MB'tan büyük");
    std::string bytes;
    char buf[65536];
    while (true) {
        const ssize_t n = ::read(file->get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return io_error(errno);
        }
        if (n == 0) break;
        bytes.append(buf, static_cast<std::size_t>(n));
        if (bytes.size() > k_folder_read_max) return bridge_fail("bad_request", "dosya 50 MB'tan büyük");
    }
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    if (base64) {
        out["base64"] = core::secret_store::b64_encode({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
    } else {
        std::string text;
        for (std::size_t i = 0; i < bytes.size();) {
            std::size_t len = 1;
            if (utf8_scalar_at(bytes, i, len) == k_not_scalar) {
                text += "\xEF\xBF\xBD";
                i += 1;
            } else {
                text.append(bytes, i, len);
                i += len;
            }
        }
        out["text"] = std::move(text);
    }
    return out;
}

BridgeResult<void> folder_write(const std::string& root, const std::vector<std::string>& parts,
                                std::string_view content) {
    if (parts.empty()) return bridge_fail("bad_request", "seçilen klasörün kendisi değiştirilemez");
    auto dir = parent_dir(root, parts, true);
    if (!dir) return std::unexpected(std::move(dir.error()));
    const std::string& name = parts.back();
    if (auto link = refuse_link(dir->get(), name); !link) return link;
    const std::string temp = atomic_temp_name(name);
    struct stat old {};
    const bool existed = ::fstatat(dir->get(), name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0;
    core::fs::UniqueFd out(::openat(dir->get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                    existed ? (old.st_mode & 07777) : 0666));
    if (!out.valid()) return io_error(errno);
    core::fs::mark_part_owner(out.get());
    remove_dead_writers_vltmp(dir->get());
    const auto fail_with = [&](int err) {
        ::unlinkat(dir->get(), temp.c_str(), 0);
        return io_error(err);
    };
    std::size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = ::write(out.get(), content.data() + done, content.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail_with(errno);
        }
        done += static_cast<std::size_t>(n);
    }
    if (existed) (void)::fchmod(out.get(), old.st_mode & 07777);
    // The file keeps no mark of its writer once it is in place.
    if (auto placed = core::fs::place_marked_temp_at(out, dir->get(), temp.c_str(), name.c_str()); !placed)
        return fail_with(placed.error().os_errno);
    return {};
}

BridgeResult<void> folder_mkdir(const std::string& root, const std::vector<std::string>& parts) {
    if (parts.empty()) return bridge_fail("bad_request", "seçilen klasörün kendisi değiştirilemez");
    auto dir = parent_dir(root, parts, true);
    if (!dir) return std::unexpected(std::move(dir.error()));
    if (::mkdirat(dir->get(), parts.back().c_str(), 0777) != 0) {
        if (errno != EEXIST) return io_error(errno);
        Fd existing = open_beneath(dir->get(), parts.back(), O_PATH | O_DIRECTORY);
        if (!existing.ok()) return open_error(errno);
    }
    return {};
}

BridgeResult<void> folder_remove(const std::string& root, const std::vector<std::string>& parts) {
    if (parts.empty()) return bridge_fail("bad_request", "seçilen klasörün kendisi değiştirilemez");
    auto dir = parent_dir(root, parts, false);
    if (!dir) return std::unexpected(std::move(dir.error()));
    const std::string& name = parts.back();
    struct stat st {};
    if (::fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return io_error(errno);
    if (S_ISLNK(st.st_mode)) {
        // Only the link goes, never its target; one that points out of the folder is not the
        // extension's to touch at all.
        Fd target = open_beneath(dir->get(), name, O_PATH);
        if (!target.ok() && errno == EXDEV) return outside_root();
    }
    if (S_ISDIR(st.st_mode)) return remove_tree_at(dir->get(), name);
    if (::unlinkat(dir->get(), name.c_str(), 0) != 0) return io_error(errno);
    return {};
}

}  // namespace velorn::app::ext
