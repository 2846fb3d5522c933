// A hostile or broken voice service: malformed datagrams, bad text, another sender, oversized
// datagrams, and the service going away and coming back. The client ignores what it cannot read,
// reports what it can, and keeps receiving.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>

#include "app/src/voice/event_gate.hpp"
#include "app/src/voice/service.hpp"
#include "app/src/voice/ulaw.hpp"
#include "tests/support/voice_rig.hpp"

namespace voice_hostile_test {

using namespace voice_rig;

// Events that a case may cause (level, round trips and members going quiet come on their own).
std::vector<VoiceEvent> hostile_caused(const VoiceEvents& events, std::size_t from) {
    std::vector<VoiceEvent> out;
    const auto all = events.all();
    for (std::size_t i = from; i < all.size(); ++i) {
        const auto& e = all[i];
        if (e.name == "voice:level" || e.name == "voice:rtt") continue;
        if (e.name == "voice:speaking" && e.payload["speaking"] == false) continue;
        out.push_back(e);
    }
    return out;
}

std::string hostile_room_state(const std::string& id_bytes, std::size_t size = 71) {
    std::string d(1, '\x0a');
    d += id_bytes.substr(0, 64);
    d.resize(65, '\0');
    d += std::string("\0\0\x02\0\x08", 5);
    d.resize(size, '\0');
    return hex(d);
}

TEST_F(VoiceClientTest, MalformedDatagramsAreIgnoredAndTextIsReadLeniently) {
    ASSERT_TRUE(connect());
    ASSERT_TRUE(join("lobby"));
    struct Case {
        const char* name;
        std::string hex;
        bool from_other;
        std::optional<std::string> event;  // the one event it causes
        nlohmann::json payload;
    };
    const std::string cut_e_acute = std::string(63, 'a') + "\xc3\xa9";
    const std::vector<Case> cases = {
        {"empty datagram", "", false, {}, {}},
        {"audio type byte alone", "05", false, {}, {}},
        {"audio id running past the end", hex(std::string("\x05\0\0\x0a", 4) + "abcdefghi"), false, {}, {}},
        {"audio id filling the datagram, no samples", hex(std::string("\x05\0\0\x0a", 4) + "abcdefghij"), false,
         "voice:speaking", {{"user_id", "abcdefghij"}, {"speaking", true}}},
        {"audio of the empty user id", hex(std::string("\x05\0\0\0\xff\xff", 6)), false, "voice:speaking",
         {{"user_id", ""}, {"speaking", true}}},
        {"audio id of invalid UTF-8 with a NUL", hex(std::string("\x05\0\0\x03\xff\0z\xff", 8)), false,
         "voice:speaking", {{"user_id", std::string("\xef\xbf\xbd") + std::string(1, '\0') + "z"}, {"speaking", true}}},
        {"unknown type 6", "06000000", false, {}, {}},
        {"unknown type 0", "00", false, {}, {}},
        {"an auth reply after the session opened", hex(std::string("\x02\x00", 2) + std::string(32, 'x')), false, {}, {}},
        {"room state one byte short", hostile_room_state("short", 70), false, {}, {}},
        {"room state with invalid UTF-8", hostile_room_state("ab\xff"), false, "voice:state",
         {{"connected", true}, {"in_room", true}, {"room_id", "ab\xef\xbf\xbd"}, {"user_count", 2}, {"max_users", 8}}},
        {"room id cut inside a character", hostile_room_state(cut_e_acute), false, "voice:state",
         {{"connected", true}, {"in_room", true}, {"room_id", std::string(63, 'a') + "\xef\xbf\xbd"},
          {"user_count", 2}, {"max_users", 8}}},
        {"pong one byte short", "0c00000000000000", false, {}, {}},
        {"error with a NUL inside", hex(std::string("\xff" "a\0b", 4)), false, "voice:error",
         {{"message", std::string("a\0b", 3)}}},
        {"error of invalid UTF-8", "ffc3", false, "voice:error", {{"message", "\xef\xbf\xbd"}}},
        {"error with the type byte alone", "ff", false, "voice:error", {{"message", ""}}},
        // The page is shown at most 200 characters of one error, however long the datagram.
        {"oversized datagram, its text bounded", hex("\xff" + std::string(5000, 'x')), false, "voice:error",
         {{"message", std::string(200, 'x') + "…"}}},
        {"a datagram from another address", hex(std::string("\xff") + "intruder"), true, {}, {}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto from = events.size();
        voice.send({{"toUser", "alice"}, {"hex", c.hex}, {"fromOther", c.from_other}});
        // Its event first: a sentinel of the same kind sent at once would take its place.
        if (c.event) {
            ASSERT_TRUE(events.wait(*c.event, from, [&](const auto& p) { return p == c.payload; }));
        }
        const std::string sentinel = "sentinel-" + std::to_string(n++);
        voice.send({{"toUser", "alice"}, {"hex", hex("\xff" + sentinel)}});
        const auto at = events.wait("voice:error", from, [&](const auto& p) { return p["message"] == sentinel; });
        ASSERT_TRUE(at);
        auto caused = hostile_caused(events, from);
        ASSERT_FALSE(caused.empty());
        caused.pop_back();  // the sentinel
        if (!c.event) {
            EXPECT_TRUE(caused.empty()) << caused.front().name << " " << caused.front().payload.dump();
        } else {
            ASSERT_EQ(caused.size(), 1u);
            EXPECT_EQ(caused[0].name, *c.event);
            EXPECT_EQ(caused[0].payload, c.payload);
        }
    }
}

// A datagram sent to the client's port between the socket's bind and its connect (by a stranger who
// guessed the port) waits in the socket's queue ahead of the server's answer: it is passed over, not
// taken for the server's, though it claims to open a session of its own, and it costs no attempt.
TEST_F(VoiceClientTest, ADatagramQueuedBeforeTheConnectIsNotTakenForTheServers) {
    struct Unhook {
        ~Unhook() { velorn::app::voice::voice_on_bound({}); }
    } unhook;
    bool queued = false;  // written on the runtime's thread before the connect goes on
    velorn::app::voice::voice_on_bound([&queued](int fd) {
        sockaddr_in bound{};
        socklen_t len = sizeof bound;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) != 0) return;
        const int stranger = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (stranger < 0) return;
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = bound.sin_port;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const std::string forged = std::string("\x02\x00", 2) + std::string(32, 'f');  // accepted, its own session
        ::sendto(stranger, forged.data(), forged.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        ::close(stranger);
        pollfd waiting{fd, POLLIN, 0};
        queued = ::poll(&waiting, 1, 20'000) == 1;  // it lies in the queue before the connect
    });
    const auto r = connect();
    ASSERT_TRUE(queued) << "the stranger's datagram never reached the socket";
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->substr(0, 9), "session-1");
    EXPECT_EQ(voice.datagrams(0, 1).size(), 1u);
    EXPECT_TRUE(client->connected());
}

std::string hostile_pong(double echoed_ms) {
    const auto bits = std::bit_cast<std::uint64_t>(echoed_ms);
    std::string d(1, '\x0c');
    for (int shift = 56; shift >= 0; shift -= 8) d += static_cast<char>((bits >> shift) & 0xff);
    return hex(d);
}

std::string hostile_room_count(int users) {
    std::string d(1, '\x0a');
    d += "lobby";
    d.resize(66, '\0');
    d += static_cast<char>(users >> 8);
    d += static_cast<char>(users & 0xff);
    d += std::string("\0\x10\0", 3);
    return hex(d);
}

// A burst of each kind: the page hears it at a measured pace, and its last word.
TEST_F(VoiceClientTest, AFloodReachesThePageAtAMeasuredPaceAndEndsWithItsLastWord) {
    ASSERT_TRUE(connect());
    ASSERT_TRUE(join("lobby"));
    voice.script({{"pong", false}});  // no answer to the client's own pings meanwhile
    constexpr int n = 60;
    struct Flood {
        const char* event;
        std::function<std::string(int)> datagram;
        std::function<bool(const nlohmann::json&)> last;
    };
    const Flood floods[] = {
        {"voice:error", [](int i) { return hex("\xff" + std::string("flood-") + std::to_string(i)); },
         [](const auto& p) { return p["message"] == "flood-" + std::to_string(n - 1); }},
        {"voice:state", [](int i) { return hostile_room_count(i); },
         [](const auto& p) { return p["user_count"] == n - 1; }},
        // Echoes from the future read as 0 ms; the last one, of 0, as the whole clock.
        {"voice:rtt", [](int i) { return hostile_pong(i == n - 1 ? 0.0 : 1e15); },
         [](const auto& p) { return p["ms"].template get<double>() > 1e12; }},
    };
    for (const auto& f : floods) {
        SCOPED_TRACE(f.event);
        nlohmann::json burst = nlohmann::json::array();
        for (int i = 0; i < n; ++i) burst.push_back(f.datagram(i));
        const auto from = events.size();
        const auto began = std::chrono::steady_clock::now();
        voice.send({{"toUser", "alice"}, {"hex", burst}});
        ASSERT_TRUE(events.wait(f.event, from, f.last));
        const auto took = std::chrono::steady_clock::now() - began;
        // One at once, then at most one a spacing.
        const auto most = 2 + static_cast<std::size_t>(took / velorn::app::voice::k_voice_event_spacing);
        EXPECT_LE(events.named(f.event, from).size(), most);
    }
}

// What the pace holds back reaches the page when the link ends, just before the end.
TEST_F(VoiceClientTest, HeldEventsArriveWhenTheLinkEnds) {
    // No level pass comes: only the end lets out what is held.
    timings.level_period = std::chrono::hours(1);
    client = std::make_unique<velorn::app::voice::VoiceService>(
        runtime->handle(), events.emitter(), velorn::app::voice::voice_sound_server("voice-test"), timings);
    ASSERT_TRUE(connect());
    const auto from = events.size();
    // The second error comes within the spacing of the first: held. The round trip after them is the
    // first of its kind, told at once: both errors were read by then.
    const auto error = [](const char* text) { return hex(std::string("\xff") + text); };
    voice.send({{"toUser", "alice"}, {"hex", {error("first"), error("last"), hostile_pong(0.0)}}});
    ASSERT_TRUE(events.wait("voice:rtt", from));
    const auto before_end = events.size();
    disconnect();
    // Held until the end, not told before it.
    const auto last = events.wait("voice:error", from, [](const auto& p) { return p["message"] == "last"; });
    ASSERT_TRUE(last);
    EXPECT_GE(*last, before_end);
    std::vector<std::string> told;
    for (const auto& e : hostile_caused(events, from)) {
        if (e.name == "voice:error") told.push_back(e.payload["message"]);
        if (e.name == "voice:state") told.push_back("connected " + e.payload["connected"].dump());
    }
    EXPECT_EQ(told, (std::vector<std::string>{"first", "last", "connected false"}));
}

TEST_F(VoiceClientTest, ReceivingSurvivesTheServiceGoingAwayAndBack) {
    ASSERT_TRUE(connect());
    ASSERT_TRUE(join("lobby"));
    ASSERT_GE(voice.wait_count(5, 3).size(), 3u);
    voice.stop();
    // Frames and pings go on meanwhile, each answered by a port-unreachable report.
    auto from = events.size();
    for (int i = 0; i < 10; ++i) {
        const auto at = events.wait("voice:level", from);
        ASSERT_TRUE(at);
        from = *at + 1;
    }
    voice.start();
    voice.send({{"toUser", "alice"}, {"hex", hex(std::string("\xff") + "back")}});
    EXPECT_TRUE(events.wait("voice:error", 0, [](const auto& p) { return p["message"] == "back"; }));
    for (const auto& e : events.named("voice:state")) EXPECT_EQ(e.payload["connected"], true) << e.payload.dump();
    // The service sees the client's frames again.
    const auto next = voice.datagrams(0).size();
    EXPECT_FALSE(voice.datagrams(next, 5, 10000).empty());
}

}  // namespace voice_hostile_test

