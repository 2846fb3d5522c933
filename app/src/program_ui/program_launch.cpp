#include "app/src/program_ui/program_launch.hpp"

#include <sodium.h>
#include <unistd.h>

#include <map>
#include <mutex>

#include "app/src/programs/process_facts.hpp"
#include "core/src/base/log.hpp"
#include "core/src/secret_store/base64.hpp"
#include "platform/include/program_spawn.hpp"

extern char** environ;

namespace velorn::app::program_ui {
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

}  // namespace

bool path_inside(const fs::path& path, const fs::path& folder) {
    auto pi = path.begin();
    for (auto fi = folder.begin(); fi != folder.end(); ++fi, ++pi) {
        if (fi->empty()) continue;  // a trailing separator
        if (pi == path.end() || *pi != *fi) return false;
    }
    return true;
}

Result<LaunchExe> program_launch_exe(const programs::Installed& record) {
    const auto* linux_launch = record.launch ? std::get_if<programs::LinuxLaunch>(&*record.launch) : nullptr;
    if (!linux_launch || !programs::desktop_id_ok(linux_launch->desktopId)) return fail("no_launch");
    const auto dirs = programs::program_install_dirs(record);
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

Result<Launched> program_process_launch(const programs::Installed& record, const std::vector<std::string>& args,
                                        const EnvPairs& env, bool kill_with_app) {
    if (bg_is_elevated()) return fail("privileged");
    if (args.size() > 16) return fail("bad_args");
    for (const auto& a : args)
        if (a.size() > 256 || a.find('\0') != std::string::npos) return fail("bad_args");
    const auto exe = VL_TRY(program_launch_exe(record));
    platform::SpawnRequest req;
    for (const auto& [name, value] : env)
        if (!program_env_name_ok(name) || value.find('\0') != std::string::npos) return fail("bad_env");
    for (char** e = environ; e && *e; ++e) {
        const std::string_view kv(*e);
        const auto name = kv.substr(0, kv.find('='));
        if (name == "VELORN_UI_TOKEN") continue;
        bool replaced = false;
        for (const auto& [n, v] : env) replaced = replaced || n == name;
        if (!replaced) req.env.emplace_back(kv);
    }
    for (const auto& [name, value] : env) req.env.push_back(name + "=" + value);
    req.exe = exe.exe.string();
    req.args = args;
    req.cwd = exe.exe.parent_path().string();
    req.die_with_app = kill_with_app;
    auto spawned = platform::spawn_program(req);
    if (!spawned) {
        k_log.warn("[program-ui] başlatılamadı: {}", spawned.error().detail);
        return fail("launch_failed");
    }
    return Launched{ProgramChild(std::move(spawned->process), true, spawned->start_time), exe.exe};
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

}  // namespace velorn::app::program_ui
