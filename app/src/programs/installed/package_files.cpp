#include "app/src/programs/installed/package_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "core/src/fs/unique_fd.hpp"
#include "core/src/transfer/digest.hpp"

namespace velorn::app::programs::installed {

Result<> programs_ensure_dir(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return fail(Error::from_errno(errno));
    if (!S_ISDIR(st.st_mode)) return fail(Error::message("paket klasörü düz klasör değil"));
    return {};
}

std::optional<std::uint64_t> package_plain_file_size(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    std::error_code ec;
    if (S_ISDIR(st.st_mode)) {
        std::filesystem::remove_all(path, ec);
        return std::nullopt;
    }
    if (S_ISLNK(st.st_mode)) {
        ::unlink(path.c_str());
        return std::nullopt;
    }
    if (!S_ISREG(st.st_mode)) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

std::string package_digest(const PackageRecord& record) {
    std::string d = record.sha256;
    for (auto& c : d)
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    return d;
}

Result<> package_verify_file(int fd, const PackageRecord& record) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(Error::from_errno(errno));
    if (!S_ISREG(st.st_mode)) return fail(Error::message("paket düz dosya değil"));
    if (static_cast<std::uint64_t>(st.st_size) != record.size)
        return fail(Error::message("Paket boyutu imzalı kayıtla uyuşmuyor; kurulmadı"));
    if (::lseek(fd, 0, SEEK_SET) < 0) return fail(Error::from_errno(errno));
    core::transfer::Sha256 hash;
    std::vector<char> block(1 << 20);
    for (;;) {
        const auto n = ::read(fd, block.data(), block.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(Error::from_errno(errno));
        if (n == 0) break;
        hash.update(std::string_view(block.data(), static_cast<std::size_t>(n)));
    }
    if (hash.hex() != package_digest(record))
        return fail(Error::message("Paket özeti imzalı kayıtla uyuşmuyor; kurulmadı"));
    return {};
}

Result<> package_verify_path(const std::filesystem::path& path, const PackageRecord& record) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ELOOP) return fail(Error::message("paket düz dosya değil"));
        return fail(Error::from_errno(errno));
    }
    core::fs::UniqueFd held(fd);
    return package_verify_file(fd, record);
}

}  // namespace velorn::app::programs::installed
