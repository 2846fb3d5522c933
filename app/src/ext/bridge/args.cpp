#include "app/src/ext/bridge/args.hpp"

#include <algorithm>

#include <vector>

#include "core/src/base/utf8.hpp"

namespace velorn::app::ext {
namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool path_byte_ok(char c) {
    const auto u = static_cast<unsigned char>(c);
    if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9')) return true;
    return c == '%' || c == '-' || c == '.' || c == '/' || c == '_' || c == '~';
}

std::vector<std::string_view> split_slash(std::string_view s) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t at = s.find('/', start);
        parts.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) break;
        start = at + 1;
    }
    return parts;
}

}  // namespace

BridgeResult<std::string> bridge_arg_str(const nlohmann::ordered_json& args, std::string_view name) {
    if (args.is_object()) {
        auto it = args.find(name);
        if (it != args.end() && it->is_string()) return it->get<std::string>();
    }
    return bridge_fail("bad_request", std::string(name) + " gerekli");
}

nlohmann::ordered_json bridge_arg_or_null(const nlohmann::ordered_json& args, std::string_view name) {
    if (args.is_object()) {
        auto it = args.find(name);
        if (it != args.end()) return *it;
    }
    return nullptr;
}

BridgeResult<std::string> bridge_username_arg(const nlohmann::ordered_json& args) {
    auto given = bridge_arg_str(args, "username");
    if (!given) return given;
    std::string_view name = trim_unicode_space(*given);
    while (name.starts_with('@')) name.remove_prefix(1);
    if (name.empty() || name.size() > 64) return bridge_fail("bad_request", "username geçersiz");
    return std::string(name);
}

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            const int hi = hex_value(text[i + 1]);
            const int lo = hex_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

BridgeResult<std::string> ext_rel_path_ok(std::string_view path) {
    const auto bad = [] { return bridge_fail("bad_request", "geçersiz yol"); };
    const std::size_t q = path.find('?');
    const std::string_view part = path.substr(0, q);
    const std::string_view query = q == std::string_view::npos ? std::string_view() : path.substr(q + 1);
    if (part.empty() || part.front() == '/') return bad();
    if (part.find("..") != std::string_view::npos || part.find("//") != std::string_view::npos ||
        part.find('\\') != std::string_view::npos || part.find('#') != std::string_view::npos)
        return bad();
    for (char c : part)
        if (!path_byte_ok(c)) return bad();
    if (query.find('#') != std::string_view::npos) return bad();
    for (std::string_view segment : split_slash(part)) {
        // A decoded segment may hold "/" (from "%2F"): each of its pieces counts as a segment too. Bytes
        // below 0x20 would reach the service as a different path: refused as well.
        const std::string decoded = percent_decode(segment);
        if (decoded.find('\\') != std::string::npos) return bad();
        for (char c : decoded)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return bad();
        for (std::string_view piece : split_slash(decoded))
            if (piece == "." || piece == "..") return bad();
    }
    return std::string(path);
}

void drop_reserved_members(nlohmann::ordered_json& args) {
    if (!args.is_object()) return;
    for (auto it = args.begin(); it != args.end();) {
        if (it.key().starts_with("__"))
            it = args.erase(it);
        else
            ++it;
    }
}

std::optional<std::string> bridge_body_content_type(const nlohmann::ordered_json& args) {
    if (!args.is_object()) return std::nullopt;
    auto it = args.find("contentType");
    if (it == args.end() || !it->is_string()) return std::nullopt;
    const auto& t = it->get_ref<const std::string&>();
    if (t.size() >= 100 || !std::all_of(t.begin(), t.end(), [](char ch) { return ch >= 0x20 && ch <= 0x7e; }))
        return std::nullopt;
    return t;
}

}  // namespace velorn::app::ext
