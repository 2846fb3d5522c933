#include "platform/linux/keys/key_file_user_key_store.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "core/src/fs/unique_fd.hpp"
#include "core/src/fs/wipe_file.hpp"

namespace velorn::platform {
namespace {

using core::fs::UniqueFd;

// An operating-system failure with what was being done.
std::unexpected<Error> os_failure(int err, const std::string& what) {
    Error e = Error::from_errno(err);
    e.detail = what;
    e.user_text = "user key: " + what + ": " + e.user_text;
    return std::unexpected(std::move(e));
}

Result<> read_all(int fd, std::uint8_t* out, std::size_t size, const std::string& path) {
    std::size_t got = 0;
    while (got < size) {
        ssize_t n = ::read(fd, out + got, size - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return os_failure(errno, "reading " + path);
        if (n == 0) return fail("key_file_invalid", "user key: " + path + " ended early");
        got += static_cast<std::size_t>(n);
    }
    return {};
}

Result<> write_all(int fd, const std::uint8_t* in, std::size_t size, const std::string& path) {
    std::size_t put = 0;
    while (put < size) {
        ssize_t n = ::write(fd, in + put, size - put);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return os_failure(errno, "writing " + path);
        put += static_cast<std::size_t>(n);
    }
    return {};
}

// Makes the missing folders of `dir`, each private to this user.
Result<> make_private_dirs(const std::filesystem::path& dir) {
    std::filesystem::path built;
    for (const auto& part : dir) {
        built /= part;
        if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST)
            return os_failure(errno, "creating " + built.string());
    }
    return {};
}

Result<UserKey> read_key(int fd, const std::string& path) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return os_failure(errno, "checking " + path);
    if (!S_ISREG(st.st_mode)) return fail("key_file_unsafe", "user key: " + path + " is not a regular file");
    if (st.st_uid != ::geteuid())
        return fail("key_file_unsafe",
                    "user key: " + path + " belongs to another user (uid " + std::to_string(st.st_uid) + ")");
    if ((st.st_mode & 077) != 0)
        return fail("key_file_unsafe",
                    fmt::format("user key: {} has mode {:04o}; it must be readable by its owner alone (0600)",
                                path, st.st_mode & 07777));
    if (st.st_size != static_cast<off_t>(UserKey::k_size))
        return fail("key_file_invalid", fmt::format("user key: {} holds {} bytes; a user key is {}", path,
                                                    st.st_size, UserKey::k_size));
    UserKey key;
    VL_TRY(read_all(fd, key.bytes().data(), UserKey::k_size, path));
    return key;
}

Result<UserKey> open_existing(const std::string& path) {
    int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK);
    if (raw < 0) {
        if (errno == ELOOP) return fail("key_file_unsafe", "user key: " + path + " is a symbolic link");
        return os_failure(errno, "opening " + path);
    }
    UniqueFd fd(raw);
    return read_key(fd.get(), path);
}

// Writes a fresh key to a private temporary file, then links it into place: another process making
// the key at the same moment cannot be overwritten, and nobody ever sees a partly written key.
Result<UserKey> create(const std::filesystem::path& file) {
    const std::string path = file.string();
    VL_TRY(make_private_dirs(file.parent_path()));
    UserKey key = VL_TRY(UserKey::generate());

    std::string temp = (file.parent_path() / ".user.key.XXXXXX").string();
    int raw = ::mkostemp(temp.data(), O_CLOEXEC);  // mode 0600
    if (raw < 0) return os_failure(errno, "creating a file beside " + path);
    UniqueFd fd(raw);
    auto written = write_all(fd.get(), key.bytes().data(), UserKey::k_size, temp);
    if (written && ::fsync(fd.get()) != 0) written = os_failure(errno, "flushing " + temp);
    if (!written) {
        ::unlink(temp.c_str());
        return std::unexpected(written.error());
    }
    int linked = ::link(temp.c_str(), path.c_str());
    int link_errno = errno;
    ::unlink(temp.c_str());
    if (linked != 0) {
        if (link_errno == EEXIST) return open_existing(path);  // another process was first: use its key
        return os_failure(link_errno, "placing " + path);
    }
    UniqueFd dir(::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0) ::fsync(dir.get());
    return key;
}

}  // namespace

Result<UserKey> KeyFileUserKeyStore::load_or_create() {
    if (m_file.empty() || !m_file.is_absolute())
        return fail("key_file_invalid", "user key: the key file needs an absolute path");
    auto key = open_existing(m_file.string());
    if (!key && key.error().os_errno == ENOENT) return create(m_file);
    return key;
}

Result<std::optional<UserKey>> KeyFileUserKeyStore::find() {
    if (!exists()) return std::optional<UserKey>();
    return std::optional<UserKey>(VL_TRY(open_existing(m_file.string())));
}

Result<> KeyFileUserKeyStore::remove() {
    // The key's bytes are overwritten first: the blocks the file leaves behind would still open what it sealed.
    if (const int err = core::fs::wipe_and_unlink(m_file); err != 0 && err != ENOENT)
        return os_failure(err, "removing " + m_file.string());
    UniqueFd dir(::open(m_file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0 && ::fsync(dir.get()) != 0) return os_failure(errno, "flushing " + m_file.parent_path().string());
    return {};
}

bool KeyFileUserKeyStore::exists() const {
    struct stat st {};
    return ::lstat(m_file.c_str(), &st) == 0;
}

}  // namespace velorn::platform
