#include "app/src/ext/sysperm/sysperm_rules.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <array>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include "app/src/ext/mod/install_access.hpp"
#include "app/src/ext/runtime/open_request.hpp"
#include "core/src/base/utf8.hpp"
#include "core/src/base/json_strict.hpp"

namespace velorn::app::ext {
namespace {

using OJson = nlohmann::ordered_json;

std::u32string scalars_of(std::string_view s) {
    std::u32string out;
    for (std::size_t i = 0; i < s.size();) {
        std::size_t len = 1;
        out += utf8_scalar_at(s, i, len);
        i += len;
    }
    return out;
}

std::string utf8_of(std::u32string_view s) {
    std::string out;
    for (char32_t c : s) append_utf8(out, c);
    return out;
}

std::size_t utf16_units(std::string_view s) {
    std::size_t n = 0;
    for (char32_t c : scalars_of(s)) n += c >= 0x10000 ? 2 : 1;
    return n;
}

bool name_char_dropped(char32_t c) {
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
    if (c == 0xAD || c == 0x61C || c == 0x180E || c == 0xFEFF) return true;
    if ((c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x2064) ||
        (c >= 0x2066 && c <= 0x206F))
        return true;
    switch (c) {
        case U'"': case U'*': case U'/': case U':': case U'<': case U'>': case U'?': case U'\\': case U'|':
            return true;
        default: return false;
    }
}

bool reserved_device_name(std::string_view stem) {
    std::string up(stem);
    for (char& c : up)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    for (std::string_view r : {"CON", "PRN", "AUX", "NUL"})
        if (up == r) return true;
    return up.size() == 4 && (up.starts_with("COM") || up.starts_with("LPT")) && up[3] >= '0' && up[3] <= '9';
}

// The WHATWG form of an address that passed the external-address check: scheme and host in lower case,
// "/" for an empty path.
std::optional<std::string> normalized_url(const std::string& text, const std::string& host) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
    if (!u || curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
    if (curl_url_set(u.get(), CURLUPART_HOST, host.c_str(), 0) != CURLUE_OK) return std::nullopt;
    char* out = nullptr;
    if (curl_url_get(u.get(), CURLUPART_URL, &out, 0) != CURLUE_OK || !out) return std::nullopt;
    std::string s(out);
    curl_free(out);
    return s;
}

OJson text_or_null(const std::optional<std::string>& t) { return t ? OJson(*t) : OJson(nullptr); }

}  // namespace

bool is_sysperm_method(std::string_view m) {
    static constexpr std::array<std::string_view, 10> k_methods = {
        "print",       "vibrate",    "idle.watch",    "idle.unwatch",   "profile.get",
        "system.info", "share.share", "assistant.ask", "downloads.save", "sensors.request"};
    for (auto name : k_methods)
        if (name == m) return true;
    return false;
}

BridgeResult<void> sysperm_ui_only(bool background, std::string_view label) {
    if (!background) return {};
    return bridge_fail("ui_only", std::string(label) + " yalnız arayüzden çağrılır");
}

std::string call_owner(const OJson& args, bool background) {
    if (background) return "bg";
    if (args.is_object()) {
        auto it = args.find("__owner");
        if (it != args.end() && it->is_string()) {
            const auto& s = it->get_ref<const std::string&>();
            if (!s.empty() && s.size() <= 64 && s != "bg") return s;
        }
    }
    return "ui";
}

std::string download_file_name(std::string_view requested) {
    std::u32string kept;
    for (char32_t c : scalars_of(requested))
        if (!name_char_dropped(c) && c != k_not_scalar) kept += c;
    std::string name(trim_unicode_space(utf8_of(kept)));
    const auto lead = name.find_first_not_of('.');
    name.erase(0, lead == std::string::npos ? name.size() : lead);
    while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.pop_back();

    std::u32string chars = scalars_of(name);
    if (chars.size() > 150) {
        const auto dot = chars.rfind(U'.');
        const std::size_t tail_bytes = dot == std::u32string::npos ? 0 : utf8_of(chars.substr(dot + 1)).size();
        if (dot != std::u32string::npos && dot != 0 && tail_bytes <= 10) {
            name = utf8_of(chars.substr(0, std::min<std::size_t>(dot, 140))) + "." + utf8_of(chars.substr(dot + 1));
        } else {
            name = utf8_of(chars.substr(0, 150));
        }
    }
    if (name.empty()) return "dosya";
    if (reserved_device_name(std::string_view(name).substr(0, name.find('.')))) return "_" + name;
    return name;
}

std::string numbered_file_name(std::string_view name, std::uint32_t n) {
    if (n == 0) return std::string(name);
    const auto dot = name.rfind('.');
    if (dot != std::string_view::npos && dot != 0) {
        const auto tail = name.size() - dot - 1;
        if (tail >= 1 && tail <= 10) return fmt::format("{} ({}).{}", name.substr(0, dot), n, name.substr(dot + 1));
    }
    return fmt::format("{} ({})", name, n);
}

bool download_rate_ok(SyspermState& state, const std::string& ext_id, std::chrono::steady_clock::time_point now) {
    auto& r = state.rates;
    std::lock_guard lock(r.mutex);
    auto& times = r.saves[ext_id];
    std::erase_if(times, [now](auto t) { return now - t >= k_download_rate_window; });
    if (times.size() >= k_download_rate_max) return false;
    times.push_back(now);
    return true;
}

BridgeResult<std::optional<std::string>> opt_text_arg(const OJson& args, std::string_view key, std::size_t max_chars) {
    if (!args.is_object()) return std::optional<std::string>{};
    auto it = args.find(key);
    if (it == args.end() || it->is_null()) return std::optional<std::string>{};
    if (!it->is_string()) return bridge_fail("bad_request", fmt::format("{} metin olmalı", key));
    const auto& s = it->get_ref<const std::string&>();
    if (scalars_of(s).size() > max_chars) return bridge_fail("bad_request", fmt::format("{} en çok {} karakter", key, max_chars));
    if (trim_unicode_space(s).empty()) return std::optional<std::string>{};
    return std::optional<std::string>{s};
}

BridgeResult<OJson> sysperm_share_request(const OJson& args) {
    auto title = opt_text_arg(args, "title", 200);
    if (!title) return std::unexpected(std::move(title.error()));
    auto text = opt_text_arg(args, "text", 5000);
    if (!text) return std::unexpected(std::move(text.error()));
    auto url = opt_text_arg(args, "url", 2048);
    if (!url) return std::unexpected(std::move(url.error()));
    if (*url) {
        const std::string trimmed(trim_unicode_space(**url));
        auto host = external_url_ok(trimmed);
        if (!host) return std::unexpected(std::move(host.error()));
        auto normal = normalized_url(trimmed, *host);
        if (!normal) return bridge_fail("bad_request", "geçersiz adres");
        *url = std::move(*normal);
    }
    if (args.is_object()) {
        auto files = args.find("files");
        if (files != args.end() && files->is_array() && !files->empty())
            return bridge_fail("unsupported", "Bu cihazda dosya paylaşımı yok; downloads.save ya da ui.saveFile kullan");
    }
    if (!*title && !*text && !*url) return bridge_fail("bad_request", "title, text ya da url gerekli");
    OJson out = OJson::object();
    out["mode"] = "dialog";
    out["title"] = text_or_null(*title);
    out["text"] = text_or_null(*text);
    out["url"] = text_or_null(*url);
    return out;
}

BridgeResult<OJson> assistant_ask_body(const OJson& args) {
    std::string prompt;
    const OJson* system = nullptr;
    if (args.is_object()) {
        auto p = args.find("prompt");
        if (p != args.end() && p->is_string()) prompt = std::string(trim_unicode_space(p->get_ref<const std::string&>()));
        auto s = args.find("system");
        if (s != args.end()) system = &*s;
    }
    const auto units = utf16_units(prompt);
    if (units < 1 || units > 20000) return bridge_fail("bad_prompt", "prompt 1–20000 karakter");
    OJson body = OJson::object();
    body["prompt"] = prompt;
    if (system && system->is_string()) {
        const auto& s = system->get_ref<const std::string&>();
        if (utf16_units(s) > 4000) return bridge_fail("bad_system", "system en çok 4000 karakter");
        if (!trim_unicode_space(s).empty()) body["system"] = s;
    } else if (system && !system->is_null()) {
        return bridge_fail("bad_system", "system metin olmalı");
    }
    return body;
}

BridgeResult<OJson> sysperm_service_reply(const ExtServerReply& reply) {
    OJson body = parse_ordered_json_or_discarded(reply.body);
    const bool missing = body.is_discarded();
    if (reply.status <= 399) return missing ? OJson(nullptr) : server_response_data(std::move(body));
    BridgeError e;
    if (!missing && body.is_object() && body.contains("error") && body["error"].is_string()) {
        e.code = body["error"].get<std::string>();
    } else {
        e.code = reply.status == 404 ? "not_found" : "error";
    }
    if (!missing && body.is_object() && body.contains("message") && body["message"].is_string()) {
        e.message = body["message"].get<std::string>();
    } else {
        e.message = fmt::format("HTTP {}", reply.status);
    }
    if (!missing && body.is_object() && body.contains("permission") && body["permission"].is_string())
        e.permission = body["permission"].get<std::string>();
    return std::unexpected(std::move(e));
}

void ext_ui_language_set(SyspermState& state, std::string_view lang) {
    if (lang.empty() || lang.size() > 20) return;
    for (char c : lang) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return;
    }
    std::lock_guard lock(state.language.mutex);
    state.language.lang = std::string(lang);
}

std::string ext_ui_language_get(SyspermState& state) {
    std::lock_guard lock(state.language.mutex);
    return state.language.lang.value_or("tr");
}

}  // namespace velorn::app::ext
