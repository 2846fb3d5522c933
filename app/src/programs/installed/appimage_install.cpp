#include "app/src/programs/installed/appimage_install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <vector>

#include "app/src/programs/installed/desktop_entry.hpp"
#include "app/src/programs/installed/list_rules.hpp"
#include "app/src/programs/installed/package_files.hpp"
#include "app/src/programs/installed/process_facts.hpp"
#include "core/src/ext/checks.hpp"
#include "core/src/fs/atomic_write.hpp"
#include "core/src/fs/state_file.hpp"
#include "core/src/fs/unique_fd.hpp"
#include "core/src/transfer/digest.hpp"

namespace velorn::app::programs::installed {
namespace {

namespace fs = std::filesystem;

Error appimage_errno() { return Error::from_errno(errno); }

bool plain_name(std::string_view n) {
    return !n.empty() && n != "." && n != ".." && n.find('/') == std::string_view::npos &&
           n.find('\0') == std::string_view::npos;
}

// Copies the open package into a new file in `dir_fd`, hashing the bytes copied; the copy stays only
// when its length and digest are the record's.
Result<> copy_verified(int from, int dir_fd, const std::string& tmp_name, const PackageRecord& record) {
    if (::lseek(from, 0, SEEK_SET) < 0) return fail(appimage_errno());
    const int to = ::openat(dir_fd, tmp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
    if (to < 0) return fail(appimage_errno());
    core::fs::UniqueFd out(to);
    core::transfer::Sha256 hash;
    std::vector<char> block(1 << 20);
    std::uint64_t copied = 0;
    auto drop = [&](Error e) -> Result<> {
        ::unlinkat(dir_fd, tmp_name.c_str(), 0);
        return fail(std::move(e));
    };
    for (;;) {
        const auto n = ::read(from, block.data(), block.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return drop(appimage_errno());
        if (n == 0) break;
        copied += static_cast<std::uint64_t>(n);
        if (copied > record.size) return drop(Error::message("Paket boyutu imzalı kayıtla uyuşmuyor; kurulmadı"));
        hash.update(std::string_view(block.data(), static_cast<std::size_t>(n)));
        for (ssize_t done = 0; done < n;) {
            const auto w = ::write(to, block.data() + done, static_cast<std::size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return drop(w < 0 ? appimage_errno() : Error::message("write zero"));
            done += w;
        }
    }
    if (copied != record.size) return drop(Error::message("Paket boyutu imzalı kayıtla uyuşmuyor; kurulmadı"));
    if (hash.hex() != package_digest(record)) return drop(Error::message("Paket özeti imzalı kayıtla uyuşmuyor; kurulmadı"));
    if (::fchmod(to, 0755) != 0 || ::fsync(to) != 0) return drop(appimage_errno());
    return {};
}

fs::path applications_dir() {
    const char* data_home = std::getenv("XDG_DATA_HOME");
    if (data_home && *data_home == '/') return fs::path(data_home) / "applications";
    const char* home = std::getenv("HOME");
    return fs::path(home && *home ? home : "/") / ".local/share/applications";
}

std::string default_desktop_id(const std::string& id) { return "velorn-" + id + ".desktop"; }

// An entry that may be written for program `id`: none yet, or one this application wrote for the same
// program. Another application's entry (this application's own link handler among them) or another
// program's is never replaced, nor one that is a link.
bool desktop_entry_free(const fs::path& path, const std::string& id) {
    std::error_code ec;
    const auto st = fs::symlink_status(path, ec);
    if (st.type() == fs::file_type::not_found) return true;
    if (ec || st.type() != fs::file_type::regular) return false;
    // an entry of ours is some hundred bytes: a far larger file is none of ours
    auto text = core::fs::read_file(path, {.max_bytes = std::uint64_t{1} << 20, .follow_links = false});
    if (!text) return false;
    std::istringstream in(*text);
    std::string line;
    bool main_group = false;
    while (std::getline(in, line)) {
        if (line.starts_with("[")) main_group = line == "[Desktop Entry]";
        else if (main_group && line == "X-Velorn-Program=" + id) return true;
    }
    return false;
}

// The system's data folders (XDG_DATA_DIRS, else its default), without the user's own.
std::vector<fs::path> system_data_dirs() {
    const char* dirs = std::getenv("XDG_DATA_DIRS");
    const std::string list = dirs && *dirs ? dirs : "/usr/local/share:/usr/share";
    std::vector<fs::path> out;
    for (std::size_t start = 0; start <= list.size();) {
        const auto end = std::min(list.find(':', start), list.size());
        const auto item = list.substr(start, end - start);
        if (!item.empty() && item.front() == '/') out.emplace_back(item);
        start = end + 1;
    }
    return out;
}

// Whether one of the system's applications has this desktop id, which an entry of the user's would
// stand in for. Each '-' of an id may stand for a folder ("vendor-name.desktop" is also
// "vendor/name.desktop"); of an id with many, the first eight are tried both ways. A place that
// cannot be looked at counts as taken.
bool system_entry_named(const std::string& desktop_id) {
    std::vector<std::size_t> dashes;
    for (std::size_t i = 0; i < desktop_id.size() && dashes.size() < 8; ++i)
        if (desktop_id[i] == '-') dashes.push_back(i);
    std::error_code own_ec;
    const auto own = fs::weakly_canonical(applications_dir(), own_ec);
    for (const auto& dir : system_data_dirs()) {
        // The user's own folder listed among them holds this application's entries, checked apart.
        std::error_code dir_ec;
        if (!own_ec && fs::weakly_canonical(dir / "applications", dir_ec) == own && !dir_ec) continue;
        for (std::size_t mask = 0; mask < (std::size_t{1} << dashes.size()); ++mask) {
            std::string rel = desktop_id;
            for (std::size_t k = 0; k < dashes.size(); ++k)
                if (mask >> k & 1) rel[dashes[k]] = '/';
            std::error_code ec;
            if (fs::symlink_status(dir / "applications" / rel, ec).type() != fs::file_type::not_found) return true;
        }
    }
    return false;
}

nlohmann::ordered_json success_result() {
    nlohmann::ordered_json r;
    r["action"] = "installer";
    r["ok"] = true;
    r["cancelled"] = false;
    r["code"] = nullptr;
    r["class"] = nullptr;
    r["exit"] = 0;
    r["details"] = nlohmann::ordered_json::object();
    r["log"] = nlohmann::ordered_json::array();
    return r;
}

}  // namespace

std::string package_desktop_id(const PackageRecord& record) {
    const auto ptr = nlohmann::ordered_json::json_pointer("/compat/linux/desktopId");
    if (record.raw.is_object() && record.raw.contains(ptr) && record.raw.at(ptr).is_string()) {
        const auto id = record.raw.at(ptr).get<std::string>();
        if (desktop_id_ok(id)) return id;
    }
    return default_desktop_id(record.id);
}

Result<InstallOutcome> program_install_run(const fs::path& programs_dir, const PackageRecord& record,
                                           const fs::path& package, const InstallOptions& options) {
    const int fd = ::open(package.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ELOOP) return fail(Error::message("paket düz dosya değil"));
        return fail(appimage_errno());
    }
    core::fs::UniqueFd held(fd);
    VL_TRY(package_verify_file(fd, record));
    if (record.platform != "linux-appimage") return fail(Error::message("Bu paket bu işletim sisteminde kurulamaz"));
    if (!core::ext::program_id_ok(record.id) || !plain_name(record.fileName))
        return fail(Error::message("paket dosya adı geçersiz"));

    // The entry the program is found and started by: the record's name for it only while that is free
    // and names none of the system's applications.
    auto desktop_id = package_desktop_id(record);
    if (desktop_id != default_desktop_id(record.id) &&
        (system_entry_named(desktop_id) || !desktop_entry_free(applications_dir() / desktop_id, record.id)))
        desktop_id = default_desktop_id(record.id);
    if (!desktop_entry_free(applications_dir() / desktop_id, record.id))
        return fail(Error::message("masaüstü kaydı başka bir uygulamanın; kurulmadı"));

    const auto apps = programs_dir / "apps";
    VL_TRY(programs_ensure_dir(apps));
    const auto dir = apps / record.id;
    VL_TRY(programs_ensure_dir(dir));
    const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir_fd < 0) return fail(Error::message("paket klasörü düz klasör değil"));
    core::fs::UniqueFd dir_held(dir_fd);

    const std::string tmp = ".install-" + package_digest(record).substr(0, 16) + ".tmp";
    ::unlinkat(dir_fd, tmp.c_str(), 0);
    VL_TRY(copy_verified(fd, dir_fd, tmp, record));
    if (::renameat(dir_fd, tmp.c_str(), dir_fd, record.fileName.c_str()) != 0) {
        const auto e = appimage_errno();
        ::unlinkat(dir_fd, tmp.c_str(), 0);
        return fail(e);
    }
    ::fsync(dir_fd);
    const auto image = dir / record.fileName;

    std::string name = record.id;
    if (record.raw.is_object() && record.raw.contains("name") && record.raw["name"].is_string()) {
        auto cleaned = program_name_clean(record.raw["name"].get<std::string>());
        if (!cleaned.empty()) name = cleaned;
    }
    const std::string entry = "[Desktop Entry]\nType=Application\nName=" + desktop_string_escape(name) +
                              "\nExec=" + desktop_string_escape(desktop_exec_quote(image.string())) +
                              "\nPath=" + desktop_string_escape(dir.string()) +
                              "\nTerminal=false\nX-Velorn-Program=" + record.id + "\n";
    VL_TRY(core::fs::core_write_file_atomic(applications_dir() / desktop_id, entry));

    if (options.removeOld && plain_name(*options.removeOld) && *options.removeOld != record.fileName) {
        struct stat st {};
        if (::fstatat(dir_fd, options.removeOld->c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode))
            ::unlinkat(dir_fd, options.removeOld->c_str(), 0);
    }
    return InstallOutcome{success_result(), InstalledImage{image, desktop_id}};
}

}  // namespace velorn::app::programs::installed
