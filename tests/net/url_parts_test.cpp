// URLs split into their parts, the browser forms of IPv4 hosts, and the system resolver on numeric
// texts and this host's own name.

#include <gtest/gtest.h>

#include "core/src/net/ipv4_host.hpp"
#include "core/src/net/resolve.hpp"
#include "core/src/net/url.hpp"
#include "core/src/net/url_split.hpp"

namespace velorn::core::net {
namespace url_parts_test {

TEST(UrlSplit, GivesEveryPartAsWritten) {
    auto all = split_url("HTTPS://User:Pw@Example.COM:8443/a/b?q=1#frag");
    ASSERT_TRUE(all);
    EXPECT_EQ(all->scheme, "https");
    EXPECT_EQ(all->user, "User");
    EXPECT_EQ(all->password, "Pw");
    EXPECT_EQ(all->host, "example.com");
    EXPECT_EQ(all->port, std::optional<std::string>("8443"));
    EXPECT_EQ(all->path, "/a/b");
    EXPECT_EQ(all->query, std::optional<std::string>("q=1"));
    EXPECT_EQ(all->fragment, std::optional<std::string>("frag"));

    auto bare = split_url("tcp://[::1]:22");
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->scheme, "tcp");
    EXPECT_EQ(bare->host, "[::1]");
    EXPECT_EQ(bare->path, "/");
    EXPECT_FALSE(bare->query);
    EXPECT_FALSE(bare->fragment);
    EXPECT_TRUE(bare->user.empty());

    EXPECT_FALSE(split_url("not a url"));
    EXPECT_FALSE(split_url("http://"));
}

TEST(UrlSplit, ParseUrlKeepsItsDefaultsAndRefusals) {
    struct Case {
        std::string text;
        std::string origin;  // empty: refused
        std::string target;
    };
    for (const Case& c : std::vector<Case>{{"http://a.example", "http://a.example:80", "/"},
                                           {"wss://a.example/x?y", "wss://a.example:443", "/x?y"},
                                           {"https://[::1]:8443/p", "https://[::1]:8443", "/p"},
                                           {"ftp://a.example/", "", ""},
                                           {"http://a.example:0/", "", ""}}) {
        auto got = parse_url(c.text);
        EXPECT_EQ(got.has_value(), !c.origin.empty()) << c.text;
        if (!got) {
            EXPECT_EQ(got.error().code, "invalid_url") << c.text;
            continue;
        }
        EXPECT_EQ(got->origin(), c.origin) << c.text;
        EXPECT_EQ(got->target, c.target) << c.text;
    }
}

TEST(Ipv4Host, ReadsEveryBrowserFormAndLeavesNamesAlone) {
    struct Case {
        std::string host;
        std::string address;  // "name": not an address; "invalid": refused
    };
    for (const Case& c : std::vector<Case>{{"192.168.0.1", "192.168.0.1"},
                                           {"0xc0.0xa8.0.1", "192.168.0.1"},
                                           {"0300.0250.0.01", "192.168.0.1"},
                                           {"3232235521", "192.168.0.1"},
                                           {"0xC0A80001", "192.168.0.1"},
                                           {"192.11010049", "192.168.0.1"},
                                           {"192.168.1", "192.168.0.1"},
                                           {"127.1", "127.0.0.1"},
                                           {"0x", "0.0.0.0"},
                                           {"1.2.3.4.", "1.2.3.4"},
                                           {"4294967295", "255.255.255.255"},
                                           {"4294967296", "invalid"},
                                           {"1.2.3.4.5", "invalid"},
                                           {"1.2.3.256", "invalid"},
                                           {"1.2.65536", "invalid"},
                                           {"09.1.1.1", "invalid"},
                                           {"1..1", "invalid"},
                                           {"0xg.1", "invalid"},
                                           {"example.com", "name"},
                                           {"1.2.3.x", "name"},
                                           {"printer-3", "name"},
                                           {"a.0x1", "invalid"}}) {
        auto got = ipv4_host(c.host);
        const std::string outcome = !got ? "invalid" : !*got ? "name" : **got;
        EXPECT_EQ(outcome, c.address) << c.host;
    }
}

TEST(Resolve, NumericTextsAndThisHostsLoopbackName) {
    auto v6 = resolve_addresses("::1", 80, true);
    ASSERT_TRUE(v6);
    EXPECT_EQ(*v6, std::vector<std::string>{"::1"});
    EXPECT_FALSE(resolve_addresses("localhost", 80, true)) << "a name with numeric_only";
    auto local = resolve_addresses("localhost", 80);
    ASSERT_TRUE(local) << local.error().text();
    EXPECT_FALSE(local->empty());
    for (const auto& a : *local) EXPECT_TRUE(a == "127.0.0.1" || a == "::1") << a;
}

}  // namespace url_parts_test
}  // namespace velorn::core::net
