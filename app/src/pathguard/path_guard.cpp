#include "app/src/pathguard/path_guard.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>

#include "app/src/lib/app.hpp"
#include "app/src/pathguard/canonical.hpp"
#include "core/src/base/json_strict.hpp"
#include "core/src/base/log.hpp"
#include "core/src/fs/atomic_write.hpp"
#include "core/src/fs/state_file.hpp"

namespace velorn::app::pathguard {
namespace {

constexpr log::Target k_log{"app_lib::pathguard"};

Error refusal() { return Error::message(std::string(k_refusal)); }

bool is_dir(const Path& p) {
    std::error_code ec;
    return std::filesystem::is_directory(p, ec);  // follows links
}

// A pipe, socket or device: opening one may wait for ever or read without end, and none is a file the
// user picked. A path that does not exist yet is none of these.
bool special_file(const Path& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
}

// Own metadata, links not followed.
bool exists_here(const Path& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0;
}

bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        if (n == 0 || i + n > s.size()) return false;
        for (std::size_t k = 1; k < n; ++k) {
            if ((static_cast<unsigned char>(s[i + k]) >> 6) != 0x2) return false;
        }
        i += n;
    }
    return true;
}

Result<HeldPath> held_or_refused(std::expected<core::fs::UniqueFd, int> held, Path canonical, std::string leaf) {
    if (!held) return std::unexpected(hold_escaped(held.error()) ? refusal() : Error::from_errno(held.error()));
    return HeldPath{std::move(*held), std::move(canonical), std::move(leaf)};
}

// The folder a new file at `canonical` goes into.
Result<HeldPath> hold_parent(const Path& canonical) {
    auto held = hold_new_file(canonical);
    if (!held && held.error() == EINVAL) return std::unexpected(refusal());
    if (!held) return std::unexpected(hold_escaped(held.error()) ? refusal() : Error::from_errno(held.error()));
    return std::move(*held);
}

}  // namespace

PathGuard::PathGuard(Options options) : m_options(std::move(options)) {
    if (!m_options.clock) m_options.clock = &SystemClock::instance();
}

void PathGuard::prune_grants(Instant now) {
    // An entry dated in the future (a clock anomaly) is kept.
    std::erase_if(m_grants, [&](const Grant& g) { return g.at <= now && now - g.at >= k_grant_life; });
}

Result<Path> PathGuard::check(std::string_view path) {
    auto canonical = weak_canonicalize(path);
    if (!canonical || special_file(*canonical)) return std::unexpected(refusal());
    if (m_options.scope && m_options.scope->is_allowed(canonical->string())) return *canonical;
    {
        std::lock_guard lock(m_grants_mutex);
        const Instant now = m_options.clock->now();
        prune_grants(now);
        for (auto& g : m_grants) {
            if (path_under(*canonical, g.path)) {
                g.at = now;
                return *canonical;
            }
        }
    }
    for (const auto& d : default_download_dir()) {
        if (path_under(*canonical, d)) return *canonical;
    }
    return std::unexpected(refusal());
}

Result<Path> PathGuard::check_download_dest(std::string_view path) {
    auto canonical = weak_canonicalize(path);
    if (!canonical) return std::unexpected(refusal());
    for (const auto& root : granted_roots()) {
        if (path_under(*canonical, root)) return *canonical;
    }
    return std::unexpected(refusal());
}

Result<Path> PathGuard::check_new(std::string_view path) {
    auto canonical = VL_TRY(check_download_dest(path));
    if (exists_here(Path(std::string(path))) || exists_here(canonical))
        return std::unexpected(Error::message("exists"));
    return canonical;
}

Result<HeldPath> PathGuard::hold(std::string_view path) {
    auto canonical = VL_TRY(check(path));
    auto held = VL_TRY(held_or_refused(hold_canonical(canonical), canonical, {}));
    struct stat st {};
    if (::fstat(held.fd.get(), &st) != 0) return std::unexpected(Error::from_errno(errno));
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return std::unexpected(refusal());
    return held;
}

Result<HeldPath> PathGuard::hold_new(std::string_view path) { return hold_parent(VL_TRY(check_new(path))); }

