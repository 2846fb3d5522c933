// Key frame requests read out of received RTCP: picture loss indications and full intra requests in
// compound packets, and the malformed packets that end the walk.

#include <gtest/gtest.h>

#include "core/src/link/rtc/rtcp_key_requests.hpp"

namespace rtcp_key_requests_test {

using velorn::core::link::rtc::rtcp_key_request_ssrcs;
using Bytes = std::vector<std::uint8_t>;

void put32(Bytes& b, std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
}

// One RTCP packet: [V=2 P=0 count/FMT][PT][length in words - 1] and its body (a multiple of 4 bytes).
Bytes rtcp(std::uint8_t fmt, std::uint8_t pt, const Bytes& body) {
    const auto words = body.size() / 4;
    Bytes b{static_cast<std::uint8_t>(0x80 | fmt), pt, static_cast<std::uint8_t>(words >> 8), static_cast<std::uint8_t>(words)};
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

Bytes pli(std::uint32_t media) {
    Bytes body;
    put32(body, 0x1111);  // the sender of the feedback
    put32(body, media);
    return rtcp(1, 206, body);
}

Bytes fir(std::vector<std::uint32_t> entries) {
    Bytes body;
    put32(body, 0x1111);
    put32(body, 0);  // unused in a FIR
    for (auto e : entries) {
        put32(body, e);
        put32(body, 0x07000000);  // sequence number, reserved
    }
    return rtcp(4, 206, body);
}

Bytes receiver_report() {
    Bytes body;
    put32(body, 0x1111);
    return rtcp(0, 201, body);
}

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(RtcpKeyRequests, ReadsPictureLossAndFullIntraRequestsOfCompoundPackets) {
    Bytes wrong_version = pli(7);
    wrong_version[0] = 0x41;
    Bytes past_end = pli(8);
    past_end[3] = 9;
    Bytes nack = pli(9);
    nack[1] = 205;  // transport feedback: a NACK, no key frame
    Bytes remb = pli(9);
    remb[0] = 0x8f;  // payload-specific FMT 15: the bitrate estimate
    Bytes short_pli = rtcp(1, 206, {0, 0, 0, 1});
    struct Case {
        const char* what;
        Bytes packet;
        std::vector<std::uint32_t> ssrcs;
    };
    const Case cases[] = {
        {"a PLI", pli(0xA1B2C3D4), {0xA1B2C3D4}},
        {"a report, then a PLI", receiver_report() + pli(5), {5}},
        {"a FIR of two entries", fir({6, 7}), {6, 7}},
        {"two PLIs of one sender", pli(5) + pli(5), {5, 5}},
        {"a NACK and a bitrate estimate", nack + remb, {}},
        {"a PLI without its media SSRC", short_pli + pli(3), {3}},
        {"empty", {}, {}},
        {"three bytes", {0x81, 206, 0}, {}},
        {"a wrong version ends the walk", pli(1) + wrong_version + pli(2), {1}},
        {"a length past the end", pli(1) + past_end, {1}},
        {"a FIR entry cut short by its length", rtcp(4, 206, {0, 0, 0x11, 0x11, 0, 0, 0, 0, 0, 0, 0, 6}), {}},
    };
    for (const auto& c : cases) EXPECT_EQ(rtcp_key_request_ssrcs(c.packet), c.ssrcs) << c.what;
}

}  // namespace rtcp_key_requests_test
