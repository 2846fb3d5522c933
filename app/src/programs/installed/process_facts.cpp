#include "app/src/programs/installed/process_facts.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fmt/format.h>
#include <sstream>

#include "app/src/programs/installed/desktop_entry.hpp"
#include "core/src/fs/regular_file.hpp"
#include "platform/include/process_table.hpp"

namespace velorn::app::programs::installed {
namespace {

namespace fs = std::filesystem;

// Far more than any desktop entry holds.
constexpr std::uint64_t k_desktop_entry_max = 1 << 20;

std::string ascii_lower(std::string s) {
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// A desktop entry's text, when the path names a regular file: any program of the user's may put a
// pipe in its place, whose open would wait for a writer.
std::optional<std::string> desktop_entry_text(const fs::path& path) {
    auto text = core::fs::read_regular_file(path, k_desktop_entry_max);
    if (!text) return std::nullopt;
    return std::move(*text);
}

std::vector<fs::path> xdg_data_dirs() {
    std::vector<fs::path> out;
    const char* home = std::getenv("HOME");
    const char* data_home = std::getenv("XDG_DATA_HOME");
    if (data_home && *data_home == '/') out.emplace_back(data_home);
    else if (home && *home) out.push_back(fs::path(home) / ".local/share");
    const char* dirs = std::getenv("XDG_DATA_DIRS");
    std::string list = dirs && *dirs ? dirs : "/usr/local/share:/usr/share";
    std::size_t start = 0;
    while (start <= list.size()) {
        const auto end = std::min(list.find(':', start), list.size());
        const auto item = list.substr(start, end - start);
        if (!item.empty() && item.front() == '/') out.emplace_back(item);
        start = end + 1;
    }
    return out;
}

bool user_data_home_known() {
    const char* home = std::getenv("HOME");
    const char* data_home = std::getenv("XDG_DATA_HOME");
    return (data_home && *data_home == '/') || (home && *home);
}

// The first word of an Exec line as entries of earlier versions were written (one backslash before
// `"`, backquote, `$` and `\`, no string escapes, `%` as it is), with double quotes and their escapes
// undone.
std::string exec_program(std::string_view exec) {
    std::string out;
    std::size_t i = exec.find_first_not_of(' ');
    if (i == std::string_view::npos) return out;
    if (exec[i] == '"') {
        for (++i; i < exec.size() && exec[i] != '"'; ++i) {
            if (exec[i] == '\\' && i + 1 < exec.size()) ++i;
            out += exec[i];
        }
        return out;
    }
    for (; i < exec.size() && exec[i] != ' '; ++i) out += exec[i];
    return out;
}

// Exec's program: as the format asks, else as an earlier version wrote it.
std::string entry_exec_program(const std::string& raw) {
    if (auto value = desktop_string_unescape(raw))
        if (auto program = desktop_exec_program(*value)) return *program;
    return exec_program(raw);
}

bool path_within(const fs::path& p, const fs::path& dir) {
    auto pi = p.begin();
    for (auto di = dir.begin(); di != dir.end(); ++di, ++pi)
        if (pi == p.end() || *pi != *di) return false;
    return true;
}

}  // namespace

nlohmann::ordered_json blocking_processes_json(const std::vector<BlockingProcess>& list) {
    auto out = nlohmann::ordered_json::array();
    for (const auto& p : list) {
        nlohmann::ordered_json o;
        o["pid"] = p.pid;
        o["name"] = p.name;
        o["closable"] = p.closable;
        if (p.reason) o["reason"] = *p.reason;
        out.push_back(std::move(o));
    }
    return out;
}

std::string exe_name_normalize(std::string_view name) {
    const auto b = name.find_first_not_of(" \t\r\n\v\f");
    const auto e = name.find_last_not_of(" \t\r\n\v\f");
    std::string s = ascii_lower(b == std::string_view::npos ? std::string() : std::string(name.substr(b, e - b + 1)));
    if (!s.ends_with(".exe")) s += ".exe";
    return s;
}

bool program_same_path(std::string_view a, std::string_view b) {
    return !b.empty() && exe_name_normalize(a) == exe_name_normalize(b);
}

bool desktop_id_ok(std::string_view id) {
    constexpr std::string_view suffix = ".desktop";
    if (id.size() < 9 || id.size() > 129 || !id.ends_with(suffix)) return false;
    const auto alnum = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    if (!alnum(id.front())) return false;
    for (const char c : id.substr(0, id.size() - suffix.size()))
        if (!alnum(c) && c != '.' && c != '_' && c != '-') return false;
    return true;
}

InstallDirs program_install_dirs(const Installed& record) {
    InstallDirs out;
    const auto* linux_launch = record.launch ? std::get_if<LinuxLaunch>(&*record.launch) : nullptr;
    if (!linux_launch || !desktop_id_ok(linux_launch->desktopId)) return out;
    const auto dirs = xdg_data_dirs();
    for (std::size_t d = 0; d < dirs.size(); ++d) {
        const auto text = desktop_entry_text(dirs[d] / "applications" / linux_launch->desktopId);
        if (!text) continue;
        std::istringstream in(*text);
        std::string line, exec, path;
        bool main_group = false;
        while (std::getline(in, line)) {
            if (line.starts_with("[")) main_group = line == "[Desktop Entry]";
            else if (main_group && line.starts_with("Exec=") && exec.empty()) exec = entry_exec_program(line.substr(5));
            else if (main_group && line.starts_with("Path=") && path.empty())
                path = desktop_string_unescape(line.substr(5)).value_or(line.substr(5));
        }
        std::error_code ec;
        if (!exec.empty() && exec.front() == '/') {
            auto bin = fs::canonical(exec, ec);
            if (!ec && fs::is_regular_file(bin, ec)) {
                out.binaries.push_back(bin);
                if (path.empty()) out.locations.push_back(bin.parent_path());
            }
        }
        if (!path.empty() && path.front() == '/') {
            auto loc = fs::canonical(path, ec);
            if (!ec) out.locations.push_back(loc);
        }
        out.user_entry = d == 0 && user_data_home_known();
        break;
    }
    return out;
}

namespace {

bool image_of_program(const fs::path& exe, const InstallDirs& dirs) {
    for (const auto& bin : dirs.binaries)
        if (exe == bin) return true;
    for (const auto& loc : dirs.locations)
        if (path_within(exe, loc)) return true;
    return false;
}

}  // namespace

bool process_runs_program(const platform::ProcessInfo& p, const InstallDirs& dirs) {
    if (!p.exe) return false;
    if (image_of_program(fs::path(*p.exe), dirs)) return true;
    if (const auto source = platform::fuse_mount_source(p.pid, *p.exe)) {
        for (const auto& bin : dirs.binaries)
            if (fs::path(*source) == bin) return true;
    }
    // Below a process of the program: a few generations up, while they are this user's.
    std::uint32_t at = p.pid;
    for (int hops = 0; hops < 8; ++hops) {
        at = platform::process_parent(at);
        if (at <= 1 || at == static_cast<std::uint32_t>(::getpid())) return false;
        const auto parent = platform::process_info(at);
        if (!parent || !parent->same_user || !parent->exe) return false;
        if (image_of_program(fs::path(*parent->exe), dirs)) return true;
    }
    return false;
}

std::vector<BlockingProcess> verify_launch_binary(std::string_view name, const InstallDirs& dirs,
                                                  const std::vector<platform::ProgramGroup>& held) {
    std::vector<BlockingProcess> out;
    const auto self = static_cast<std::uint32_t>(::getpid());
    for (const auto& p : platform::process_snapshot()) {
        if (p.pid == self || !program_same_path(p.name, name)) continue;
        BlockingProcess b{p.pid, p.name, false, std::nullopt, p.start_time, p.exe};
        if (!p.same_user) {
            b.reason = "başka kullanıcı ya da yükseltilmiş süreç";
        } else if (!p.exe) {
            b.reason = "imaj yolu okunamadı";
        } else {
            bool ok = false;
            for (const auto& g : held) ok = ok || platform::program_group_contains(g, p.pid);
            if (ok || process_runs_program(p, dirs)) {
                b.closable = true;
            } else {
                std::string expected;
                for (const auto& bin : dirs.binaries) expected += (expected.empty() ? "" : " | ") + bin.string();
                if (expected.empty()) {
                    std::string locs;
                    for (const auto& l : dirs.locations) locs += (locs.empty() ? ": " : " | ") + l.string();
                    expected = fmt::format("(doğrulanmış başlatma ikilisi bulunamadı{})", locs);
                }
                b.reason = fmt::format("exe {} ≠ beklenen {}", *p.exe, expected);
            }
        }
        out.push_back(std::move(b));
    }
    return out;
}

bool process_running(std::string_view name) {
    if (name.empty()) return false;
    for (const auto& p : platform::process_snapshot())
        if (program_same_path(p.name, name)) return true;
    return false;
}

bool program_silent_capable(std::string_view platform, bool per_user) {
    if (platform == "macos-dmg" || platform == "linux-appimage") return true;
    if (platform == "windows-msi" || platform == "windows-exe" || platform == "windows-exe-arm64") return per_user;
    return false;
}

UpdateFacts program_update_facts(const std::optional<Installed>& record, const std::optional<std::string>& platform) {
    UpdateFacts f;
    if (!record) {
        f.silentCapable = platform && program_silent_capable(*platform, false);
        return f;
    }
    f.processKnown = process_name_usable(record->processName);
    f.running = f.processKnown && process_running(*record->processName);
    const auto dirs = program_install_dirs(*record);
    if (dirs.user_entry && !dirs.locations.empty()) {
        const char* home = std::getenv("HOME");
        std::error_code ec;
        const auto h = home ? fs::canonical(home, ec) : fs::path();
        f.perUser = home && !ec && path_within(dirs.locations.front(), h);
    }
    f.silentCapable = program_silent_capable(platform.value_or(record->platform), f.perUser);
    if (f.processKnown && f.running) f.processes = verify_launch_binary(*record->processName, dirs);
    f.silent = f.processKnown && !f.running && f.silentCapable;
    return f;
}

}  // namespace velorn::app::programs::installed
