#include "app/src/programs/bridge/descriptor.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/src/base/json_int.hpp"
#include "core/src/base/json_strict.hpp"

namespace velorn::app::programs::bridge {
namespace {

using OJson = nlohmann::ordered_json;

bool segment_ok(std::string_view s) {
    if (s.empty() || s.size() > 64) return false;
    auto alnum = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    if (!alnum(s.front())) return false;
    return std::all_of(s.begin(), s.end(), [&](char c) { return alnum(c) || c == '.' || c == '_' || c == '-'; });
}

bool one_or_two_segments(std::string_view s) {
    const auto slash = s.find('/');
    if (slash == std::string_view::npos) return segment_ok(s);
    const auto rest = s.substr(slash + 1);
    if (rest.find('/') != std::string_view::npos) return false;
    return segment_ok(s.substr(0, slash)) && segment_ok(rest);
}

const OJson* member(const OJson& o, const char* key) {
    auto it = o.find(key);
    return it == o.end() || it->is_null() ? nullptr : &*it;
}

bool text_is(const OJson* v, std::string_view text) { return v && v->is_string() && v->get_ref<const std::string&>() == text; }

std::optional<std::int64_t> integer_of(const OJson* v) {
    return v ? velorn::json_int64(*v) : std::nullopt;
}

}  // namespace

const BridgeMethod* BridgeDescriptor::method(std::string_view name) const {
    for (const auto& m : methods)
        if (m.name == name) return &m;
    return nullptr;
}

bool bridge_socket_name_ok(std::string_view name) { return one_or_two_segments(name); }

bool bridge_port_file_name_ok(std::string_view name) {
    if (name.size() < 5 || name.size() > 130 || !name.ends_with(".json")) return false;
    if (name.find('\\') != std::string_view::npos || name.find("..") != std::string_view::npos) return false;
    if (name.front() == '/') return false;
    return one_or_two_segments(name);
}

std::optional<std::string> bridge_hello_template(const OJson& value) {
    OJson v = value;
    if (value.is_string()) {
        v = parse_ordered_json_or_discarded(value.get_ref<const std::string&>());
        if (v.is_discarded()) return std::nullopt;
    }
    if (!v.is_object()) return std::nullopt;
    std::string text;
    try {
        text = v.dump();
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (text.size() > k_hello_limit) return std::nullopt;
    return text;
}

std::optional<UnixSocketPath> bridge_unix_path_parse(std::string_view path, std::string_view platform) {
    if (path.size() < 5 || path.size() > 100 || path.find("..") != std::string_view::npos || !path.ends_with(".sock"))
        return std::nullopt;
    if (path.starts_with("runtime:")) {
        const auto rest = path.substr(8);
        if (!bridge_socket_name_ok(rest)) return std::nullopt;
        return UnixSocketPath{UnixSocketPath::Kind::Runtime, std::string(rest)};
    }
    const std::string_view root = platform == "macos" ? "/var/run/" : "/run/";
    if (!path.starts_with(root) || !bridge_socket_name_ok(path.substr(root.size()))) return std::nullopt;
    return UnixSocketPath{UnixSocketPath::Kind::Absolute, std::string(path)};
}

std::expected<BridgeDescriptor, std::string> program_bridge_descriptor_read(const OJson& bridge,
                                                                            std::string_view platform) {
    auto bad = [](std::string key) { return std::unexpected(std::move(key)); };
    if (!bridge.is_object()) return bad("compat.bridge");
    BridgeDescriptor d;
    const auto* source = member(bridge, "source");
    if (text_is(source, "background")) d.background = true;
    else if (!text_is(source, "service")) return bad("compat.bridge.source");
    if (!text_is(member(bridge, "protocol"), "jsonl-v1")) return bad("compat.bridge.protocol");
    const auto* transport = member(bridge, "transport");
    const bool unix_os = platform == "linux" || platform == "macos";
    if (text_is(transport, "unix") && unix_os) {
        const auto* path = member(bridge, "path");
        auto parsed = path && path->is_string() ? bridge_unix_path_parse(path->get_ref<const std::string&>(), platform)
                                                : std::nullopt;
        if (!parsed) return bad("compat.bridge.path");
        d.endpoint = *parsed;
    } else if (text_is(transport, "pipe") && platform == "windows") {
        const auto* pipe = member(bridge, "pipe");
        const std::string_view prefix = "\\\\.\\pipe\\";
        if (!pipe || !pipe->is_string()) return bad("compat.bridge.pipe");
        const auto& p = pipe->get_ref<const std::string&>();
        const auto name = std::string_view(p).substr(std::min(p.size(), prefix.size()));
        if (!std::string_view(p).starts_with(prefix) || name.empty() || name.size() > 100 ||
            name.find("..") != std::string_view::npos || !segment_ok(name) || name.find('/') != std::string_view::npos)
            return bad("compat.bridge.pipe");
        d.endpoint = PipeBridge{p};
    } else if (text_is(transport, "http") && d.background) {
        HttpBridge h;
        if (const auto* port = member(bridge, "port")) {
            const auto n = integer_of(port);
            if (!n || *n < 1024 || *n > 65535) return bad("compat.bridge.port");
            h.port = static_cast<std::uint16_t>(*n);
        }
        if (const auto* file = member(bridge, "portFile")) {
            if (!file->is_string() || !bridge_port_file_name_ok(file->get_ref<const std::string&>()))
                return bad("compat.bridge.portFile");
            h.portFile = file->get<std::string>();
        }
        if (h.port.has_value() == h.portFile.has_value()) return bad("compat.bridge.port");
        h.env_handshake = h.port.has_value();
        if (const auto* hs = member(bridge, "handshake"); hs && hs->is_string()) {
            if (text_is(hs, "env")) h.env_handshake = true;
            else if (text_is(hs, "file") && h.portFile) h.env_handshake = false;
            else return bad("compat.bridge.handshake");
        }
        d.endpoint = h;
    } else {
        return bad("compat.bridge.transport");
    }
    const auto* methods = member(bridge, "methods");
    if (!methods || !methods->is_array() || methods->empty() || methods->size() > 32) return bad("compat.bridge.methods");
    for (std::size_t i = 0; i < methods->size(); ++i) {
        const auto& m = (*methods)[i];
        auto key = [&](const char* field) { return fmt::format("compat.bridge.methods[{}].{}", i, field); };
        const auto* name = m.is_object() ? member(m, "name") : nullptr;
        if (!name || !name->is_string() || !method_name_ok(name->get_ref<const std::string&>()) ||
            d.method(name->get_ref<const std::string&>()))
            return bad(key("name"));
        BridgeMethod bm;
        bm.name = name->get<std::string>();
        const auto* ro = member(m, "readOnly");
        if (!ro || !ro->is_boolean()) return bad(key("readOnly"));
        bm.readOnly = ro->get<bool>();
        if (const auto* rate = member(m, "rateLimitPerMin")) {
            const auto n = integer_of(rate);
            if (!n || *n < 1 || *n > 600) return bad(key("rateLimitPerMin"));
            bm.rateLimitPerMin = static_cast<std::uint32_t>(*n);
        } else {
            bm.rateLimitPerMin = bm.readOnly ? 120 : 30;
        }
        if (const auto* remote = member(m, "remote")) {
            if (!remote->is_boolean()) return bad(key("remote"));
            bm.remote = remote->get<bool>();
        }
        d.methods.push_back(std::move(bm));
    }
    if (const auto* hello = member(bridge, "hello")) {
        d.hello = bridge_hello_template(*hello);
        if (!d.hello) return bad("compat.bridge.hello");
    }
    return d;
}

BridgeResult<BridgeDescriptor> installed_bridge_descriptor(const programs::installed::Installed& record) {
    if (programs::installed::program_platform_os(record.platform) != "linux")
        return bridge_fail("bridge_unavailable", "Kurulu paket bu sisteme ait değil");
    if (!record.bridge || record.bridge->is_null())
        return bridge_fail("bridge_unavailable", "Programın köprüsü yok (compat.bridge)");
    auto d = program_bridge_descriptor_read(*record.bridge, "linux");
    if (!d) return bridge_fail("bridge_unavailable", fmt::format("köprü bildirimi geçersiz: {}", d.error()));
    return std::move(*d);
}

bool rate_limit_window_hit(RateWindowTable& table, const std::string& key, std::uint32_t limit,
                           std::chrono::steady_clock::time_point now) {
    auto& q = table.windows[key];
    while (!q.empty()) {
        const auto age = now > q.front() ? std::chrono::duration_cast<std::chrono::seconds>(now - q.front())
                                         : std::chrono::seconds(0);
        if (age.count() < 60) break;
        q.pop_front();
    }
    if (q.size() >= limit) return false;
    q.push_back(now);
    return true;
}

BridgeResult<AdmittedCall> program_call_rate_limited(const BridgeDescriptor& descriptor, const std::string& key_prefix,
                                                     const std::string& method, const OJson& params, CallSide side,
                                                     Gesture gesture, RateWindowTable& table,
                                                     std::chrono::steady_clock::time_point now) {
    const auto* m = descriptor.method(method);
    if (!m) return bridge_fail("method_not_allowed", fmt::format("{}: programın imzalı köprü listesinde yok", method));
    if (!m->readOnly) {
        if (side == CallSide::Background)
            return bridge_fail("gesture_required", "Yazma yöntemleri arka plandan çağrılamaz");
        if (gesture == Gesture::None)
            return bridge_fail("gesture_required", "Yazma yöntemi yalnız kullanıcı tıklaması / tuşundan sonra çağrılır");
    }
    const auto id = bridge_next_request_id();
    auto line = bridge_request_msg(id, method, params);
    if (!line) return std::unexpected(line.error());
    std::string key = key_prefix;
    key.push_back('\0');
    key += method;
    if (!rate_limit_window_hit(table, key, m->rateLimitPerMin, now))
        return bridge_fail("rate_limited", fmt::format("{}: dakikada en çok {}", method, m->rateLimitPerMin));
    return AdmittedCall{std::move(*line), id, m->readOnly};
}

}  // namespace velorn::app::programs::bridge
