#include "app/src/self_update/release.hpp"
#include "core/src/base/json_strict.hpp"

#include <charconv>
#include <nlohmann/json.hpp>

namespace velorn::app::self_update {
namespace {

std::optional<std::string> text_at(const nlohmann::json& o, const char* key) {
    auto it = o.find(key);
    if (it == o.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace

Result<Release> parse_release(std::string_view json_text, std::string_view platform_key) {
    auto doc = parse_json_or_discarded(json_text);
    if (doc.is_discarded() || !doc.is_object()) return fail("update_invalid", "release document is not a JSON object");
    Release r;
    auto version = text_at(doc, "version");
    if (!version || !parse_version(*version)) return fail("update_invalid", "version");
    r.version = *version;
    auto url = text_at(doc, "url");
    auto signature = text_at(doc, "signature");
    if (auto p = doc.find("platforms"); p != doc.end() && p->is_object()) {
        if (auto entry = p->find(std::string(platform_key)); entry != p->end() && entry->is_object()) {
            url = text_at(*entry, "url");
            signature = text_at(*entry, "signature");
        }
    }
    if (!url || !url->starts_with("https://")) return fail("update_invalid", "url");
    if (!signature || signature->empty()) return fail("update_invalid", "signature");
    r.url = *url;
    r.signature = *signature;
    return r;
}

std::optional<std::array<unsigned long long, 4>> parse_version(std::string_view text) {
    if (text.starts_with('v')) text.remove_prefix(1);
    std::array<unsigned long long, 4> parts{};
    std::size_t n = 0;
    while (true) {
        if (n == parts.size() || text.empty()) return std::nullopt;
        const char* begin = text.data();
        auto [end, ec] = std::from_chars(begin, begin + text.size(), parts[n]);
        if (ec != std::errc() || end == begin) return std::nullopt;
        ++n;
        text.remove_prefix(static_cast<std::size_t>(end - begin));
        if (text.empty()) return parts;
        if (text.front() != '.') return std::nullopt;
        text.remove_prefix(1);
    }
}

bool version_newer(std::string_view candidate, std::string_view running) {
    auto a = parse_version(candidate);
    auto b = parse_version(running);
    return a && b && *a > *b;
}

bool comment_names_version(std::string_view comment, std::string_view version) {
    const std::string want = "version:" + std::string(version);
    std::size_t i = 0;
    while (i < comment.size()) {
        while (i < comment.size() && (comment[i] == ' ' || comment[i] == '\t')) ++i;
        std::size_t j = i;
        while (j < comment.size() && comment[j] != ' ' && comment[j] != '\t') ++j;
        if (comment.substr(i, j - i) == want) return true;
        i = j;
    }
    return false;
}

}  // namespace velorn::app::self_update
