#pragma once
// The voice service's datagrams: one message per datagram, byte 0 its type, big-endian integers,
// fixed-width text fields cut or zero-padded, no framing and no encryption. Builders for what the
// client sends and one reader for what the service sends.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velorn::app::voice {

enum class VoiceMessageType : std::uint8_t {
    Auth = 1,
    AuthReply = 2,
    Join = 3,
    Leave = 4,
    Audio = 5,
    MutePlayer = 8,
    RoomState = 10,
    Ping = 11,
    Pong = 12,
    Error = 255,
};

using VoiceBytes = std::vector<std::uint8_t>;

inline constexpr std::size_t k_voice_frame_samples = 960;   // 20 ms at 48 kHz
inline constexpr std::size_t k_voice_audio_packet = 963;    // type, sequence, samples
inline constexpr std::uint16_t k_voice_default_max_users = 16;

// Exactly `width` bytes: the text's bytes cut to `width` (even inside a character), then zeros.
VoiceBytes voice_fixed_field(std::string_view text, std::size_t width);

// The Auth datagram carries the secret in the clear: never log it.
VoiceBytes voice_auth_message(std::string_view api_key, std::string_view api_secret, std::string_view user_id,
                              std::string_view display_name);
VoiceBytes voice_join_message(std::string_view room_id, std::optional<std::uint16_t> max_users,
                              std::optional<std::string_view> password);
VoiceBytes voice_leave_message();
VoiceBytes voice_audio_message(std::uint16_t seq, std::span<const std::uint8_t, k_voice_frame_samples> ulaw);
// At most the first 255 bytes of `user_id`.
VoiceBytes voice_mute_player_message(std::string_view user_id, bool mute);
// `now_ms`: Unix milliseconds; a clock before 1970 sends eight zero bytes.
VoiceBytes voice_ping_message(std::int64_t now_ms);

struct VoiceAuthReply {
    std::uint8_t status = 0;
    std::optional<std::string> session;  // the 32 session bytes, present when status 0 and long enough
};
struct VoiceMemberAudio {
    std::string user_id;
    std::vector<std::uint8_t> ulaw;  // may be empty
};
struct VoiceRoomState {
    std::string room_id;
    std::uint16_t user_count = 0;
    std::uint16_t max_users = 0;
};
struct VoicePong {
    double sent_ms = 0;
};
struct VoiceErrorMessage {
    std::string text;  // at most k_voice_error_chars characters, and "…" when the service sent more
};

// A service's error text reaches the user as it came: one datagram can carry thousands of characters
// (every ill-formed byte its own U+FFFD), so only its first ones are kept.
inline constexpr std::size_t k_voice_error_chars = 200;

using VoiceServiceMessage =
    std::variant<std::monostate, VoiceAuthReply, VoiceMemberAudio, VoiceRoomState, VoicePong, VoiceErrorMessage>;

// One received datagram; monostate for an empty datagram, an unknown type or one shorter than its
// fields. Texts are read leniently (ill-formed UTF-8 becomes U+FFFD).
VoiceServiceMessage voice_read_message(std::span<const std::uint8_t> datagram);

// None when the reply opens the session, else the text the user is shown.
std::optional<std::string> voice_auth_refusal(const VoiceAuthReply& reply);

inline constexpr std::string_view k_voice_unreachable = "Ses sunucusuna ulaşılamadı (UDP portu kapalı olabilir)";

// Round trip of a pong in milliseconds: now − echoed, 0 when negative.
double voice_round_trip_ms(std::int64_t now_ms, double echoed_ms);

}  // namespace velorn::app::voice
