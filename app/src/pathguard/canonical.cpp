#include "app/src/pathguard/canonical.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <string>
#include <vector>

namespace velorn::app::pathguard {
namespace {

std::vector<std::string> parts(const std::filesystem::path& p) {
    std::vector<std::string> out;
    for (const auto& c : p) {
        const std::string s = c.string();
        if (s.empty() || s == "/" || s == ".") continue;
        out.push_back(s);
    }
    return out;
}

}  // namespace

std::optional<std::filesystem::path> weak_canonicalize(std::string_view text) {
    // No system call takes a NUL inside a path or a path of PATH_MAX bytes: such text would name
    // another file than the one checked, or none.
    if (text.size() >= PATH_MAX || text.find('\0') != std::string_view::npos) return std::nullopt;
    const std::filesystem::path path{std::string(text)};
    if (text.empty() || !path.is_absolute()) return std::nullopt;
    std::vector<std::string> components = parts(path);
    for (const auto& c : components) {
        if (c == "..") return std::nullopt;
    }
    // "/c1/.../cn" and where each prefix of it ends: prefix k is `joined` cut at ends[k].
    std::string joined = "/";
    std::vector<std::size_t> ends{1};
    for (const auto& c : components) {
        if (joined.size() > 1) joined += '/';
        joined += c;
        ends.push_back(joined.size());
    }
    const auto resolve = [&](std::size_t k) {
        std::error_code ec;
        auto resolved = std::filesystem::canonical(std::filesystem::path(joined.substr(0, ends[k])), ec);
        return ec ? std::nullopt : std::optional<std::filesystem::path>(std::move(resolved));
    };
    // A prefix resolves only when every shorter one does: the deepest that does is found by halving,
    // in a few resolutions instead of one per missing component.
    std::size_t good = components.size();
    auto resolved = resolve(good);
    if (!resolved) {
        resolved = resolve(0);
        if (!resolved) return std::nullopt;
        good = 0;
        std::size_t bad = components.size();
        while (bad - good > 1) {
            const std::size_t mid = good + (bad - good) / 2;
            if (auto r = resolve(mid)) {
                good = mid;
                resolved = std::move(r);
            } else {
                bad = mid;
            }
        }
    }
    if (good < components.size()) {
        // The first part that does not resolve must not be there at all: a dangling link, or one in a
        // loop, names a place the text does not show.
        struct stat st {};
        if (::lstat((*resolved / components[good]).c_str(), &st) == 0 || errno != ENOENT) return std::nullopt;
    }
    for (std::size_t k = good; k < components.size(); ++k) *resolved /= components[k];
    if (resolved->native().size() >= PATH_MAX) return std::nullopt;
    return resolved;
}

bool path_under(const std::filesystem::path& inner, const std::filesystem::path& outer) {
    const auto in = parts(inner);
    const auto out = parts(outer);
    if (in.size() < out.size()) return false;
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (in[i] != out[i]) return false;
    }
    return true;
}

bool path_equal(const std::filesystem::path& a, const std::filesystem::path& b) {
    return parts(a) == parts(b);
}

}  // namespace velorn::app::pathguard