namespace voice_hostile_test {

// The microphone leaves only for a room this client joined: a room state the service sends on its own
// (before any join, after a leave) carries none of it out.
TEST_F(VoiceClientTest, AnUnaskedRoomStateCarriesNoMicrophoneOut) {
    ASSERT_TRUE(connect());
    const auto stays_quiet = [&](const std::string& what) {
        SCOPED_TRACE(what);
        const auto since = voice.datagrams(0).size();
        const auto from = events.size();
        // The error after it is read after it: once that is seen, the room state has been handled.
        const std::string sentinel = "after-" + what;
        voice.send({{"toUser", "alice"}, {"hex", std::vector<std::string>{hostile_room_state("lobby"), hex("\xff" + sentinel)}}});
        auto at = events.wait("voice:error", from, [&](const auto& p) { return p["message"] == sentinel; });
        ASSERT_TRUE(at);
        // Five level passes of a loud microphone after it: its frames would have left by then.
        for (int i = 0; i < 5; ++i) {
            at = events.wait("voice:level", *at + 1, [](const auto& p) { return p["mic"].template get<double>() > 0.2; });
            ASSERT_TRUE(at);
        }
        EXPECT_TRUE(voice.datagrams(since, 5).empty());
        for (const auto& e : events.named("voice:state", from)) EXPECT_NE(e.payload["in_room"], true) << e.payload.dump();
    };
    stays_quiet("before any join");
    ASSERT_TRUE(join("lobby"));
    EXPECT_GE(voice.wait_count(5, 3).size(), 3u) << "a joined room carries it";
    auto left = start(*runtime, client->leave());
    ASSERT_TRUE(finish(left));
    stays_quiet("after the leave");
}

// A join answered with the state of another room puts the client in no room: nothing leaves while it
// waits, and the join fails.
TEST_F(VoiceClientTest, AJoinAnsweredWithAnotherRoomCarriesNoMicrophoneOut) {
    ASSERT_TRUE(connect());
    const std::string sentinel = "answered";
    nlohmann::json answer = nlohmann::json::array();
    answer.push_back({{"hex", hostile_room_state("other")}});
    answer.push_back({{"hex", hex("\xff" + sentinel)}});
    voice.script({{"join", nlohmann::json::array({answer})}});
    const auto since = voice.datagrams(0).size();
    const auto from = events.size();
    auto joining = start(*runtime, client->join("lobby", std::nullopt, std::nullopt));
    auto at = events.wait("voice:error", from, [&](const auto& p) { return p["message"] == sentinel; });
    ASSERT_TRUE(at);
    for (int i = 0; i < 5; ++i) {
        at = events.wait("voice:level", *at + 1, [](const auto& p) { return p["mic"].template get<double>() > 0.2; });
        ASSERT_TRUE(at);
    }
    EXPECT_TRUE(voice.datagrams(since, 5).empty());
    EXPECT_FALSE(finish(joining));
    for (const auto& e : events.named("voice:state", from)) EXPECT_NE(e.payload["in_room"], true) << e.payload.dump();
}

// A leave ends a join still waiting for its answer: the room's state coming after the leave (the
// service answering late, or on purpose) puts the client in no room and carries no microphone out.
TEST_F(VoiceClientTest, ALeaveDuringAJoinKeepsALateAnswerFromTakingTheMicrophone) {
    ASSERT_TRUE(connect());
    voice.script({{"join", {nlohmann::json::array()}}});
    auto joining = start(*runtime, client->join("lobby", std::nullopt, std::nullopt));
    ASSERT_EQ(voice.wait_count(3, 1).size(), 1u);
    auto left = start(*runtime, client->leave());
    ASSERT_TRUE(finish(left));
    const auto since = voice.datagrams(0).size();
    const auto from = events.size();
    const std::string sentinel = "late-answer";
    voice.send({{"toUser", "alice"}, {"hex", std::vector<std::string>{hostile_room_state("lobby"), hex("\xff" + sentinel)}}});
    auto at = events.wait("voice:error", from, [&](const auto& p) { return p["message"] == sentinel; });
    ASSERT_TRUE(at);
    for (int i = 0; i < 5; ++i) {
        at = events.wait("voice:level", *at + 1, [](const auto& p) { return p["mic"].template get<double>() > 0.2; });
        ASSERT_TRUE(at);
    }
    EXPECT_TRUE(voice.datagrams(since, 5).empty());
    const auto joined = finish(joining);
    ASSERT_FALSE(joined);
    EXPECT_EQ(joined.error().text(), velorn::app::voice::k_voice_join_failed);
    for (const auto& e : events.named("voice:state", from)) EXPECT_NE(e.payload["in_room"], true) << e.payload.dump();
}

}  // namespace voice_hostile_test

