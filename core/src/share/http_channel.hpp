#pragma once
// The messages of a share's "http" data channel. Text messages are control messages, one JSON object
// each ("t" names it, "id" the request or WebSocket); binary messages are frames: kind (1 byte), id
// (4 bytes, big-endian), payload. Readers apply the defaults both ends rely on and ignore what is
// malformed; writers cut payloads into frames of at most k_frame_payload_max bytes.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velorn::core::share {

// Request headers or response headers in order; a name may repeat.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::size_t k_frame_header_bytes = 5;
inline constexpr std::size_t k_frame_payload_max = 16'384;

enum class FrameKind : std::uint8_t { Body = 0, WsBinary = 1, WsText = 2 };

struct FrameView {
    FrameKind kind = FrameKind::Body;
    std::uint32_t id = 0;
    std::span<const std::uint8_t> payload;  // points into the message
};

// The frame of a binary message; nullopt for one of 4 bytes or less or of another kind.
std::optional<FrameView> read_frame(std::span<const std::uint8_t> message);

// The frames that carry `payload`: pieces of at most k_frame_payload_max bytes, in order, a text's
// (WsText) each ending between two characters; none for an empty payload.
std::vector<std::vector<std::uint8_t>> frame_pieces(FrameKind kind, std::uint32_t id,
                                                    std::span<const std::uint8_t> payload);

enum class ControlType { Req, End, Cancel, Ws, WsClose, Res, Err, WsOk };

// A control message with the reader's defaults applied to what it lacks.
struct Control {
    ControlType type = ControlType::End;
    std::uint32_t id = 0;             // the low 32 bits; 0 when missing or not a non-negative integer
    std::string method;               // "m", "GET" when missing
    std::string path;                 // "p", "/" when missing, with "/" put in front when it lacks one
    HeaderList headers;               // "h", malformed entries skipped
    std::uint16_t status = 101;       // "s"
    std::uint16_t close_code = 1000;  // "code"
    std::string message = "hata";     // "msg"
};

// nullopt for a text that is not a JSON object, or whose "t" is missing, no text or names no message.
std::optional<Control> read_control(std::string_view text);

// Writers, keys in the order "t", "id", then the message's own; compact.
std::string control_req(std::uint32_t id, std::string_view method, std::string_view path,
                        const HeaderList& headers);
std::string control_ws(std::uint32_t id, std::string_view path, const HeaderList& headers);
std::string control_res(std::uint32_t id, std::uint16_t status, const HeaderList& headers);
std::string control_err(std::uint32_t id, std::string_view message);
std::string control_ws_close(std::uint32_t id, std::uint16_t code = 1000);
// "end", "cancel" and "ws-ok": only "t" and "id".
std::string control_plain(ControlType type, std::uint32_t id);

}  // namespace velorn::core::share
