// This device's host candidate addresses, read from its local session description.

#include "core/src/link/rtc/host_addresses.hpp"

#include <gtest/gtest.h>

namespace velorn::test::rtc {
namespace {

namespace lr = velorn::core::link::rtc;

TEST(WebrtcHostAddresses, TheHostCandidatesOfADescriptionEachOnce) {
    const std::string sdp =
        "v=0\r\n"
        "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
        "a=candidate:1 1 udp 2122260223 192.168.1.5 50000 typ host generation 0\r\n"
        "a=candidate:2 1 udp 2122262783 fd12::9 50002 typ host generation 0\r\n"
        "a=candidate:3 1 tcp 1518280447 192.168.1.5 9 typ host tcptype active\r\n"
        "a=candidate:4 1 udp 1686052607 203.0.113.9 50000 typ srflx raddr 192.168.1.5 rport 50000\r\n"
        "a=candidate:5 1 udp 41885439 198.51.100.4 3478 typ relay raddr 203.0.113.9 rport 50000\r\n"
        "a=candidate:6 1 udp 2122194687 3c4a1b2e-0000-4000-8000-000000000001.local 50004 typ host\r\n"
        "a=candidate:7 1 udp 2122194687 not-an-address\r\n"
        "a=candidate:8 1 udp 2122194687 10.0.0.7 50006 typ host\n"  // a bare line feed ends a line too
        "a=mid:0\r\n";
    const std::vector<boost::asio::ip::address> expected = {boost::asio::ip::make_address("192.168.1.5"),
                                                            boost::asio::ip::make_address("fd12::9"),
                                                            boost::asio::ip::make_address("10.0.0.7")};
    EXPECT_EQ(lr::rtc_host_addresses(sdp), expected);
    EXPECT_TRUE(lr::rtc_host_addresses("").empty());
}

}  // namespace
}  // namespace velorn::test::rtc
