#include "core/src/sync/server_errors.hpp"

#include <fmt/format.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "core/src/base/json_strict.hpp"

namespace velorn::core::sync {
namespace {

using Json = nlohmann::ordered_json;

std::optional<std::string> json_error_string(std::string_view body) {
    auto parsed = parse_ordered_json(body);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    auto it = parsed->find("error");
    if (it == parsed->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// The first `n` characters of UTF-8 text.
std::string_view first_chars(std::string_view s, std::size_t n) {
    std::size_t i = 0;
    for (std::size_t count = 0; i < s.size() && count < n; ++count) {
        const auto b = static_cast<unsigned char>(s[i]);
        i += b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : 4;
    }
    return s.substr(0, std::min(i, s.size()));
}

}  // namespace

std::string body_text(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const auto b0 = static_cast<unsigned char>(bytes[i]);
        std::size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
        bool ok = len > 0 && i + len <= bytes.size();
        char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
        for (std::size_t k = 1; ok && k < len; ++k) {
            const auto b = static_cast<unsigned char>(bytes[i + k]);
            ok = (b & 0xC0) == 0x80;
            cp = (cp << 6) | (b & 0x3F);
        }
        static constexpr char32_t k_min[] = {0, 0, 0x80, 0x800, 0x10000};
        if (ok && (cp < k_min[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
        if (ok) {
            out.append(bytes.substr(i, len));
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

std::string sync_error_message(std::uint16_t status, std::string_view body) {
    if (auto e = json_error_string(body)) return std::string(first_chars(*e, 500));
    if (status == 502 || status == 503 || status == 504) {
        return fmt::format("Sunucuya şu an ulaşılamıyor (HTTP {}), birazdan tekrar denenecek", status);
    }
    std::string_view trimmed = body;
    while (!trimmed.empty() && is_ascii_space(trimmed.front())) trimmed.remove_prefix(1);
    const std::string lower = ascii_lower(trimmed);
    if (lower.starts_with("<!doctype") || lower.starts_with("<html") || lower.find("<body") != std::string::npos ||
        trimmed.empty()) {
        return fmt::format("Sunucu hatası (HTTP {})", status);
    }
    return fmt::format("HTTP {}: {}", status, first_chars(body, 160));
}

std::string sync_http_error_text(const net::HttpResponse& response) {
    return sync_error_message(static_cast<std::uint16_t>(response.status), body_text(response.body));
}

Error http_failure(const net::HttpResponse& response) {
    Error e;
    const std::string text = body_text(response.body);
    e.code = json_error_string(text).value_or(fmt::format("http_{}", response.status));
    e.user_text = sync_error_message(static_cast<std::uint16_t>(response.status), text);
    if (e.user_text.empty()) e.detail = "empty error text";
    return e;
}

Error transport_failure(const Error& e) {
    Error out = e;
    out.user_text = "error sending request: " + e.text();
    return out;
}

bool is_transport_failure(const Error& e) { return e.code.starts_with("net:"); }

std::optional<std::uint64_t> parse_retry_after(std::string_view value) {
    for (char c : value) {
        const auto u = static_cast<unsigned char>(c);
        if (!(c == '\t' || (u >= 32 && u <= 126))) return std::nullopt;
    }
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    if (!value.empty() && value.front() == '+') value.remove_prefix(1);
    if (value.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : value) {
        if (c < '0' || c > '9') return std::nullopt;
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        if (n > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
        n = n * 10 + digit;
    }
    return n;
}

std::string sync_register_error(const net::HttpResponse& response) {
    const std::string text = body_text(response.body);
    const auto status = static_cast<std::uint16_t>(response.status);
    if (status == 403 || status == 429) {
        auto parsed = parse_ordered_json(text);
        if (parsed && parsed->is_object()) {
            auto it = parsed->find("error");
            if (it != parsed->end() && it->is_string()) {
                const std::string code = it->get<std::string>();
                if (code == "too_many_requests" || code == "invalid_email_code" || code == "email_code_required") {
                    // The first Retry-After header (names are stored lower-case).
                    if (auto h = response.headers.find("retry-after"); h != response.headers.end()) {
                        if (auto secs = parse_retry_after(h->second)) (*parsed)["retryAfterSeconds"] = *secs;
                    }
                    return code + ":" + parsed->dump(-1, ' ', false, Json::error_handler_t::replace);
                }
            }
        }
    }
    return sync_error_message(status, text);
}

Json sync_read_json_body(const net::HttpResponse& response) {
    Json out = Json::object();
    out["status"] = response.status;
    auto parsed = parse_ordered_json(body_text(response.body));
    out["body"] = parsed ? std::move(*parsed) : Json(nullptr);
    return out;
}

}  // namespace velorn::core::sync