namespace voice_hostile_test {

// Member audio counts only in a room this client is in: what the service sends before any join or
// after a leave (a late relay, or forged) is neither played nor reported as speaking.
TEST_F(VoiceClientTest, MemberAudioOutsideARoomIsNeitherPlayedNorAnnounced) {
    ASSERT_TRUE(connect());
    std::vector<std::uint8_t> loud{5, 0, 0, 3, 'b', 'o', 'b'};
    for (std::size_t i = 0; i < 3000; ++i) loud.push_back(velorn::app::voice::voice_ulaw_encode((i / 48) % 2 ? 0.6f : -0.6f));
    const auto unheard = [&](const std::string& what) {
        SCOPED_TRACE(what);
        const auto heard_before = pulse->heard().size();
        const auto from = events.size();
        const std::string sentinel = "after-audio-" + what;
        nlohmann::json burst = nlohmann::json::array();
        for (int i = 0; i < 8; ++i) burst.push_back(hex(loud));
        burst.push_back(hex("\xff" + sentinel));
        voice.send({{"toUser", "alice"}, {"hex", burst}});
        auto at = events.wait("voice:error", from, [&](const auto& p) { return p["message"] == sentinel; });
        ASSERT_TRUE(at);
        EXPECT_TRUE(events.named("voice:speaking", from).empty()) << events.named("voice:speaking", from)[0].payload.dump();
        // Five level passes: 24,000 queued samples would have reached the speaker by then.
        for (int i = 0; i < 5; ++i) {
            at = events.wait("voice:level", *at + 1);
            ASSERT_TRUE(at);
        }
        const auto heard = pulse->heard();
        const auto loud_samples = std::count_if(heard.begin() + static_cast<std::ptrdiff_t>(heard_before), heard.end(),
                                                [](float s) { return std::abs(s) > 0.3f; });
        EXPECT_EQ(loud_samples, 0);
    };
    unheard("before any join");
    ASSERT_TRUE(join("lobby"));
    auto left = start(*runtime, client->leave());
    ASSERT_TRUE(finish(left));
    unheard("after the leave");
}

}  // namespace voice_hostile_test

