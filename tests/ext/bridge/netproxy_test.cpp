#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "app/src/ext/netproxy/address_filter.hpp"
#include "app/src/ext/netproxy/proxy_fetch.hpp"
#include "tests/support/bridge_fixture.hpp"

namespace velorn::test_ext_bridge {
namespace netproxy_test {

using namespace app::ext;

bool blocked(const std::string& text) {
    sockaddr_storage ss{};
    if (inet_pton(AF_INET, text.c_str(), &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr) == 1) {
        ss.ss_family = AF_INET;
    } else {
        EXPECT_EQ(inet_pton(AF_INET6, text.c_str(), &reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr), 1) << text;
        ss.ss_family = AF_INET6;
    }
    return proxy_address_blocked(reinterpret_cast<const sockaddr*>(&ss));
}

TEST(NetProxy, AddressFilter) {
    for (const char* a : {"0.1.2.3", "10.0.0.1", "100.64.0.1", "100.127.255.255", "127.0.0.1", "169.254.1.1",
                          "172.16.0.1", "172.31.255.255", "192.0.0.8", "192.0.2.1", "192.88.99.1", "192.168.1.1",
                          "198.18.0.1", "198.19.255.255", "198.51.100.1", "203.0.113.5", "224.0.0.1", "255.255.255.255",
                          "::", "::1", "::127.0.0.1", "::ffff:8.8.8.8", "::ffff:127.0.0.1", "64:ff9b::7f00:1",
                          "64:ff9b:1::1", "100::1", "2001::1", "2001:db8::1", "2002::1", "fc00::1", "fd12::1",
                          "fe80::1", "fec0::1", "ff02::1"})
        EXPECT_TRUE(blocked(a)) << a;
    for (const char* a : {"8.8.8.8", "11.0.0.1", "100.63.255.255", "100.128.0.0", "172.32.0.1", "198.20.0.1",
                          "2a00:1450::1", "2001:4860::8888"})
        EXPECT_FALSE(blocked(a)) << a;
}

TEST(NetProxy, UrlCheck) {
    const std::vector<std::string> hosts = {"api.example.org", "xn--bcher-kva.example"};
    struct Case {
        std::string url, answer;
    };
    const std::vector<Case> cases = {
        {"https://api.example.org/x", "api.example.org"},
        {"https://API.Example.org../x?q", "api.example.org"},
        {"https://api.example.org:443/", "api.example.org"},
        {"https://xn--bcher-kva.example/", "xn--bcher-kva.example"},
        {"http://api.example.org/", "yalnız https"},
        {"ftp://api.example.org/", "yalnız https"},
        {"https://u@api.example.org/", "adreste kullanıcı bilgisi olamaz"},
        {"https://:@api.example.org/", "adreste kullanıcı bilgisi olamaz"},
        {"https://api.example.org:8443/", "yalnız 443 bağlantı noktası"},
        {"https://evil.example/", "evil.example bu uzantının izinli alan adlarında değil"},
        {"https://api.example.org.evil.example/", "api.example.org.evil.example bu uzantının izinli alan adlarında değil"},
        {"https://2130706433/", "127.0.0.1 bu uzantının izinli alan adlarında değil"},
        {"https://0x7f000001/", "127.0.0.1 bu uzantının izinli alan adlarında değil"},
        {"https://[::1]/", "[::1] bu uzantının izinli alan adlarında değil"},
        {"not a url", "geçersiz adres"},
    };
    for (const auto& c : cases) {
        auto r = proxy_url_allowed(c.url, hosts);
        EXPECT_EQ(r ? *r : r.error(), c.answer) << c.url;
    }
}

TEST(NetProxy, ResolverRefusesLocalNames) {
    auto r = guarded_resolve("localhost");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("localhost: özel/yerel adrese çözülüyor (")) << r.error();
}

TEST_F(BridgeTest, FetchRefusalsBeforeAnythingIsSent) {
    struct Case {
        std::string ext;
        OJson args;
        std::string answer;
    };
    const std::string big(10 * 1024 * 1024 + 1, 'x');
    const std::vector<Case> cases = {
        {"acme.plain", OJson{{"url", "https://api.example.org/"}},
         R"j({"code":"permission_required","message":"Bu işlem için net izni gerekli","permission":"net"})j"},
        {"acme.bridge", OJson::object(), R"j({"code":"bad_request","message":"url gerekli"})j"},
        {"acme.bridge", OJson{{"url", "http://api.example.org/"}}, R"j({"code":"net_error","message":"yalnız https"})j"},
        {"acme.bridge", OJson{{"url", "https://cdn.example.org:444/"}},
         R"j({"code":"net_error","message":"yalnız 443 bağlantı noktası"})j"},
        {"acme.bridge", OJson{{"url", "https://127.0.0.1/"}},
         R"j({"code":"net_error","message":"127.0.0.1 bu uzantının izinli alan adlarında değil"})j"},
        {"acme.bridge", OJson{{"url", "https://api.example.org/"}, {"method", "GE T"}},
         R"j({"code":"net_error","message":"geçersiz yöntem"})j"},
        {"acme.bridge", OJson{{"url", "https://api.example.org/"}, {"headers", {{"X-A", "a\nb"}}}},
         R"j({"code":"net_error","message":"geçersiz başlık: X-A"})j"},
        {"acme.bridge", OJson{{"url", "https://api.example.org/"}, {"headers", {{"Bad Name", "v"}}}},
         R"j({"code":"net_error","message":"geçersiz başlık: Bad Name"})j"},
        {"acme.bridge", OJson{{"url", "https://api.example.org/"}, {"body", big}},
         R"j({"code":"net_error","message":"istek gövdesi 10 MB'tan büyük"})j"},
        {"acme.bridge", OJson{{"url", "https://api.example.org/"}, {"bodyBase64", "a"}},
         R"j({"code":"net_error","message":"bodyBase64 geçersiz"})j"},
    };
    for (const auto& c : cases) EXPECT_EQ(ext_call(c.ext, "net.fetch", c.args).json, c.answer) << c.args.dump().substr(0, 200);
    // Hop-by-hop headers are dropped silently, others kept under their lower-case names.
    auto r = fetch_request_from(OJson{{"url", "https://api.example.org/"},
                                      {"headers", {{"Host", "evil"}, {"Connection", "x\n"}, {"X-Key", "1"}, {"x-key", "2"}}}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->headers, (std::map<std::string, std::string>{{"x-key", "2"}}));
}

}  // namespace netproxy_test
}  // namespace velorn::test_ext_bridge
