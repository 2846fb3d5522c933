#include "app/src/programs/ui/program_launch.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <mutex>
#include <tuple>
#include <vector>

#include "app/src/programs/ui/port_file.hpp"
#include "app/src/programs/installed/process_facts.hpp"
#include "core/src/base/log.hpp"
#include "core/src/fs/unique_fd.hpp"
#include "core/src/secret_store/base64.hpp"
#include "core/src/transfer/digest.hpp"
#include "platform/include/program_spawn.hpp"

extern char** environ;

namespace velorn::app::programs::ui {
namespace {

namespace fs = std::filesystem;
inline constexpr log::Target k_log{"app_lib::program_ui::run"};

struct TokenTable {
    std::mutex mutex;
    std::map<std::string, std::string> tokens;
};
TokenTable& token_table() {
    static TokenTable t;
    return t;
}

struct IdentitySlot {
    std::mutex mutex;
    std::optional<std::pair<std::int64_t, std::string>> value;
};
IdentitySlot& identity_slot() {
    static IdentitySlot s;
    return s;
}

// Images whose digest was checked, by file: a file changed since (size, times, another inode) is read
// again. The change time cannot be set back by anyone, so a rewrite in place is seen too.
struct DigestCache {
    std::mutex mutex;
    std::map<std::tuple<dev_t, ino_t>, std::tuple<off_t, std::int64_t, std::int64_t, std::string>> seen;
};
DigestCache& digest_cache() {
    static DigestCache c;
    return c;
}

std::int64_t stat_ns(const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

std::optional<std::string> image_digest(int fd, const struct stat& st) {
    auto& cache = digest_cache();
    const auto key = std::make_tuple(st.st_dev, st.st_ino);
    {
        std::lock_guard lock(cache.mutex);
        if (auto it = cache.seen.find(key); it != cache.seen.end()) {
            const auto& [size, mtime, ctime, digest] = it->second;
            if (size == st.st_size && mtime == stat_ns(st.st_mtim) && ctime == stat_ns(st.st_ctim)) return digest;
        }
    }
    core::transfer::Sha256 hash;
    std::vector<char> block(1 << 20);
    for (off_t at = 0;;) {
        const auto n = ::pread(fd, block.data(), block.size(), at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        hash.update(std::string_view(block.data(), static_cast<std::size_t>(n)));
        at += n;
    }
    auto digest = hash.hex();
    std::lock_guard lock(cache.mutex);
    cache.seen[key] = {st.st_size, stat_ns(st.st_mtim), stat_ns(st.st_ctim), digest};
    return digest;
}

// The start executable opened for the start: it is the file executed (never reopened by its path),
// and, when the record names the installed image's digest, the file must still hash to it.
Result<core::fs::UniqueFd> open_checked_image(const programs::installed::Installed& record, const fs::path& exe) {
    const int fd = ::open(exe.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return fail("launch_failed", std::strerror(errno));
    core::fs::UniqueFd held(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return fail("launch_failed", "düz dosya değil");
    if (record.appSha256 && record.appPath && fs::path(*record.appPath) == exe) {
        const auto digest = image_digest(fd, st);
        if (!digest || *digest != *record.appSha256) {
            k_log.warn("[program-ui] {}: kurulu imaj kayıtlı özetiyle uyuşmuyor, başlatılmadı: {}", record.id, exe.string());
            return fail("launch_failed", "imaj kayıtlı özetiyle uyuşmuyor");
        }
    } else if (record.appSha256) {
        k_log.warn("[program-ui] {}: başlatma ikilisi kurulu imaj değil, başlatılmadı: {}", record.id, exe.string());
        return fail("launch_failed", "başlatma ikilisi kurulu imaj değil");
    }
    return held;
}

}  // namespace

bool path_inside(const fs::path& path, const fs::path& folder) {
    auto pi = path.begin();
    for (auto fi = folder.begin(); fi != folder.end(); ++fi, ++pi) {
        if (fi->empty()) continue;  // a trailing separator
        if (pi == path.end() || *pi != *fi) return false;
    }
    return true;
}

Result<LaunchExe> program_launch_exe(const programs::installed::Installed& record) {
    const auto* linux_launch = record.launch ? std::get_if<programs::installed::LinuxLaunch>(&*record.launch) : nullptr;
    if (!linux_launch || !programs::installed::desktop_id_ok(linux_launch->desktopId)) return fail("no_launch");
    const auto dirs = programs::installed::program_install_dirs(record);
    if (dirs.binaries.empty() || dirs.locations.empty()) return fail("launch_failed");
    const auto& exe = dirs.binaries.front();
    const auto& folder = dirs.locations.front();
    std::error_code ec;
    if (!path_inside(exe, folder) || exe == folder || !fs::is_regular_file(exe, ec)) return fail("launch_failed");
    return LaunchExe{exe, folder};
}

bool bg_is_elevated() { return ::geteuid() == 0; }

bool program_env_name_ok(std::string_view name) {
    if (name.size() < 7 || !name.starts_with("VELORN_")) return false;
    for (char c : name)
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
    return true;
}

Result<Launched> program_process_launch(const programs::installed::Installed& record, const std::vector<std::string>& args,
                                        const EnvPairs& env, bool kill_with_app) {
    if (bg_is_elevated()) return fail("privileged");
    if (args.size() > 16) return fail("bad_args");
    for (const auto& a : args)
        if (a.size() > 256 || a.find('\0') != std::string::npos) return fail("bad_args");
    const auto exe = VL_TRY(program_launch_exe(record));
    platform::SpawnRequest req;
    for (const auto& [name, value] : env)
        if (!program_env_name_ok(name) || value.find('\0') != std::string::npos) return fail("bad_env");
    req.env = program_desktop_env();
    for (const auto& [name, value] : env) req.env.push_back(name + "=" + value);
    // Made closed to others before every start: a program that made it itself would make it with its
    // own umask, and no port file in it could then be trusted.
    if (!program_run_dir()) k_log.warn("[program-ui] {}: çalışma klasörü hazırlanamadı (XDG_RUNTIME_DIR)", record.id);
    auto image = VL_TRY(open_checked_image(record, exe.exe));
    req.exe = exe.exe.string();
    req.exe_fd = image.get();
    req.args = args;
    req.cwd = exe.exe.parent_path().string();
    req.die_with_app = kill_with_app;
    req.group_name = record.id;
    auto spawned = platform::spawn_program(req);
    if (!spawned) {
        k_log.warn("[program-ui] başlatılamadı: {}", spawned.error().detail);
        return fail("launch_failed");
    }
    return Launched{ProgramChild(std::move(spawned->process), true, spawned->start_time, spawned->group), exe.exe};
}

std::vector<std::string> program_desktop_env() {
    std::vector<std::string> out;
    for (char** e = environ; e && *e; ++e) {
        const std::string_view kv(*e);
        // The application's own settings (its service, keys, test switches) and the token it hands
        // out stay with it: a program gets each of its variables only when it is passed explicitly.
        if (kv.starts_with("VELORN_")) continue;
        out.emplace_back(kv);
    }
    return out;
}

std::string ui_token_for(const std::string& id) {
    auto& t = token_table();
    std::lock_guard lock(t.mutex);
    auto it = t.tokens.find(id);
    if (it != t.tokens.end()) return it->second;
    std::uint8_t bytes[32];
    randombytes_buf(bytes, sizeof bytes);
    auto token = core::secret_store::b64_encode(bytes, core::secret_store::B64::UrlNoPadding);
    sodium_memzero(bytes, sizeof bytes);
    t.tokens.emplace(id, token);
    return token;
}

std::optional<std::string> ui_token_peek(const std::string& id) {
    auto& t = token_table();
    std::lock_guard lock(t.mutex);
    auto it = t.tokens.find(id);
    if (it == t.tokens.end()) return std::nullopt;
    return it->second;
}

void ui_token_drop(const std::string& id) {
    auto& t = token_table();
    std::lock_guard lock(t.mutex);
    if (auto it = t.tokens.find(id); it != t.tokens.end()) {
        sodium_memzero(it->second.data(), it->second.size());
        t.tokens.erase(it);
    }
}

void program_device_identity_set(std::int64_t device_id, std::string name) {
    auto& s = identity_slot();
    std::lock_guard lock(s.mutex);
    s.value.emplace(device_id, std::move(name));
}

void program_device_identity_clear() {
    auto& s = identity_slot();
    std::lock_guard lock(s.mutex);
    s.value.reset();
}

std::optional<std::pair<std::int64_t, std::string>> program_device_identity() {
    auto& s = identity_slot();
    std::lock_guard lock(s.mutex);
    return s.value;
}

EnvPairs program_device_env() {
    std::optional<std::pair<std::int64_t, std::string>> id;
    {
        auto& s = identity_slot();
        std::lock_guard lock(s.mutex);
        id = s.value;
    }
    if (!id) return {};
    // Control characters go, a line feed becomes a blank; at most 64 characters.
    std::string name;
    std::size_t chars = 0;
    const auto& src = id->second;
    for (std::size_t i = 0; i < src.size() && chars < 64;) {
        const auto c = static_cast<unsigned char>(src[i]);
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : 4;
        len = std::min(len, src.size() - i);
        const std::string_view ch(src.data() + i, len);
        i += len;
        std::uint32_t cp = c;
        if (len == 2) cp = ((c & 0x1f) << 6) | (static_cast<unsigned char>(ch[1]) & 0x3f);
        if (ch == "\n") {
            name += ' ';
        } else if (cp < 32 || (cp >= 127 && cp <= 159)) {
            continue;
        } else {
            name += ch;
        }
        ++chars;
    }
    return {{"VELORN_DEVICE_ID", std::to_string(id->first)}, {"VELORN_DEVICE_NAME", std::move(name)}};
}

}  // namespace velorn::app::programs::ui
