#include "core/src/sync/walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "core/src/base/utf8.hpp"
#include "core/src/sync/file_io.hpp"

namespace velorn::core::sync {

FileWalk::FileWalk(std::filesystem::path root, const IgnoreMatcher* matcher, std::vector<FileId> folders)
    : m_root(std::move(root)), m_matcher(matcher), m_folders(std::move(folders)) {}

FileWalk::~FileWalk() {
    for (const Level& l : m_stack) ::closedir(static_cast<DIR*>(l.dir));
}

bool FileWalk::ignored(std::string_view name, bool is_dir) const {
    if (is_utf8(name) && is_builtin_ignored(name)) return true;
    return m_matcher && !m_matcher->empty() && m_matcher->ignores(m_rel, is_dir);
}

const WalkedFile* FileWalk::next_file() {
    if (!m_started) {
        m_started = true;
        const int fd = ::open(m_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        struct stat st {};
        const bool opened = fd >= 0 && ::fstat(fd, &st) == 0;
        const FileId id{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
        m_other_folder = opened && !m_folders.empty() && std::find(m_folders.begin(), m_folders.end(), id) == m_folders.end();
        DIR* dir = opened && !m_other_folder ? ::fdopendir(fd) : nullptr;
        if (dir) {
            m_stack.push_back(Level{dir, 0, st.st_dev});
        } else if (fd >= 0) {
            ::close(fd);
        }
    }
    while (!m_stack.empty()) {
        const Level top = m_stack.back();
        DIR* dir = static_cast<DIR*>(top.dir);
        const dirent* e = ::readdir(dir);
        if (!e) {  // the end of the folder, or a failed read: its listing ends
            ::closedir(dir);
            m_stack.pop_back();
            continue;
        }
        const std::string_view name(e->d_name);
        if (name == "." || name == "..") continue;
        const int dir_fd = ::dirfd(dir);
        unsigned char type = e->d_type;
        struct stat st {};
        bool have_stat = false;
        if (type == DT_UNKNOWN) {
            if (::fstatat(dir_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            have_stat = true;
            type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
        }
        if (type != DT_DIR && type != DT_REG) continue;
        const bool is_dir = type == DT_DIR;
        m_rel.resize(top.rel_len);
        if (!m_rel.empty()) m_rel += '/';
        m_rel += name;
        if (ignored(name, is_dir)) continue;
        if (is_dir) {
            const int fd = ::openat(dir_fd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0) continue;
            struct stat dst {};
            DIR* sub = ::fstat(fd, &dst) == 0 ? ::fdopendir(fd) : nullptr;
            if (!sub) {
                ::close(fd);
                continue;
            }
            if (dst.st_dev != top.dev) m_mount_points.push_back(m_rel);
            m_stack.push_back(Level{sub, m_rel.size(), dst.st_dev});
            continue;
        }
        if (!m_settled.empty() && std::find(m_settled.begin(), m_settled.end(), m_rel) != m_settled.end()) continue;
        if (name.ends_with(k_move_step_suffix)) {
            const SettledStep step = settle_move_step_at(dir_fd, std::string(name));
            if (step.kind == MoveStep::InFlight || step.kind == MoveStep::Stuck) continue;
            if (step.kind == MoveStep::Settled) {
                m_rel.resize(top.rel_len);
                if (!m_rel.empty()) m_rel += '/';
                m_rel += step.name;
                m_settled.push_back(m_rel);
                if (::fstatat(dir_fd, step.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
                if (ignored(step.name, false)) continue;
                return given(st);
            }
        }
        if (!have_stat && ::fstatat(dir_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISREG(st.st_mode)) continue;  // replaced since it was listed
        return given(st);
    }
    return nullptr;
}

const WalkedFile* FileWalk::given(const struct stat& st) {
    m_file.rel.assign(m_rel);  // within the capacity the earlier files left, as a rule
    m_file.st = st;
    return &m_file;
}

}  // namespace velorn::core::sync