namespace voice_hostile_test {

std::uint16_t icmp_checksum(const std::vector<std::uint8_t>& b) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < b.size(); i += 2) sum += (b[i] << 8) | (i + 1 < b.size() ? b[i + 1] : 0);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

void icmp_put16(std::vector<std::uint8_t>& b, std::size_t at, std::uint16_t v) {
    b[at] = static_cast<std::uint8_t>(v >> 8);
    b[at + 1] = static_cast<std::uint8_t>(v);
}

// An ICMP report on loopback about a datagram from `from_port` to `to_port`, as a router or the
// service's host sends one; false with `why` when this process may not send raw packets.
bool icmp_report(std::uint8_t type, std::uint8_t code, int from_port, int to_port, std::string& why) {
    std::vector<std::uint8_t> ip = {0x45, 0, 0, 29, 0, 0, 0, 0, 64, 17, 0, 0, 127, 0, 0, 1, 127, 0, 0, 1};
    icmp_put16(ip, 10, icmp_checksum(ip));
    std::vector<std::uint8_t> body = {type, code, 0, 0, 0, 0, 0, 0};
    body.insert(body.end(), ip.begin(), ip.end());
    const std::size_t udp = body.size();
    body.resize(udp + 8, 0);
    icmp_put16(body, udp, static_cast<std::uint16_t>(from_port));
    icmp_put16(body, udp + 2, static_cast<std::uint16_t>(to_port));
    icmp_put16(body, udp + 4, 9);
    icmp_put16(body, 2, icmp_checksum(body));
    const int fd = ::socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    if (fd < 0) {
        why = std::string("no raw socket: ") + std::strerror(errno);
        return false;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const auto sent = ::sendto(fd, body.data(), body.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    ::close(fd);
    if (sent != static_cast<ssize_t>(body.size())) {
        why = std::string("icmp not sent: ") + std::strerror(errno);
        return false;
    }
    return true;
}

// Every ICMP report the system passes to a connected socket (host down, protocol unreachable, host
// isolated, a parameter problem, filtered) is one datagram's fate, not the end of the connection: the
// client keeps receiving and never tells the page it is gone while its microphone still goes out.
TEST_F(VoiceClientTest, IcmpReportsOfAnyKindLeaveTheConnectionReceiving) {
    ASSERT_TRUE(connect());
    ASSERT_TRUE(join("lobby"));
    const auto frames = voice.wait_count(5, 1);
    ASSERT_FALSE(frames.empty());
    const int client_port = frames[0]["port"];
    const struct {
        const char* name;
        std::uint8_t type, code;
    } cases[] = {
        {"host down", 3, 7}, {"protocol unreachable", 3, 2}, {"host isolated", 3, 8},
        {"parameter problem", 12, 0}, {"filtered", 3, 13}, {"port unreachable", 3, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string why;
        if (!icmp_report(c.type, c.code, client_port, voice.port(), why)) GTEST_SKIP() << why;
        const auto from = events.size();
        const std::string sentinel = std::string("after ") + c.name;
        voice.send({{"toUser", "alice"}, {"hex", hex("\xff" + sentinel)}});
        ASSERT_TRUE(events.wait("voice:error", from, [&](const auto& p) { return p["message"] == sentinel; }));
    }
    for (const auto& e : events.named("voice:state")) EXPECT_EQ(e.payload["connected"], true) << e.payload.dump();
}

}  // namespace voice_hostile_test

namespace voice_hostile_test {

// A ping's send time (Unix ms) from the stand-in's hex of it.
double hostile_ping_ms(const nlohmann::json& datagram) {
    const std::string h = datagram["hex"];
    std::uint64_t bits = 0;
    for (std::size_t i = 2; i + 1 < h.size() && i < 18; i += 2) bits = (bits << 8) | std::stoul(h.substr(i, 2), nullptr, 16);
    return std::bit_cast<double>(bits);
}

// A receive error that ends the loop: the page is told the connection is gone, and the client is in
// no room any more, so no frame of its microphone reaches the service (its pings still do).
TEST_F(VoiceClientTest, AReceiveErrorEndsTheRoomAndTheMicrophoneFrames) {
    ASSERT_TRUE(connect());
    ASSERT_TRUE(join("lobby"));
    ASSERT_GE(voice.wait_count(5, 3).size(), 3u);
    velorn::app::voice::voice_fail_next_receive(EIO);
    const auto from = events.size();
    voice.send({{"toUser", "alice"}, {"hex", hex(std::string("\xff") + "the last")}});
    ASSERT_TRUE(events.wait("voice:state", from, [](const auto& p) { return p["connected"] == false; }));
    const double gone_ms = static_cast<double>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    // A ping sent after the end, and the one after it: the socket keeps their order with the frames.
    std::size_t since = 0;
    std::optional<std::size_t> first;
    std::optional<std::size_t> second;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!second && std::chrono::steady_clock::now() < deadline) {
        for (const auto& d : voice.datagrams(since, 11, 5000)) {
            since = d["seq"].get<std::size_t>() + 1;
            if (!first && hostile_ping_ms(d) > gone_ms) first = d["seq"].get<std::size_t>();
            else if (first && !second) second = d["seq"].get<std::size_t>();
        }
    }
    ASSERT_TRUE(first && second);
    std::size_t frames = 0;
    for (const auto& d : voice.datagrams(*first)) {
        if (d["seq"].get<std::size_t>() >= *second) break;
        if (d["type"] == 5) ++frames;
    }
    EXPECT_EQ(frames, 0u);
    EXPECT_TRUE(client->connected());
    velorn::app::voice::voice_fail_next_receive(0);
}

}  // namespace voice_hostile_test

namespace voice_hostile_test {

// An ICMP report left on the socket (nothing reads it once the receive loop ended) is not the answer
// to the next command's datagram: the mute goes out.
TEST_F(VoiceClientTest, AnIcmpReportLeftOnTheSocketDoesNotFailTheNextCommand) {
    timings.ping_every = 0;  // no ping takes the report first
    client = std::make_unique<velorn::app::voice::VoiceService>(
        runtime->handle(), events.emitter(), velorn::app::voice::voice_sound_server("voice-test"), timings);
    ASSERT_TRUE(connect());
    const auto auth = voice.datagrams(0, 1);
    ASSERT_FALSE(auth.empty());
    const int client_port = auth[0]["port"];
    velorn::app::voice::voice_fail_next_receive(EIO);
    const auto from = events.size();
    voice.send({{"toUser", "alice"}, {"hex", hex(std::string("\xff") + "the last")}});
    ASSERT_TRUE(events.wait("voice:state", from, [](const auto& p) { return p["connected"] == false; }));
    std::string why;
    if (!icmp_report(3, 3, client_port, voice.port(), why)) GTEST_SKIP() << why;
    const auto before = voice.datagrams(0).size();
    auto muted = start(*runtime, client->mute_player("bob", true));
    const auto r = finish(muted);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_FALSE(voice.datagrams(before, 8, 10000).empty());
    velorn::app::voice::voice_fail_next_receive(0);
}

}  // namespace voice_hostile_test
