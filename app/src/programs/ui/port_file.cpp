#include "app/src/programs/ui/port_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/src/base/json_strict.hpp"
#include "core/src/base/log.hpp"

namespace velorn::app::programs::ui {
namespace {

namespace fs = std::filesystem;
inline constexpr log::Target k_log{"app_lib::program_ui::run"};

class PortFileFd {
  public:
    explicit PortFileFd(int fd) : m_fd(fd) {}
    ~PortFileFd() {
        if (m_fd >= 0) ::close(m_fd);
    }
    PortFileFd(const PortFileFd&) = delete;
    PortFileFd& operator=(const PortFileFd&) = delete;
    int get() const { return m_fd; }

  private:
    int m_fd;
};

// A folder of this user that no one else may enter or change.
bool private_folder(const struct stat& st) {
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}
// A folder of this user that no one else may change.
bool own_folder(const struct stat& st) {
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 022) == 0;
}

bool segment_ok(std::string_view s) {
    if (s.empty() || s.size() > 64) return false;
    auto alnum = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    if (!alnum(s.front())) return false;
    for (char c : s)
        if (!alnum(c) && c != '.' && c != '_' && c != '-') return false;
    return true;
}

// Makes `path` a private folder of this user; false, with the reason in the log, when it cannot be.
// A folder of this user that others may enter (as a program makes it with its own umask) is closed
// again: only this user could have written in it unless it was writable by others, and every file
// read from it is judged by its own owner and mode. A link, another kind of file, or a folder of
// another user stays refused.
bool ensure_private_folder(const fs::path& path) {
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        k_log.warn("[program-ui] çalışma klasörü yapılamadı: {}: {}", path.string(), std::strerror(errno));
        return false;
    }
    PortFileFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.get() < 0) {
        const int err = errno;
        k_log.warn("[program-ui] çalışma klasörü reddedildi: {}: {}", path.string(),
                   err == ELOOP || err == ENOTDIR ? "klasör değil ya da bağlantı" : std::strerror(err));
        return false;
    }
    struct stat st {};
    if (::fstat(dir.get(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        k_log.warn("[program-ui] çalışma klasörü reddedildi: {}: okunamadı", path.string());
        return false;
    }
    if (st.st_uid != ::geteuid()) {
        k_log.warn("[program-ui] çalışma klasörü reddedildi: {}: başka bir kullanıcının (uid {})", path.string(), st.st_uid);
        return false;
    }
    if ((st.st_mode & 077) == 0) return true;
    if (::fchmod(dir.get(), 0700) != 0) {
        k_log.warn("[program-ui] çalışma klasörü başkalarına açık ve kapatılamadı: {}: {}", path.string(), std::strerror(errno));
        return false;
    }
    k_log.warn("[program-ui] çalışma klasörü başkalarına açıktı ({:04o}), yeniden 0700 yapıldı: {}", st.st_mode & 07777,
               path.string());
    return true;
}

}  // namespace

std::optional<fs::path> program_run_dir() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || runtime[0] != '/') return std::nullopt;
    const fs::path base = fs::path(runtime) / "velorn";
    if (!ensure_private_folder(base) || !ensure_private_folder(base / "run")) return std::nullopt;
    return base / "run";
}

bool port_file_path_ok(std::string_view rel) {
    if (rel.empty() || rel.size() > 200 || rel.front() == '/') return false;
    if (rel.find('\\') != std::string_view::npos || rel.find(':') != std::string_view::npos ||
        rel.find("..") != std::string_view::npos)
        return false;
    const auto slash = rel.find('/');
    const auto last = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
    if (slash != std::string_view::npos && !segment_ok(rel.substr(0, slash))) return false;
    return segment_ok(last) && last.size() >= 6 && last.ends_with(".json");
}

Result<PortFile> port_file_parse(std::string_view bytes, bool port_only) {
    auto parsed = parse_json(bytes, DuplicateKeys::Refuse);
    if (!parsed || !parsed->is_object()) return fail("port_file_json");
    const auto& j = *parsed;
    for (const auto& [key, value] : j.items())
        if (key != "port" && (port_only || key != "token")) return fail("port_file_fields");
    auto port = j.find("port");
    if (port == j.end() || !port->is_number_integer()) return fail("port_file_port");
    const auto p = port->get<std::int64_t>();
    if (p < 1024 || p > 65535) return fail("port_file_port");
    PortFile out{static_cast<std::uint16_t>(p), std::nullopt};
    if (port_only) return out;
    auto token = j.find("token");
    if (token == j.end() || !token->is_string()) return fail("port_file_token");
    const auto& t = token->get_ref<const std::string&>();
    std::size_t body = t.size();
    while (body > 0 && t[body - 1] == '=') --body;
    if (t.size() - body > 2 || body < 43 || body > 512) return fail("port_file_token");
    for (std::size_t i = 0; i < body; ++i) {
        const char c = t[i];
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
            return fail("port_file_token");
    }
    out.token = t;
    return out;
}

Result<PortFile> port_file_read(std::string_view relative, const std::optional<fs::path>& run_dir, bool port_only) {
    if (!run_dir) return fail("ui_no_runtime");
    PortFileFd root(::open(run_dir->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (root.get() < 0) return fail("ui_no_runtime");
    struct stat st {};
    if (::fstat(root.get(), &st) != 0 || !private_folder(st)) return fail("ui_endpoint_owner");
    if (!port_file_path_ok(relative)) return fail("ui_bad_endpoint");

    int parent = root.get();
    std::optional<PortFileFd> sub;
    std::string name(relative);
    if (const auto slash = relative.find('/'); slash != std::string_view::npos) {
        const std::string folder(relative.substr(0, slash));
        name = std::string(relative.substr(slash + 1));
        sub.emplace(::openat(root.get(), folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (sub->get() < 0) return fail(errno == ELOOP || errno == ENOTDIR ? "ui_endpoint_outside" : "ui_unreachable");
        if (::fstat(sub->get(), &st) != 0 || !own_folder(st)) return fail("ui_endpoint_owner");
        parent = sub->get();
    }
    PortFileFd file(::openat(parent, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (file.get() < 0) return fail(errno == ELOOP ? "ui_endpoint_owner" : "ui_unreachable");
    if (::fstat(file.get(), &st) != 0) return fail("ui_unreachable");
    if (!S_ISREG(st.st_mode) || st.st_size > 4096 || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0)
        return fail("ui_endpoint_owner");
    std::string bytes(4097, '\0');
    std::size_t got = 0;
    while (got < bytes.size()) {
        const auto n = ::read(file.get(), bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail("ui_unreachable");
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got > 4096) return fail("ui_endpoint_owner");
    bytes.resize(got);
    return port_file_parse(bytes, port_only);
}

}  // namespace velorn::app::programs::ui
