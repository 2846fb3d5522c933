#include "core/src/share/http_channel.hpp"
#include "core/src/base/json_strict.hpp"

#include <nlohmann/json.hpp>

namespace velorn::core::share {
namespace {

using Json = nlohmann::ordered_json;

struct TypeName {
    ControlType type;
    std::string_view name;
};
constexpr TypeName k_type_names[] = {
    {ControlType::Req, "req"}, {ControlType::End, "end"},          {ControlType::Cancel, "cancel"},
    {ControlType::Ws, "ws"},   {ControlType::WsClose, "ws-close"}, {ControlType::Res, "res"},
    {ControlType::Err, "err"}, {ControlType::WsOk, "ws-ok"},
};

std::string_view type_name(ControlType type) {
    for (const auto& t : k_type_names)
        if (t.type == type) return t.name;
    return "end";
}

std::optional<std::uint64_t> non_negative(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end()) return std::nullopt;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(it->get<std::int64_t>());
    return std::nullopt;
}

std::optional<std::string> text_of(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

HeaderList headers_of(const Json& object) {
    HeaderList out;
    auto it = object.find("h");
    if (it == object.end() || !it->is_array()) return out;
    for (const Json& pair : *it) {
        if (!pair.is_array() || pair.size() < 2 || !pair[0].is_string() || !pair[1].is_string()) continue;
        out.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
    }
    return out;
}

Json headers_json(const HeaderList& headers) {
    Json out = Json::array();
    for (const auto& [name, value] : headers) out.push_back(Json::array({name, value}));
    return out;
}

Json head(ControlType type, std::uint32_t id) {
    Json out = Json::object();
    out["t"] = type_name(type);
    out["id"] = id;
    return out;
}

std::string compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace

std::optional<FrameView> read_frame(std::span<const std::uint8_t> message) {
    if (message.size() < k_frame_header_bytes) return std::nullopt;
    if (message[0] > static_cast<std::uint8_t>(FrameKind::WsText)) return std::nullopt;
    FrameView frame;
    frame.kind = static_cast<FrameKind>(message[0]);
    frame.id = (std::uint32_t{message[1]} << 24) | (std::uint32_t{message[2]} << 16) |
               (std::uint32_t{message[3]} << 8) | std::uint32_t{message[4]};
    frame.payload = message.subspan(k_frame_header_bytes);
    return frame;
}

namespace {

// Where the piece of `payload` from `at` ends: after at most k_frame_payload_max bytes and, for a
// text, between two characters, since the receiver decodes each piece on its own (a character cut
// in two would reach it as two replacement characters). A text that is no UTF-8 there is cut anyway.
std::size_t piece_end(FrameKind kind, std::span<const std::uint8_t> payload, std::size_t at) {
    const std::size_t end = at + std::min(k_frame_payload_max, payload.size() - at);
    if (kind != FrameKind::WsText || end == payload.size()) return end;
    const auto continuation = [&](std::size_t i) { return (payload[i] & 0xc0) == 0x80; };
    std::size_t start = end;  // the first byte of the character the cut would fall into
    while (start > at && end - start < 3 && continuation(start)) --start;
    return start > at && !continuation(start) ? start : end;
}

}  // namespace

std::vector<std::vector<std::uint8_t>> frame_pieces(FrameKind kind, std::uint32_t id,
                                                    std::span<const std::uint8_t> payload) {
    std::vector<std::vector<std::uint8_t>> out;
    for (std::size_t at = 0, end = 0; at < payload.size(); at = end) {
        end = piece_end(kind, payload, at);
        const auto piece = payload.subspan(at, end - at);
        std::vector<std::uint8_t> frame;
        frame.reserve(k_frame_header_bytes + piece.size());
        frame.push_back(static_cast<std::uint8_t>(kind));
        for (int shift = 24; shift >= 0; shift -= 8) frame.push_back(static_cast<std::uint8_t>(id >> shift));
        frame.insert(frame.end(), piece.begin(), piece.end());
        out.push_back(std::move(frame));
    }
    return out;
}

std::optional<Control> read_control(std::string_view text) {
    Json object = parse_ordered_json_or_discarded(text);
    if (object.is_discarded() || !object.is_object()) return std::nullopt;
    auto t = text_of(object, "t");
    if (!t) return std::nullopt;
    Control out;
    bool known = false;
    for (const auto& entry : k_type_names) {
        if (entry.name == *t) {
            out.type = entry.type;
            known = true;
        }
    }
    if (!known) return std::nullopt;
    out.id = static_cast<std::uint32_t>(non_negative(object, "id").value_or(0));
    out.method = text_of(object, "m").value_or("GET");
    out.path = text_of(object, "p").value_or("/");
    if (!out.path.starts_with('/')) out.path.insert(out.path.begin(), '/');
    out.headers = headers_of(object);
    if (auto s = non_negative(object, "s"); s && *s <= 0xffff) out.status = static_cast<std::uint16_t>(*s);
    if (auto code = non_negative(object, "code"); code && *code <= 0xffff)
        out.close_code = static_cast<std::uint16_t>(*code);
    out.message = text_of(object, "msg").value_or("hata");
    return out;
}

std::string control_req(std::uint32_t id, std::string_view method, std::string_view path,
                        const HeaderList& headers) {
    Json out = head(ControlType::Req, id);
    out["m"] = method;
    out["p"] = path;
    out["h"] = headers_json(headers);
    return compact(out);
}

std::string control_ws(std::uint32_t id, std::string_view path, const HeaderList& headers) {
    Json out = head(ControlType::Ws, id);
    out["p"] = path;
    out["h"] = headers_json(headers);
    return compact(out);
}

std::string control_res(std::uint32_t id, std::uint16_t status, const HeaderList& headers) {
    Json out = head(ControlType::Res, id);
    out["s"] = status;
    out["h"] = headers_json(headers);
    return compact(out);
}

std::string control_err(std::uint32_t id, std::string_view message) {
    Json out = head(ControlType::Err, id);
    out["msg"] = message;
    return compact(out);
}

std::string control_ws_close(std::uint32_t id, std::uint16_t code) {
    Json out = head(ControlType::WsClose, id);
    out["code"] = code;
    return compact(out);
}

std::string control_plain(ControlType type, std::uint32_t id) { return compact(head(type, id)); }

}  // namespace velorn::core::share
