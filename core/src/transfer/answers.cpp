#include "core/src/transfer/answers.hpp"

#include <nlohmann/json.hpp>

#include "core/src/base/json_strict.hpp"

namespace velorn::core::transfer {
namespace {

std::string_view trim(std::string_view s, std::string_view set = " \t") {
    const auto b = s.find_first_not_of(set);
    if (b == std::string_view::npos) return {};
    const auto e = s.find_last_not_of(set);
    return s.substr(b, e - b + 1);
}

bool visible_or_tab(std::string_view s) {
    for (unsigned char c : s) {
        if (c != '\t' && (c < 32 || c > 126)) return false;
    }
    return true;
}

std::optional<nlohmann::json> json_object(std::string_view body) {
    auto parsed = parse_json(body);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    return std::move(*parsed);
}

std::optional<std::string> error_member(std::string_view body) {
    auto obj = json_object(body);
    if (!obj) return std::nullopt;
    auto it = obj->find("error");
    if (it == obj->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// The first `n` characters (code points) of UTF-8 text.
std::string first_chars(std::string_view s, std::size_t n) {
    std::size_t i = 0;
    for (std::size_t count = 0; i < s.size() && count < n; ++count) {
        ++i;
        while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    }
    return std::string(s.substr(0, i));
}

// The most of a service's message that a failure's text carries.
constexpr std::size_t k_message_chars = 500;

}  // namespace

std::optional<std::uint64_t> parse_u64_plus(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

std::optional<std::uint64_t> parse_retry_after_value(std::string_view value) {
    if (!visible_or_tab(value)) return std::nullopt;
    const auto v = parse_u64_plus(trim(value));
    if (!v) return std::nullopt;
    return std::min(*v, k_max_retry_after);
}

std::optional<std::uint64_t> parse_retry_after(const net::Headers& headers) {
    auto it = headers.find("retry-after");
    if (it == headers.end()) return std::nullopt;
    return parse_retry_after_value(it->second);
}

std::optional<std::string> header_text(const net::Headers& headers, std::string_view lower_name) {
    auto it = headers.find(std::string(lower_name));
    if (it == headers.end() || !visible_or_tab(it->second)) return std::nullopt;
    return it->second;
}

bool is_buffer_full(std::string_view body) { return error_member(body) == "buffer_full"; }

std::optional<std::string> upload_conflict_code(std::string_view body) {
    auto code = error_member(body);
    if (code == "merging" || code == "already_completed") return code;
    return std::nullopt;
}

bool is_server_unavailable(long status, std::string_view body) {
    return status == 503 && error_member(body) == "server_unavailable";
}

std::string classify_net_error(const Error& error) {
    if (error.code == "net:timeout") return "net:timeout";
    if (error.code == "net:connect") return "net:connect";
    const std::string what = error.detail.empty() ? error.text() : error.detail;
    return "net:other: " + what;
}

std::string server_error_text(long status, std::string_view body) {
    if (auto obj = json_object(body)) {
        if (auto it = obj->find("message"); it != obj->end()) {
            if (it->is_string()) return first_chars(it->get_ref<const std::string&>(), k_message_chars);
        } else if (auto e = obj->find("error"); e != obj->end() && e->is_string()) {
            return first_chars(e->get_ref<const std::string&>(), k_message_chars);
        }
    }
    return "HTTP " + std::to_string(status);
}

std::pair<std::optional<std::string>, std::string> http_error_detail(long status, std::string_view body) {
    std::optional<std::string> code;
    std::optional<std::string> message;
    if (auto obj = json_object(body)) {
        if (auto e = obj->find("error"); e != obj->end() && e->is_string()) {
            const auto s = e->get<std::string>();
            const bool plain = std::all_of(s.begin(), s.end(), [](char c) {
                return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_';
            });
            if (plain) code = s;
        }
        auto m = obj->find("message");
        if (m == obj->end()) m = obj->find("error");
        if (m != obj->end() && m->is_string())
            message = first_chars(m->get_ref<const std::string&>(), k_message_chars);
    }
    if (!message) {
        const auto lead = trim(body, " \t\r\n");
        if (!body.empty() && !lead.starts_with('<')) message = first_chars(body, 200);
    }
    if (!message) message = "HTTP " + std::to_string(status);
    return {code, *message};
}

std::optional<ContentRange> parse_content_range(std::string_view text) {
    text = trim(text, " \t\r\n");
    if (text.size() <= 4 || !text.starts_with("bytes")) return std::nullopt;
    text = trim(text.substr(5), " \t\r\n");
    const auto slash = text.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const auto before = text.substr(0, slash);
    const auto dash = before.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    const auto start = parse_u64_plus(trim(before.substr(0, dash), " \t\r\n"));
    if (!start) return std::nullopt;
    return ContentRange{*start, parse_u64_plus(trim(text.substr(slash + 1), " \t\r\n"))};
}

}  // namespace velorn::core::transfer
