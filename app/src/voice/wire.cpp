#include "app/src/voice/wire.hpp"

#include <algorithm>
#include <bit>

#include "app/src/transfer/archive/utf8_text.hpp"

namespace velorn::app::voice {

namespace {

void wire_append(VoiceBytes& out, std::string_view bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

void wire_append_fixed(VoiceBytes& out, std::string_view text, std::size_t width) {
    const auto field = voice_fixed_field(text, width);
    out.insert(out.end(), field.begin(), field.end());
}

void wire_append_u16(VoiceBytes& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v & 0xFF));
}

std::uint16_t wire_u16_at(std::span<const std::uint8_t> d, std::size_t at) {
    return static_cast<std::uint16_t>((d[at] << 8) | d[at + 1]);
}

std::string wire_text(std::span<const std::uint8_t> d) {
    return transfer::archive::utf8_lossy({reinterpret_cast<const char*>(d.data()), d.size()});
}

// `text` (well-formed UTF-8) cut after `chars` characters, never inside one, with "…" when it was.
std::string wire_text_cut(std::string text, std::size_t chars) {
    std::size_t seen = 0;
    for (std::size_t at = 0; at < text.size(); ++at) {
        if ((static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) continue;  // inside a character
        if (seen++ == chars) {
            text.resize(at);
            return text + "…";
        }
    }
    return text;
}

}  // namespace

VoiceBytes voice_fixed_field(std::string_view text, std::size_t width) {
    VoiceBytes out(width, 0);
    std::copy_n(text.begin(), std::min(text.size(), width), out.begin());
    return out;
}

VoiceBytes voice_auth_message(std::string_view api_key, std::string_view api_secret, std::string_view user_id,
                              std::string_view display_name) {
    VoiceBytes out{static_cast<std::uint8_t>(VoiceMessageType::Auth)};
    out.reserve(99 + user_id.size() + display_name.size());
    wire_append_fixed(out, api_key, 32);
    wire_append_fixed(out, api_secret, 64);
    wire_append(out, user_id);
    out.push_back(0);
    wire_append(out, display_name);
    out.push_back(0);
    return out;
}

VoiceBytes voice_join_message(std::string_view room_id, std::optional<std::uint16_t> max_users,
                              std::optional<std::string_view> password) {
    VoiceBytes out{static_cast<std::uint8_t>(VoiceMessageType::Join)};
    out.reserve(102);
    wire_append_fixed(out, room_id, 64);
    out.push_back(0x00);
    wire_append_u16(out, max_users.value_or(k_voice_default_max_users));
    out.push_back(0x02);
    out.push_back(0xFF);
    wire_append_fixed(out, password.value_or(std::string_view{}), 32);
    return out;
}

VoiceBytes voice_leave_message() { return {static_cast<std::uint8_t>(VoiceMessageType::Leave)}; }

VoiceBytes voice_audio_message(std::uint16_t seq, std::span<const std::uint8_t, k_voice_frame_samples> ulaw) {
    VoiceBytes out;
    out.reserve(k_voice_audio_packet);
    out.push_back(static_cast<std::uint8_t>(VoiceMessageType::Audio));
    wire_append_u16(out, seq);
    out.insert(out.end(), ulaw.begin(), ulaw.end());
    return out;
}

VoiceBytes voice_mute_player_message(std::string_view user_id, bool mute) {
    const auto n = std::min<std::size_t>(user_id.size(), 255);
    VoiceBytes out{static_cast<std::uint8_t>(VoiceMessageType::MutePlayer), static_cast<std::uint8_t>(n)};
    wire_append(out, user_id.substr(0, n));
    out.push_back(mute ? 1 : 0);
    return out;
}

VoiceBytes voice_ping_message(std::int64_t now_ms) {
    VoiceBytes out{static_cast<std::uint8_t>(VoiceMessageType::Ping)};
    const std::uint64_t bits = now_ms < 0 ? 0 : std::bit_cast<std::uint64_t>(static_cast<double>(now_ms));
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(bits >> shift));
    return out;
}

VoiceServiceMessage voice_read_message(std::span<const std::uint8_t> d) {
    if (d.empty()) return std::monostate{};
    switch (static_cast<VoiceMessageType>(d[0])) {
    case VoiceMessageType::AuthReply: {
        if (d.size() < 2) return std::monostate{};
        VoiceAuthReply reply{d[1], std::nullopt};
        if (reply.status == 0 && d.size() >= 34) reply.session = wire_text(d.subspan(2, 32));
        return reply;
    }
    case VoiceMessageType::Audio: {
        if (d.size() < 4 || d.size() < 4u + d[3]) return std::monostate{};
        const std::size_t len = d[3];
        return VoiceMemberAudio{wire_text(d.subspan(4, len)), {d.begin() + 4 + len, d.end()}};
    }
    case VoiceMessageType::RoomState: {
        if (d.size() < 71) return std::monostate{};
        auto room = wire_text(d.subspan(1, 64));
        while (!room.empty() && room.back() == '\0') room.pop_back();
        return VoiceRoomState{std::move(room), wire_u16_at(d, 66), wire_u16_at(d, 68)};
    }
    case VoiceMessageType::Pong: {
        if (d.size() < 9) return std::monostate{};
        std::uint64_t bits = 0;
        for (std::size_t i = 1; i <= 8; ++i) bits = (bits << 8) | d[i];
        return VoicePong{std::bit_cast<double>(bits)};
    }
    case VoiceMessageType::Error:
        return VoiceErrorMessage{wire_text_cut(wire_text(d.subspan(1)), k_voice_error_chars)};
    default:
        return std::monostate{};
    }
}

std::optional<std::string> voice_auth_refusal(const VoiceAuthReply& reply) {
    switch (reply.status) {
    case 0:
        if (reply.session) return std::nullopt;
        return "Kimlik doğrulama hatası";
    case 1: return "Geçersiz API anahtarı";
    case 2: return "Geçersiz API secret";
    case 3: return "Voice lisansı süresi dolmuş";
    case 4: return "Voice hizmeti pasif";
    case 5: return "Maksimum bağlantı sayısına ulaşıldı";
    default: return "Kimlik doğrulama hatası";
    }
}

double voice_round_trip_ms(std::int64_t now_ms, double echoed_ms) {
    const double rtt = static_cast<double>(now_ms) - echoed_ms;
    return rtt > 0 ? rtt : 0.0;
}

}  // namespace velorn::app::voice
