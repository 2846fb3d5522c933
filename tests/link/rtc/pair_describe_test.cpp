// The description of a selected candidate pair, and the debug text of a path.

#include "core/src/link/rtc/pair_describe.hpp"

#include <gtest/gtest.h>

namespace velorn::test::rtc {
namespace {

namespace lr = velorn::core::link::rtc;

struct PairCase {
    const char* name;
    const char* text;
    std::optional<lr::LinkPath> path;  // nullopt: the text is refused
    bool addresses;
};

void PrintTo(const PairCase& c, std::ostream* os) { *os << c.text; }

class WebrtcPairDescribe : public ::testing::TestWithParam<PairCase> {};

TEST_P(WebrtcPairDescribe, ClassifiesThePair) {
    const PairCase& c = GetParam();
    auto described = lr::rtc_pair_describe(c.text);
    if (!c.path) {
        EXPECT_FALSE(described) << c.text;
        return;
    }
    ASSERT_TRUE(described) << c.text;
    EXPECT_EQ(described->path_class, *c.path) << c.text;
    EXPECT_EQ(described->local.has_value(), c.addresses) << c.text;
    EXPECT_EQ(described->remote.has_value(), c.addresses) << c.text;
}

INSTANTIATE_TEST_SUITE_P(
    Pairs, WebrtcPairDescribe,
    ::testing::Values(
        PairCase{"PrivateHostAndPrflx",
                 "(local) host udp 192.168.1.5:5000 <-> (remote) prflx udp 10.0.0.7:6000", lr::LinkPath::Host,
                 true},
        PairCase{"LoopbackHosts", "(local) host udp 127.0.0.1:5000 <-> (remote) host udp 127.0.0.1:6000",
                 lr::LinkPath::Host, true},
        PairCase{"PrivateV6Hosts", "(local) host udp [fe80::1]:5000 <-> (remote) host udp [fd12::9]:6000",
                 lr::LinkPath::Host, true},
        PairCase{"LinkLocalAndRange172",
                 "(local) host udp 172.31.0.1:5000 <-> (remote) host udp 169.254.3.3:6000",
                 lr::LinkPath::Host, true},
        PairCase{"LocalRelay", "(local) relay udp 10.0.0.1:5000 <-> (remote) host udp 10.0.0.2:6000",
                 lr::LinkPath::Relay, false},
        PairCase{"RemoteRelay", "(local) host udp 10.0.0.1:5000 <-> (remote) relay udp 198.51.100.4:6000",
                 lr::LinkPath::Relay, false},
        PairCase{"PublicHost", "(local) host udp 203.0.113.9:5000 <-> (remote) host udp 10.0.0.2:6000",
                 lr::LinkPath::Srflx, false},
        PairCase{"Outside172Range", "(local) host udp 172.32.0.1:5000 <-> (remote) host udp 10.0.0.2:6000",
                 lr::LinkPath::Srflx, false},
        PairCase{"SrflxCandidate", "(local) srflx udp 10.0.0.1:5000 <-> (remote) host udp 10.0.0.2:6000",
                 lr::LinkPath::Srflx, false},
        PairCase{"NoLocalPrefix", "host udp 10.0.0.1:5000 <-> (remote) host udp 10.0.0.2:6000", std::nullopt,
                 false},
        PairCase{"NoSeparator", "(local) host udp 10.0.0.1:5000 (remote) host udp 10.0.0.2:6000",
                 std::nullopt, false},
        PairCase{"UnknownType", "(local) bogus udp 10.0.0.1:5000 <-> (remote) host udp 10.0.0.2:6000",
                 std::nullopt, false},
        PairCase{"NoPort", "(local) host udp 10.0.0.1 <-> (remote) host udp 10.0.0.2:6000", std::nullopt,
                 false},
        PairCase{"BadAddress", "(local) host udp not-an-ip:1 <-> (remote) host udp 10.0.0.2:6000",
                 std::nullopt, false}),
    [](const ::testing::TestParamInfo<PairCase>& param) { return std::string(param.param.name); });

TEST(WebrtcPairText, WritesWhatTheDescriptionReads) {
    lr::CandidatePair pair{{lr::CandidateType::Host, "192.168.1.5", 5000, "udp"},
                           {lr::CandidateType::Prflx, "fd00::7", 6000, "udp"}};
    std::string text = lr::pair_text(pair);
    EXPECT_EQ(text, "(local) host udp 192.168.1.5:5000 <-> (remote) prflx udp [fd00::7]:6000");
    auto described = lr::rtc_pair_describe(text);
    ASSERT_TRUE(described);
    EXPECT_EQ(described->path_class, lr::LinkPath::Host);
    EXPECT_EQ(described->remote->port, 6000);
}

TEST(WebrtcLinkPath, DebugTextAndHolderClamp) {
    EXPECT_EQ(lr::link_path_debug(std::nullopt), "None");
    EXPECT_EQ(lr::link_path_debug(lr::LinkPath::Host), "Some(Host)");
    auto holder = lr::make_path_holder();
    EXPECT_EQ(lr::path_from_holder(holder), lr::LinkPath::LanDirect);
    holder->store(1);
    EXPECT_EQ(lr::path_from_holder(holder), lr::LinkPath::Srflx);
}

}  // namespace
}  // namespace velorn::test::rtc
