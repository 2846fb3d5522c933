#include "app/src/pathguard/canonical.hpp"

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
    std::vector<std::string> tail;  // components that do not resolve yet, last first
    while (true) {
        std::filesystem::path head("/");
        for (const auto& c : components) head /= c;
        std::error_code ec;
        auto resolved = std::filesystem::canonical(head, ec);
        if (!ec) {
            for (auto it = tail.rbegin(); it != tail.rend(); ++it) resolved /= *it;
            if (resolved.native().size() >= PATH_MAX) return std::nullopt;
            return resolved;
        }
        if (components.empty()) return std::nullopt;
        tail.push_back(components.back());
        components.pop_back();
    }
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