Result<HeldPath> PathGuard::hold_download_dest(std::string_view path) {
    return hold_parent(VL_TRY(check_download_dest(path)));
}

std::optional<Path> PathGuard::dropped_folder(std::string_view path) {
    auto canonical = weak_canonicalize(path);
    if (!canonical) return std::nullopt;
    std::lock_guard lock(m_dropped_mutex);
    const Instant now = m_options.clock->now();
    std::erase_if(m_dropped, [&](const Grant& g) { return g.at <= now && now - g.at >= k_dropped_life; });
    for (const auto& d : m_dropped) {
        if (path_equal(d.path, *canonical)) return d.path;
    }
    return std::nullopt;
}

void PathGuard::forget_dropped(const Path& canonical_folder) {
    std::lock_guard lock(m_dropped_mutex);
    std::erase_if(m_dropped, [&](const Grant& g) { return path_equal(g.path, canonical_folder); });
}

void PathGuard::grant(std::string_view path) {
    auto canonical = weak_canonicalize(path);
    if (!canonical) return;
    std::lock_guard lock(m_grants_mutex);
    const Instant now = m_options.clock->now();
    prune_grants(now);
    for (auto& g : m_grants) {
        if (path_under(*canonical, g.path)) {
            g.at = now;
            return;
        }
    }
    m_grants.push_back({std::move(*canonical), now});
}

void PathGuard::grant_dropped(const std::vector<std::string>& paths) {
    const Instant drop_time = m_options.clock->now();
    for (const auto& p : paths) {
        // A dropped link is not followed: neither it nor its target is granted.
        struct stat own;
        if (::lstat(p.c_str(), &own) != 0 || S_ISLNK(own.st_mode)) continue;
        auto canonical = weak_canonicalize(p);
        if (!canonical) continue;
        struct stat st;
        if (::lstat(canonical->c_str(), &st) != 0) continue;
        if (S_ISREG(st.st_mode)) {
            grant(canonical->string());
        } else if (S_ISDIR(st.st_mode)) {
            std::lock_guard lock(m_dropped_mutex);
            std::erase_if(m_dropped, [&](const Grant& g) {
                return (g.at <= drop_time && drop_time - g.at >= k_dropped_life) ||
                       path_equal(g.path, *canonical);
            });
            m_dropped.push_back({std::move(*canonical), drop_time});
        }
    }
}

void PathGuard::add_root(const Path& canonical_folder) {
    std::lock_guard lock(m_roots_mutex);
    for (const auto& r : m_roots) {
        if (path_equal(r, canonical_folder)) return;
    }
    m_roots.push_back(canonical_folder);
}

void PathGuard::add_save_target(const Path& canonical_file) {
    std::lock_guard lock(m_save_mutex);
    for (const auto& t : m_save_targets) {
        if (path_equal(t, canonical_file)) return;
    }
    m_save_targets.push_back(canonical_file);
    while (m_save_targets.size() > k_max_save_targets) m_save_targets.pop_front();
}

bool PathGuard::take_save_target(const Path& canonical_file) {
    std::lock_guard lock(m_save_mutex);
    auto it = std::find_if(m_save_targets.begin(), m_save_targets.end(),
                           [&](const Path& t) { return path_equal(t, canonical_file); });
    if (it == m_save_targets.end()) return false;
    m_save_targets.erase(it);
    return true;
}

void PathGuard::release_grants(const std::optional<std::vector<std::string>>& paths) {
    std::lock_guard lock(m_grants_mutex);
    if (!paths) {
        m_grants.clear();
        return;
    }
    std::vector<Path> given;
    for (const auto& p : *paths) {
        if (auto c = weak_canonicalize(p)) given.push_back(std::move(*c));
    }
    std::erase_if(m_grants, [&](const Grant& g) {
        return std::any_of(given.begin(), given.end(),
                           [&](const Path& p) { return path_under(g.path, p) || path_under(p, g.path); });
    });
}

