#include "core/src/ssh/known_hosts.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <nlohmann/json.hpp>
#include <vector>

#include "core/src/base/json_strict.hpp"
#include "core/src/base/log.hpp"
#include "core/src/fs/atomic_write.hpp"
#include "core/src/fs/state_file.hpp"

namespace velorn::core::ssh {

namespace {
inline constexpr log::Target k_log{"core::ssh::known_hosts"};

std::mutex& store_mutex() {
    static std::mutex m;
    return m;
}

std::string_view trim_blank(std::string_view s) {
    constexpr std::string_view blank = " \t\r\n";
    const auto first = s.find_first_not_of(blank);
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(blank) - first + 1);
}

void take_member(KnownHostsRead& out, const std::string& name, const nlohmann::json& value) {
    if (value.is_string()) {
        out.hosts[name] = value.get<std::string>();
        out.unreadable_members.erase(name);
    } else {
        out.hosts.erase(name);
        out.unreadable_members.insert(name);
    }
}

// The store is written one member per line: each line that still reads as a member is kept.
void read_lines(KnownHostsRead& out, std::string_view text) {
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = trim_blank(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (line.starts_with('{')) line = trim_blank(line.substr(1));
        if (line.ends_with('}')) line = trim_blank(line.substr(0, line.size() - 1));
        if (line.ends_with(',')) line = trim_blank(line.substr(0, line.size() - 1));
        if (line.empty()) continue;
        const auto member = parse_json_or_discarded("{" + std::string(line) + "}");
        if (member.is_discarded() || !member.is_object() || member.size() != 1) {
            out.unreadable = true;
            continue;
        }
        take_member(out, member.begin().key(), member.begin().value());
    }
}

// "known_hosts.json.corrupt-N" beside the store, newest first.
std::vector<std::filesystem::path> kept_copies(const std::filesystem::path& path) {
    const std::string prefix = path.filename().string() + ".corrupt-";
    std::vector<std::pair<unsigned long, std::filesystem::path>> found;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(path.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.starts_with(prefix) || name.size() == prefix.size() || name.size() > prefix.size() + 9) continue;
        const std::string_view n = std::string_view(name).substr(prefix.size());
        if (!std::all_of(n.begin(), n.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
        found.emplace_back(std::stoul(std::string(n)), it->path());
    }
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<std::filesystem::path> out;
    for (auto& f : found) out.push_back(std::move(f.second));
    return out;
}

// Keeps the damaged store as the first free "NAME.corrupt-N" and leaves it in place, so that a reader
// never finds the store missing before the new one replaces it.
Result<std::filesystem::path> keep_aside(const std::filesystem::path& path) {
    for (int n = 1;; ++n) {
        std::filesystem::path target = path;
        target += ".corrupt-" + std::to_string(n);
        if (::link(path.c_str(), target.c_str()) == 0) return target;
        if (errno == EEXIST) continue;
        if (errno == ENOENT) return fail("not_found", path.string());
        // File systems without hard links: a copy that never replaces an earlier one.
        std::error_code ec;
        if (std::filesystem::copy_file(path, target, std::filesystem::copy_options::none, ec)) return target;
        if (ec == std::errc::file_exists) continue;
        return fail(Error::from_errno(ec.value()));
    }
}
}  // namespace

std::string ssh_server_key(std::string_view host, std::uint16_t port) { return fmt::format("{}:{}", host, port); }

KnownHostsRead ssh_known_hosts_read(const std::filesystem::path& path) {
    KnownHostsRead out;
    auto text = fs::read_state_file(path);
    if (!text) {
        out.unreadable = text.error().code != "not_found";
        return out;
    }
    // The parser refuses invalid UTF-8 and trailing content; a repeated name keeps the later value.
    const auto doc = parse_json_or_discarded(*text);
    if (doc.is_discarded() || !doc.is_object()) {
        read_lines(out, *text);
        // Nothing at all that reads as a member: the whole file stands for what it may have held.
        if (out.hosts.empty() && out.unreadable_members.empty()) out.unreadable = true;
        return out;
    }
    for (const auto& [name, value] : doc.items()) take_member(out, name, value);
    return out;
}

KnownHosts ssh_known_hosts_load(const std::filesystem::path& path) { return ssh_known_hosts_read(path).hosts; }

KnownHostLookup ssh_known_hosts_find(const std::filesystem::path& path, const std::string& server_key) {
    std::vector<std::filesystem::path> files{path};
    for (auto& copy : kept_copies(path)) files.push_back(std::move(copy));
    KnownHostLookup out;
    for (const auto& file : files) {
        const auto read = ssh_known_hosts_read(file);
        if (auto it = read.hosts.find(server_key); it != read.hosts.end()) return {it->second, std::nullopt};
        if (!out.unreadable && (read.unreadable || read.unreadable_members.contains(server_key)))
            out.unreadable = file.filename().string();
        // The store itself knows every server it names: a kept copy counts only for one it does not.
        if (file == path && read.unreadable_members.contains(server_key)) return out;
    }
    return out;
}

void ssh_known_hosts_save(const std::filesystem::path& path, const KnownHosts& hosts) {
    nlohmann::json doc = nlohmann::json::object();
    for (const auto& [name, value] : hosts) doc[name] = value;
    if (auto r = fs::write_state_file(path, doc.dump(2)); !r) {
        k_log.warn("known_hosts yazılamadı: {}", r.error().text());
    }
}

void ssh_known_hosts_set(const std::filesystem::path& path, const std::string& server_key,
                         const std::string& bare_fingerprint) {
    std::lock_guard lock(store_mutex());
    auto read = ssh_known_hosts_read(path);
    if (read.damaged()) {
        auto kept = keep_aside(path);
        if (!kept) {
            k_log.warn("known_hosts yazılamadı: okunamayan dosya saklanamadı: {}", kept.error().text());
            return;
        }
        k_log.warn("ssh: known_hosts.json okunamadı; {} olarak saklandı, okunan {} kayıt korunuyor",
                   kept->filename().string(), read.hosts.size());
    }
    read.hosts[server_key] = bare_fingerprint;
    ssh_known_hosts_save(path, read.hosts);
}

}  // namespace velorn::core::ssh
