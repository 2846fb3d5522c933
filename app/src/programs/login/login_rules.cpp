#include "app/src/programs/login/login_rules.hpp"

#include <date/date.h>
#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <chrono>

#include "app/src/programs/ui/vlprog_proxy.hpp"
#include "core/src/base/dialog_text.hpp"
#include "core/src/base/json_fields.hpp"
#include "core/src/base/json_strict.hpp"
#include "core/src/ext/checks.hpp"

namespace velorn::app::programs::login {
namespace {

constexpr std::string_view k_alphabet = "BCDFGHJKLMNPQRSTVWXZ23456789";

// The consent dialog shows a scope's label up to this many characters and this many scopes; the rest
// are counted on a line of their own, so a request of any size keeps the code and the buttons in view.
constexpr std::size_t k_consent_label_chars = 120;
constexpr std::size_t k_consent_scope_lines = 20;

std::optional<std::string> text_at(const OJson& j, const char* pointer) {
    const auto p = OJson::json_pointer(pointer);
    if (!j.is_object() || !j.contains(p)) return std::nullopt;
    const auto& v = j.at(p);
    if (!v.is_string()) return std::nullopt;
    return v.get<std::string>();
}

std::optional<std::string> trimmed(std::optional<std::string> s) {
    if (!s) return std::nullopt;
    const auto a = s->find_first_not_of(" \t\r\n\f\v");
    if (a == std::string::npos) return std::nullopt;
    return s->substr(a, s->find_last_not_of(" \t\r\n\f\v") - a + 1);
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string form_decode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// Digits [at, at + n) of s as a number, or -1.
int digits_at(std::string_view s, std::size_t at, std::size_t n) {
    if (at + n > s.size()) return -1;
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return -1;
        v = v * 10 + (s[i] - '0');
    }
    return v;
}

// An RFC 3339 date and time ("T"/"Z" in either case, any number of fraction digits, "Z" or an
// offset) as Unix milliseconds, the fraction cut to whole milliseconds.
std::optional<std::int64_t> rfc3339_unix_ms(std::string_view s) {
    const int y = digits_at(s, 0, 4), mo = digits_at(s, 5, 2), d = digits_at(s, 8, 2);
    const int h = digits_at(s, 11, 2), mi = digits_at(s, 14, 2), sec = digits_at(s, 17, 2);
    if (y < 0 || mo < 0 || d < 0 || h < 0 || mi < 0 || sec < 0 || s[4] != '-' || s[7] != '-' ||
        (s[10] != 'T' && s[10] != 't') || s[13] != ':' || s[16] != ':' || h > 23 || mi > 59 || sec > 60)
        return std::nullopt;
    const date::year_month_day day{date::year{y}, date::month{static_cast<unsigned>(mo)},
                                   date::day{static_cast<unsigned>(d)}};
    if (!day.ok()) return std::nullopt;
    std::size_t i = 19;
    std::int64_t ms = 0;
    if (i < s.size() && s[i] == '.') {
        std::size_t n = 0;
        for (++i; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i, ++n)
            if (n < 3) ms += (s[i] - '0') * (n == 0 ? 100 : n == 1 ? 10 : 1);
        if (n == 0) return std::nullopt;
    }
    std::int64_t offset_min = 0;
    if (i + 1 == s.size() && (s[i] == 'Z' || s[i] == 'z')) {
        // UTC
    } else if (i + 6 == s.size() && (s[i] == '+' || s[i] == '-') && s[i + 3] == ':') {
        const int oh = digits_at(s, i + 1, 2), om = digits_at(s, i + 4, 2);
        if (oh < 0 || om < 0 || oh > 23 || om > 59) return std::nullopt;
        offset_min = (s[i] == '-' ? -1 : 1) * (oh * 60 + om);
    } else {
        return std::nullopt;
    }
    const std::int64_t days = date::sys_days(day).time_since_epoch().count();
    return ((days * 24 + h) * 60 + mi - offset_min) * 60'000 + std::int64_t{sec} * 1000 + ms;
}

}  // namespace

std::string_view login_error_code(LoginError e) {
    switch (e) {
        case LoginError::forbidden: return "forbidden";
        case LoginError::method_not_allowed: return "method_not_allowed";
        case LoginError::not_installed: return "not_installed";
        case LoginError::no_login: return "no_login";
        case LoginError::bad_code: return "bad_code";
        case LoginError::code_not_found_or_expired: return "code_not_found_or_expired";
        case LoginError::client_mismatch: return "client_mismatch";
        case LoginError::rate_limited: return "rate_limited";
        case LoginError::unauthenticated: return "unauthenticated";
        case LoginError::user_cap_reached: return "user_cap_reached";
        case LoginError::server_error: return "server_error";
    }
    return "server_error";
}

int login_error_status(LoginError e) {
    switch (e) {
        case LoginError::method_not_allowed: return 405;
        case LoginError::bad_code: return 400;
        case LoginError::code_not_found_or_expired: return 404;
        case LoginError::rate_limited: return 429;
        case LoginError::unauthenticated: return 401;
        case LoginError::server_error: return 502;
        default: return 403;
    }
}

std::optional<std::string> login_user_code_norm(std::string_view text) {
    std::string s(text);
    for (auto& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (s.size() == 9 && s[4] == '-') s.erase(4, 1);
    else if (s.size() != 8) return std::nullopt;
    if (!std::all_of(s.begin(), s.end(), [](char c) { return k_alphabet.find(c) != std::string_view::npos; }))
        return std::nullopt;
    return s.substr(0, 4) + "-" + s.substr(4);
}

std::optional<std::string> login_query_user_code(std::string_view query) {
    while (!query.empty()) {
        const auto amp = query.find('&');
        const auto pair = query.substr(0, amp);
        const auto eq = pair.find('=');
        if (form_decode(pair.substr(0, eq)) == "user_code")
            return eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return std::nullopt;
}

std::expected<std::string, LoginError> login_user_code_from_request(std::string_view method,
                                                                    const std::optional<std::string>& query,
                                                                    std::string_view body) {
    if (method != "GET" && method != "POST") return std::unexpected(LoginError::method_not_allowed);
    const auto bad = std::unexpected(LoginError::bad_code);
    if (method == "POST") {
        if (body.size() > 4096) return bad;
        const auto first = body.find_first_not_of(" \t\n\f\r");
        if (first != std::string_view::npos) {
            const auto j = parse_ordered_json_or_discarded(body);
            if (!j.is_object() || !j.contains("user_code") || !j["user_code"].is_string()) return bad;
            auto code = login_user_code_norm(j["user_code"].get<std::string>());
            if (!code) return bad;
            return *code;
        }
    }
    if (!query) return bad;
    const auto raw = login_query_user_code(*query);
    if (!raw) return bad;
    auto code = login_user_code_norm(*raw);
    if (!code) return bad;
    return *code;
}

std::expected<std::string, LoginError> login_request_program_id(std::string_view label, std::string_view host,
                                                                std::string_view path) {
    const auto id = programs::ui::program_id_from_label(label);
    if (!id) return std::unexpected(LoginError::forbidden);
    if (host != "localhost") {
        if (host != *id) return std::unexpected(LoginError::forbidden);
        return *id;
    }
    if (path.starts_with("/")) {
        const auto first = path.substr(1, path.find_first_of("/?", 1) - 1);
        if (core::ext::program_id_ok(first) && first != *id) return std::unexpected(LoginError::forbidden);
    }
    return *id;
}

LoginProgramInfo login_program_meta(const OJson& record) {
    return {trimmed(text_at(record, "/login/clientId")), trimmed(text_at(record, "/item/name"))};
}

std::expected<void, LoginError> login_request_matches(const OJson& record, const std::string& code,
                                                      const std::string& client_id, std::int64_t now_ms) {
    const auto user = text_at(record, "/userCode");
    if (!user || login_user_code_norm(*user) != code) return std::unexpected(LoginError::code_not_found_or_expired);
    if (text_at(record, "/client/clientId") != client_id) return std::unexpected(LoginError::client_mismatch);
    if (text_at(record, "/kind") != "device") return std::unexpected(LoginError::bad_code);
    if (const auto expires = text_at(record, "/expiresAt"))
        if (const auto at = rfc3339_unix_ms(*expires); at && now_ms >= *at)
            return std::unexpected(LoginError::code_not_found_or_expired);
    return {};
}

std::vector<std::string> login_request_scope_ids(const OJson& record) {
    return json_member_strings(record, "scopes", "id");
}

std::vector<std::string> login_scopes_granted(const std::vector<std::string>& requested,
                                              const std::optional<std::vector<std::string>>& chosen) {
    if (!chosen) return requested;
    std::vector<std::string> out;
    for (const auto& id : requested)
        if (id == "openid" || std::find(chosen->begin(), chosen->end(), id) != chosen->end()) out.push_back(id);
    return out;
}

bool login_grant_covers_scopes(const OJson& record) {
    const auto p = OJson::json_pointer("/grant/coversScopes");
    return record.is_object() && record.contains(p) && record.at(p).is_boolean() && record.at(p).get<bool>();
}

LoginConsentDialog login_consent_dialog(const std::string& program_name, const OJson& record, bool english) {
    // The program's name and the scopes' labels are not the dialog's own: each stays on its line.
    const std::string name = dialog_text(program_name);
    std::string lines;
    std::size_t listed = 0;
    std::size_t more = 0;
    if (record.is_object())
        if (auto s = record.find("scopes"); s != record.end() && s->is_array())
            for (const auto& e : *s) {
                if (!e.is_object()) continue;
                auto text = [&](const char* k) -> std::optional<std::string> {
                    auto it = e.find(k);
                    return it != e.end() && it->is_string() ? std::optional(it->get<std::string>()) : std::nullopt;
                };
                if (text("id") == "storage.folder") continue;
                if (listed == k_consent_scope_lines) {
                    ++more;
                    continue;
                }
                auto label = text(english ? "en" : "tr");
                if (!label || label->empty()) label = text("tr");
                if (!label) label = text("id");
                if (!lines.empty()) lines += '\n';
                lines += "• " + dialog_text_cut(label.value_or(""), k_consent_label_chars);
                ++listed;
            }
    if (more > 0)
        lines += fmt::format(fmt::runtime(english ? "\n• … and {} more" : "\n• … ve {} izin daha"), more);
    const std::string code = text_at(record, "/userCode").value_or("");
    LoginConsentDialog d;
    if (english) {
        d.title = fmt::format("Sign in with Velorn — {}", name);
        d.message = fmt::format("{} wants to access your Velorn account:\n\n{}\n\nCode: {}\nIf you did not start this "
                                "sign-in, deny it.\n\nIf you do not answer within {} s, it is denied.",
                                name, lines, code, 120);
        d.approve_label = "Approve";
        d.deny_label = "Deny";
    } else {
        d.title = fmt::format("Velorn ile giriş — {}", name);
        d.message = fmt::format("{} hesabına erişmek istiyor:\n\n{}\n\nKod: {}\nBu girişi sen başlatmadıysan reddet.\n\n"
                                "{} sn içinde yanıt verilmezse reddedilir.",
                                name, lines, code, 120);
        d.approve_label = "Onayla";
        d.deny_label = "Reddet";
    }
    return d;
}

shell::SchemeResponse login_status_reply(const LoginOutcome& o) {
    OJson body = OJson::object();
    switch (o.kind) {
        case LoginOutcome::Kind::Approved:
        case LoginOutcome::Kind::AutoApproved:
            body["status"] = "approved";
            body["scopes"] = o.scopes;
            return programs::ui::ui_json_reply(200, body);
        case LoginOutcome::Kind::Denied:
            body["status"] = "denied";
            return programs::ui::ui_json_reply(200, body);
        case LoginOutcome::Kind::Failed:
            body["status"] = "error";
            body["error"] = std::string(login_error_code(o.error));
            return programs::ui::ui_json_reply(login_error_status(o.error), body);
    }
    return programs::ui::ui_json_reply(502, body);
}

std::string login_request_id_new() {
    unsigned char raw[12];
    randombytes_buf(raw, sizeof raw);
    std::string out;
    for (unsigned char b : raw) out += fmt::format("{:02x}", b);
    return out;
}

}  // namespace velorn::app::programs::login