std::vector<Path> PathGuard::default_download_dir() const {
    if (!m_options.downloads) return {};
    auto c = weak_canonicalize(m_options.downloads->string());
    const Path downloads = c ? *c : *m_options.downloads;
    if (m_options.home) {
        const auto home = weak_canonicalize(m_options.home->string());
        if (path_under(home.value_or(*m_options.home), downloads) || path_under(*m_options.home, downloads))
            return {};
    }
    return {downloads};
}

std::optional<Path> PathGuard::load_download_dir() const {
    if (!m_options.guard_file) return std::nullopt;
    auto text = core::fs::read_state_file(*m_options.guard_file);
    if (!text) return std::nullopt;
    auto json = parse_json_or_discarded(*text);
    if (json.is_discarded() || !json.is_object()) return std::nullopt;
    auto dir = json.find("dir");
    if (dir == json.end() || !dir->is_string()) return std::nullopt;
    auto canonical = weak_canonicalize(dir->get<std::string>());
    if (!canonical || !is_dir(*canonical)) return std::nullopt;
    return canonical;
}

void PathGuard::set_download_dir(const std::optional<std::string>& folder) const {
    if (!m_options.guard_file) return;
    if (folder && !valid_utf8(*folder)) {
        // JSON text cannot name it again: the saved folder stays as it was.
        k_log.warn("pathguard: indirme klasörü kaydedilemedi (geçersiz UTF-8 yol)");
        return;
    }
    nlohmann::json content = {{"dir", folder ? nlohmann::json(*folder) : nlohmann::json(nullptr)}};
    auto written = core::fs::write_state_file(*m_options.guard_file, content.dump());
    if (!written)
        k_log.warn("pathguard: {} yazılamadı: {}", m_options.guard_file->string(), written.error().text());
}

std::vector<Path> PathGuard::granted_roots() const {
    std::vector<Path> roots = default_download_dir();
    if (auto saved = load_download_dir()) roots.push_back(std::move(*saved));
    std::lock_guard lock(m_roots_mutex);
    roots.insert(roots.end(), m_roots.begin(), m_roots.end());
    return roots;
}

std::optional<Path> PathGuard::downloads_dir_guarded() const {
    if (auto saved = load_download_dir()) return saved;
    for (const auto& d : default_download_dir()) {
        if (is_dir(d)) return d;
    }
    return std::nullopt;
}

bool PathGuard::scope_probe_allowed(const Path& path, int depth) const {
    if (!m_options.scope) return false;
    Path probe = path;
    for (int i = 0; i < depth; ++i) probe /= std::string(k_probe_component);
    return m_options.scope->is_allowed(probe.string());
}

void PathGuard::scope_canonical_twin(const shell::FsScope::Event& event) const {
    if (!m_options.scope) return;
    std::error_code ec;
    const Path allowed(event.path);
    const Path canonical = std::filesystem::canonical(allowed, ec);
    if (ec || canonical == allowed) return;
    if (is_dir(canonical)) {
        if (scope_probe_allowed(allowed, 2)) {
            (void)m_options.scope->allow_directory(canonical.string(), true);
        } else if (scope_probe_allowed(allowed, 1)) {
            (void)m_options.scope->allow_directory(canonical.string(), false);
        } else {
            (void)m_options.scope->allow_file(canonical.string());
        }
    } else {
        (void)m_options.scope->allow_file(canonical.string());
    }
}

std::vector<Path> PathGuard::grants() const {
    std::lock_guard lock(m_grants_mutex);
    std::vector<Path> out;
    for (const auto& g : m_grants) out.push_back(g.path);
    return out;
}

Result<Path> pathguard_check(lib::App& app, std::string_view path) {
    auto guard = app.states().get<PathGuard>();
    if (!guard) return std::unexpected(refusal());
    return guard->check(path);
}

Result<HeldPath> pathguard_hold(lib::App& app, std::string_view path) {
    auto guard = app.states().get<PathGuard>();
    if (!guard) return std::unexpected(refusal());
    return guard->hold(path);
}

void pathguard_grant_dropped(lib::App& app, const std::vector<std::string>& paths) {
    if (auto guard = app.states().get<PathGuard>()) guard->grant_dropped(paths);
}

}  // namespace velorn::app::pathguard
