// The voice datagrams byte by byte: what the client builds, and what it reads from a service that may
// send anything.

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <string>
#include <vector>

#include "app/src/voice/wire.hpp"

namespace velorn::app::voice {
namespace voice_wire_test {

VoiceBytes bytes(std::string_view s) { return {s.begin(), s.end()}; }
std::string text(const VoiceBytes& b, std::size_t at, std::size_t len) {
    return {reinterpret_cast<const char*>(b.data()) + at, len};
}

VoiceBytes room_state(std::string_view room, std::uint16_t users, std::uint16_t max, std::size_t size = 71) {
    VoiceBytes d(size, 0);
    d[0] = 10;
    std::copy_n(room.begin(), std::min<std::size_t>(room.size(), 64), d.begin() + 1);
    d[66] = users >> 8, d[67] = users & 0xFF, d[68] = max >> 8, d[69] = max & 0xFF;
    return d;
}

VoiceBytes member_audio(std::string_view user, std::size_t samples) {
    VoiceBytes d{5, 0x12, 0x34, static_cast<std::uint8_t>(user.size())};
    d.insert(d.end(), user.begin(), user.end());
    for (std::size_t i = 0; i < samples; ++i) d.push_back(static_cast<std::uint8_t>(i));
    return d;
}

TEST(VoiceWire, FixedFieldsAreCutOrPaddedAsBytes) {
    EXPECT_EQ(voice_fixed_field("abc", 5), (VoiceBytes{'a', 'b', 'c', 0, 0}));
    EXPECT_EQ(voice_fixed_field("abcdef", 4), bytes("abcd"));
    EXPECT_EQ(voice_fixed_field("", 3), VoiceBytes(3, 0));
    // "ğ" is two bytes: a width of 2 keeps "a" and the first byte of "ğ", cut as it is
    EXPECT_EQ(voice_fixed_field("aği", 2), (VoiceBytes{'a', 0xC4}));
    // a NUL inside the text travels as it is
    EXPECT_EQ(voice_fixed_field(std::string_view("a\0b", 3), 4), (VoiceBytes{'a', 0, 'b', 0}));
}

TEST(VoiceWire, AuthCarriesKeySecretAndNames) {
    const auto short_key = voice_auth_message("0123456789", "s3cret", "u1", "Ada");
    ASSERT_EQ(short_key.size(), 97u + 2 + 1 + 3 + 1);
    EXPECT_EQ(short_key[0], 1);
    EXPECT_EQ(text(short_key, 1, 10), "0123456789");
    EXPECT_EQ(VoiceBytes(short_key.begin() + 11, short_key.begin() + 33), VoiceBytes(22, 0));
    EXPECT_EQ(text(short_key, 33, 6), "s3cret");
    EXPECT_EQ(VoiceBytes(short_key.begin() + 39, short_key.begin() + 97), VoiceBytes(58, 0));
    EXPECT_EQ(text(short_key, 97, 7), std::string("u1\0Ada\0", 7));

    const std::string long_key(40, 'k'), long_secret(70, 's');
    const auto cut = voice_auth_message(long_key, long_secret, "", "");
    ASSERT_EQ(cut.size(), 99u);
    EXPECT_EQ(text(cut, 1, 32), std::string(32, 'k'));
    EXPECT_EQ(text(cut, 33, 64), std::string(64, 's'));
    EXPECT_EQ(cut[97], 0);
    EXPECT_EQ(cut[98], 0);
}

TEST(VoiceWire, JoinLayout) {
    struct Case {
        std::optional<std::uint16_t> max;
        std::uint8_t hi, lo;
    };
    for (const auto& c : {Case{std::nullopt, 0x00, 0x10}, Case{300, 0x01, 0x2C}, Case{65535, 0xFF, 0xFF}}) {
        const auto j = voice_join_message("lobby", c.max, std::nullopt);
        ASSERT_EQ(j.size(), 102u);
        EXPECT_EQ(j[0], 3);
        EXPECT_EQ(text(j, 1, 5), "lobby");
        EXPECT_EQ(VoiceBytes(j.begin() + 6, j.begin() + 66), VoiceBytes(60, 0));
        EXPECT_EQ(j[66], c.hi);
        EXPECT_EQ(j[67], c.lo);
        EXPECT_EQ(j[68], 0x02);
        EXPECT_EQ(j[69], 0xFF);
        EXPECT_EQ(VoiceBytes(j.begin() + 70, j.end()), VoiceBytes(32, 0));
    }
    const auto cut = voice_join_message(std::string(70, 'r'), 16, "pw");
    ASSERT_EQ(cut.size(), 102u);
    EXPECT_EQ(text(cut, 1, 64), std::string(64, 'r'));
    EXPECT_EQ(cut[65], 0);
    EXPECT_EQ(text(cut, 70, 2), "pw");
    EXPECT_EQ(VoiceBytes(cut.begin() + 72, cut.end()), VoiceBytes(30, 0));
}

TEST(VoiceWire, LeaveAudioMuteAndPing) {
    EXPECT_EQ(voice_leave_message(), VoiceBytes{4});

    std::array<std::uint8_t, k_voice_frame_samples> ulaw{};
    for (std::size_t i = 0; i < ulaw.size(); ++i) ulaw[i] = static_cast<std::uint8_t>(i * 7);
    const auto a = voice_audio_message(0xABCD, ulaw);
    ASSERT_EQ(a.size(), k_voice_audio_packet);
    EXPECT_EQ(a[0], 5);
    EXPECT_EQ(a[1], 0xAB);
    EXPECT_EQ(a[2], 0xCD);
    EXPECT_EQ(VoiceBytes(a.begin() + 3, a.end()), VoiceBytes(ulaw.begin(), ulaw.end()));

    EXPECT_EQ(voice_mute_player_message("bob", true), (VoiceBytes{8, 3, 'b', 'o', 'b', 1}));
    EXPECT_EQ(voice_mute_player_message("", false), (VoiceBytes{8, 0, 0}));
    const auto long_mute = voice_mute_player_message(std::string(300, 'x'), false);
    ASSERT_EQ(long_mute.size(), 3u + 255);
    EXPECT_EQ(long_mute[1], 255);
    EXPECT_EQ(long_mute.back(), 0);

    const std::int64_t now = 1'766'000'000'123;
    const auto p = voice_ping_message(now);
    ASSERT_EQ(p.size(), 9u);
    EXPECT_EQ(p[0], 11);
    std::uint64_t bits = 0;
    for (std::size_t i = 1; i < 9; ++i) bits = (bits << 8) | p[i];
    EXPECT_EQ(std::bit_cast<double>(bits), static_cast<double>(now));
    EXPECT_EQ(voice_ping_message(-5), (VoiceBytes{11, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(VoiceWire, AuthRepliesAndTheirTexts) {
    struct Case {
        VoiceBytes d;
        std::optional<std::string> refusal;
    };
    VoiceBytes accepted(34, 'S');
    accepted[0] = 2, accepted[1] = 0, accepted[10] = 0;
    VoiceBytes short_accept(33, 'S');
    short_accept[0] = 2, short_accept[1] = 0;
    const std::vector<Case> cases{
        {accepted, std::nullopt},
        {short_accept, "Kimlik doğrulama hatası"},
        {{2, 1}, "Geçersiz API anahtarı"},
        {{2, 2}, "Geçersiz API secret"},
        {{2, 3}, "Voice lisansı süresi dolmuş"},
        {{2, 4}, "Voice hizmeti pasif"},
        {{2, 5}, "Maksimum bağlantı sayısına ulaşıldı"},
        {{2, 7}, "Kimlik doğrulama hatası"},
        {{2, 255}, "Kimlik doğrulama hatası"},
    };
    for (const auto& c : cases) {
        const auto m = voice_read_message(c.d);
        const auto* reply = std::get_if<VoiceAuthReply>(&m);
        ASSERT_NE(reply, nullptr) << c.d.size();
        EXPECT_EQ(voice_auth_refusal(*reply), c.refusal) << int(c.d[1]);
    }
    // the session keeps its zero bytes and nothing past offset 33 is read
    auto longer = accepted;
    longer.insert(longer.end(), {'x', 'y'});
    const auto reply = std::get<VoiceAuthReply>(voice_read_message(longer));
    std::string want(32, 'S');
    want[8] = '\0';
    EXPECT_EQ(reply.session, want);
}

TEST(VoiceWire, ServiceMessagesAreRead) {
    const auto exact = std::get<VoiceRoomState>(voice_read_message(room_state("hello", 3, 300)));
    EXPECT_EQ(exact.room_id, "hello");
    EXPECT_EQ(exact.user_count, 3);
    EXPECT_EQ(exact.max_users, 300);
    // only trailing zeros go; one inside stays
    const auto inner = std::get<VoiceRoomState>(voice_read_message(room_state(std::string_view("a\0b", 3), 1, 2, 90)));
    EXPECT_EQ(inner.room_id, std::string("a\0b", 3));

    const auto heard = std::get<VoiceMemberAudio>(voice_read_message(member_audio("alice", 3)));
    EXPECT_EQ(heard.user_id, "alice");
    EXPECT_EQ(heard.ulaw, (std::vector<std::uint8_t>{0, 1, 2}));
    const auto nameless = std::get<VoiceMemberAudio>(voice_read_message(member_audio("", 2)));
    EXPECT_EQ(nameless.user_id, "");
    EXPECT_EQ(nameless.ulaw.size(), 2u);
    const auto empty = std::get<VoiceMemberAudio>(voice_read_message(member_audio("0123456789", 0)));
    EXPECT_EQ(empty.user_id, "0123456789");
    EXPECT_TRUE(empty.ulaw.empty());

    VoiceBytes pong{12};
    const auto sent = voice_ping_message(1'700'000'000'000);
    pong.insert(pong.end(), sent.begin() + 1, sent.end());
    pong.push_back(0xEE);  // not read
    EXPECT_EQ(std::get<VoicePong>(voice_read_message(pong)).sent_ms, 1'700'000'000'000.0);

    EXPECT_EQ(std::get<VoiceErrorMessage>(voice_read_message(VoiceBytes{255})).text, "");
    EXPECT_EQ(std::get<VoiceErrorMessage>(voice_read_message(VoiceBytes{255, 'o', 'd', 'a'})).text, "oda");
}

TEST(VoiceWire, TextFromTheServiceIsReadLeniently) {
    // a name cut inside a character, stray continuation bytes and a NUL
    const auto cut = std::get<VoiceMemberAudio>(voice_read_message(member_audio("ab\xC4", 1)));
    EXPECT_EQ(cut.user_id, "ab\xEF\xBF\xBD");
    const auto stray = std::get<VoiceErrorMessage>(voice_read_message(VoiceBytes{255, 0x80, 'x', 0xFF, 0, 'y'}));
    EXPECT_EQ(stray.text, std::string("\xEF\xBF\xBDx\xEF\xBF\xBD\0y", 9));
    const auto room = std::get<VoiceRoomState>(voice_read_message(room_state("r\xFF", 1, 1)));
    EXPECT_EQ(room.room_id, "r\xEF\xBF\xBD");
}

TEST(VoiceWire, HostileDatagramsAreIgnored) {
    struct Case {
        const char* what;
        VoiceBytes d;
    };
    auto long_name = member_audio("0123456789", 0);
    long_name.pop_back();  // L = 10 in 13 bytes
    const std::vector<Case> cases{
        {"empty datagram", {}},
        {"auth reply without status", {2}},
        {"audio shorter than its header", {5, 0, 0}},
        {"user id length past the end", long_name},
        {"length byte 255 in a short datagram", {5, 0, 0, 255, 'a'}},
        {"room state of 70 bytes", room_state("x", 1, 1, 70)},
        {"room state of one byte", {10}},
        {"pong of 8 bytes", {12, 1, 2, 3, 4, 5, 6, 7}},
        {"unknown type 0", {0, 1, 2}},
        {"unknown type 6", {6, 1, 2}},
        {"client-only type Auth", VoiceBytes(120, 1)},
        {"client-only type Join", VoiceBytes(102, 3)},
        {"client-only type Ping", VoiceBytes(9, 11)},
        {"unknown type 254", {254}},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(std::holds_alternative<std::monostate>(voice_read_message(c.d))) << c.what;
    }
}

// An error's text is shown to the user: whatever the datagram's length, at most 200 characters of
// it, never a character cut in two, and "…" when there was more.
TEST(VoiceWire, AnErrorTextIsBounded) {
    auto error_of = [](std::size_t count, std::string_view unit) {
        VoiceBytes d{255};
        for (std::size_t i = 0; i < count; ++i) d.insert(d.end(), unit.begin(), unit.end());
        return std::get<VoiceErrorMessage>(voice_read_message(d)).text;
    };
    auto repeated = [](std::size_t count, std::string_view unit) {
        std::string out;
        for (std::size_t i = 0; i < count; ++i) out += unit;
        return out;
    };
    const std::string replacement = "\xEF\xBF\xBD";
    struct Case {
        const char* what;
        std::size_t count;
        std::string unit;
        std::string text;
    };
    const std::vector<Case> cases{
        {"200 letters", 200, "e", repeated(200, "e")},
        {"201 letters", 201, "e", repeated(200, "e") + "…"},
        {"4,000 letters", 4000, "e", repeated(200, "e") + "…"},
        {"200 two-byte characters", 200, "ş", repeated(200, "ş")},
        {"201 two-byte characters", 201, "ş", repeated(200, "ş") + "…"},
        // every ill-formed byte its own replacement character
        {"3,000 ill-formed bytes", 3000, "\xFF", repeated(200, replacement) + "…"},
    };
    for (const auto& c : cases) {
        const std::string got = error_of(c.count, c.unit);
        EXPECT_TRUE(got == c.text) << c.what << ": " << got.size() << " bytes, not " << c.text.size();
    }
}

TEST(VoiceWire, RoundTripNeverNegative) {
    EXPECT_EQ(voice_round_trip_ms(1000, 960.0), 40.0);
    EXPECT_EQ(voice_round_trip_ms(1000, 1000.0), 0.0);
    EXPECT_EQ(voice_round_trip_ms(1000, 5000.0), 0.0);
    EXPECT_EQ(voice_round_trip_ms(1000, std::nan("")), 0.0);
}

}  // namespace voice_wire_test
}  // namespace velorn::app::voice
