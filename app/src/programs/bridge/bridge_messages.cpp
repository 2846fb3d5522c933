#include "app/src/programs/bridge/bridge_messages.hpp"
#include "core/src/base/json_strict.hpp"

#include <algorithm>

namespace velorn::app::programs::bridge {
namespace {

using OJson = nlohmann::ordered_json;

bool code_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == ':' || c == '-';
}

std::atomic<std::uint64_t> g_next_id{1};

// The bridge's own codes, which callers act on; a program may not answer with them.
bool bridge_own_code(std::string_view code) {
    return code == "bridge_unavailable" || code == "bad_response" || code == "too_large" || code == "timeout" ||
           code == "bad_request";
}

// Compact JSON; a value that cannot be written (invalid UTF-8) gives the serializer's message.
std::expected<std::string, std::string> dump(const OJson& v) {
    try {
        return v.dump();
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

}  // namespace

std::string text_strip_controls(std::string_view text, std::size_t limit) {
    std::string out;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < text.size() && kept < limit;) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
        len = std::min(len, text.size() - i);
        std::uint32_t cp = c;
        if (len == 2) cp = ((c & 0x1fu) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3fu);
        const auto ch = text.substr(i, len);
        i += len;
        if (cp == '\n' || (cp >= 32 && !(cp >= 127 && cp <= 159))) {
            out += ch;
            ++kept;
        }
    }
    return out;
}

std::string device_name_clean(std::string_view name) {
    auto s = text_strip_controls(name, 64);
    std::replace(s.begin(), s.end(), '\n', ' ');
    return s;
}

bool bridge_error_code_ok(std::string_view code) {
    return !code.empty() && code.size() <= 64 && std::all_of(code.begin(), code.end(), code_char);
}

bool method_name_ok(std::string_view name) {
    if (name.empty() || name.size() > 32 || name.front() < 'a' || name.front() > 'z') return false;
    return std::all_of(name.begin(), name.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

std::uint64_t bridge_next_request_id() { return g_next_id.fetch_add(1); }

std::optional<std::string> bridge_hello_msg(const std::optional<std::string>& hello_template,
                                            const std::string& program_id,
                                            const std::optional<DeviceIdentity>& identity) {
    if (!hello_template) return std::nullopt;
    const auto tmpl = parse_ordered_json_or_discarded(*hello_template);
    if (!tmpl.is_object()) return *hello_template;
    OJson hello = OJson::object();
    hello["cmd"] = "hello";
    hello["proto_version"] = 1;
    for (const auto& [k, v] : tmpl.items()) hello[k] = v;
    if (identity) {
        hello["deviceId"] = std::to_string(identity->device_id);
        hello["deviceName"] = device_name_clean(identity->device_name);
    }
    hello["programId"] = program_id;
    auto text = dump(hello);
    return text ? *text : *hello_template;
}

BridgeResult<> bridge_hello_reply_check(std::string_view line) {
    const auto v = parse_ordered_json_or_discarded(line);
    if (v.is_discarded()) return bridge_fail("bridge_unavailable", "hello yanıtı JSON değil");
    if (!v.is_object()) return bridge_fail("bridge_unavailable", "hello yanıtı nesne değil");
    if (auto e = v.find("error"); e != v.end() && !e->is_null())
        return bridge_fail("bridge_unavailable", "program hello'yu reddetti");
    return {};
}

BridgeResult<std::string> bridge_request_msg(std::uint64_t id, const std::string& method, const OJson& params) {
    const OJson p = params.is_null() ? OJson::object() : params;
    auto text = dump(p);
    if (!text) return bridge_fail("bad_request", text.error());
    if (text->size() > k_params_limit) return bridge_fail("too_large", "params en çok 64 KB");
    OJson req = OJson::object();
    req["id"] = id;
    req["method"] = method;
    req["params"] = p;
    auto line = dump(req);
    if (!line) return bridge_fail("bad_request", line.error());
    return *line + "\n";
}

BridgeResult<OJson> bridge_reply_parse(std::string_view line, std::uint64_t id) {
    if (line.size() > k_reply_limit) return bridge_fail("too_large", "yanıt 1 MB'tan büyük");
    auto v = parse_ordered_json_or_discarded(line);
    if (v.is_discarded()) return bridge_fail("bad_response", "yanıt JSON değil");
    if (!v.is_object()) return bridge_fail("bad_response", "yanıt nesne değil");
    const auto rid = v.find("id");
    if (rid == v.end() || !rid->is_number_unsigned() || rid->get<std::uint64_t>() != id)
        return bridge_fail("bad_response", "yanıt kimliği istekle uyuşmuyor");
    if (auto e = v.find("error"); e != v.end() && !e->is_null()) {
        const auto code = e->is_object() ? e->find("code") : e->end();
        if (!e->is_object() || code == e->end() || !code->is_string() ||
            !bridge_error_code_ok(code->get_ref<const std::string&>()))
            return bridge_fail("bad_response", "error.code geçersiz");
        const auto msg = e->find("message");
        std::string message = msg != e->end() && msg->is_string() ? msg->get<std::string>() : std::string();
        const auto& text = code->get_ref<const std::string&>();
        return bridge_fail(bridge_own_code(text) ? "program_error" : text, text_strip_controls(message, 500));
    }
    if (auto r = v.find("result"); r != v.end()) return std::move(*r);
    return bridge_fail("bad_response", "yanıtta result ya da error yok");
}

BridgeResult<std::string> bridge_event_msg(const std::string& name, const OJson& params) {
    if (!method_name_ok(name)) return bridge_fail("bad_request", "olay adı geçersiz");
    OJson ev = OJson::object();
    ev["event"] = name;
    ev["params"] = params;
    auto line = dump(ev);
    if (!line) return bridge_fail("bad_request", line.error());
    if (line->size() > k_event_limit) return bridge_fail("too_large", "olay en çok 64 KB");
    return *line + "\n";
}

}  // namespace velorn::app::programs::bridge
