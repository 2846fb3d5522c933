// Absolute URLs read by the WHATWG rules: each row the parts a browser gives for the input (as its
// URL object shows them), or a refusal.

#include <gtest/gtest.h>

#include "core/src/net/web_url.hpp"

namespace velorn::core::net {
namespace web_url_test {

struct Row {
    std::string input;
    // "scheme|user|password|host|port|path|query|fragment", an absent part as "-"; "fail" for a refusal.
    std::string parts;
};

std::string parts_of(const Result<WebUrl>& u) {
    if (!u) return "fail";
    auto opt = [](const std::optional<std::string>& s) { return s ? *s : std::string("-"); };
    return u->scheme + "|" + u->username + "|" + u->password + "|" + opt(u->host) + "|" +
           (u->port ? std::to_string(*u->port) : std::string("-")) + "|" + u->path + "|" + opt(u->query) + "|" +
           opt(u->fragment);
}

TEST(WebUrl, PartsAreThoseABrowserGives) {
    const std::vector<Row> rows = {
        // authority: backslashes in special URLs, the last "@", credentials percent-encoded
        {"http://8.8.8.8\\@127.0.0.1/", "http|||8.8.8.8|-|/@127.0.0.1/|-|-"},
        {"http:\\\\example.org\\a", "http|||example.org|-|/a|-|-"},
        {"https://a@b@example.org:444/", "https|a%40b||example.org|444|/|-|-"},
        {"http://user:p@ss:w@example.org/", "http|user|p%40ss%3Aw|example.org|-|/|-|-"},
        {"http://:@example.org/", "http|||example.org|-|/|-|-"},
        {"http:///example.org", "http|||example.org|-|/|-|-"},
        {"  \thttp://EXAMPLE.org:80/\n ", "http|||example.org|-|/|-|-"},
        // hosts: IPv4 in every form, IPv6 compressed, percent-decoded, mapped to ASCII
        {"http://0x7f.1/", "http|||127.0.0.1|-|/|-|-"},
        {"http://3232235777/", "http|||192.168.1.1|-|/|-|-"},
        {"http://[0:0:0:0:0:ffff:192.168.1.5]/", "http|||[::ffff:c0a8:105]|-|/|-|-"},
        {"http://[1:0:0:2::3:0]/", "http|||[1::2:0:0:3:0]|-|/|-|-"},
        {"http://[::1]:8080/", "http|||[::1]|8080|/|-|-"},
        {"http://%65xample.org/", "http|||example.org|-|/|-|-"},
        {"http://\u00e9xample.org/", "http|||xn--xample-9ua.org|-|/|-|-"},
        // paths, queries, fragments
        {"http://h/a/./b/../c/%2e%2E/d?q=1 2#f g", "http|||h|-|/a/d|q=1%202|f%20g"},
        {"http://h?", "http|||h|-|/||-"},
        {"ws://h:80/x", "ws|||h|-|/x|-|-"},
        // non-special: opaque hosts, backslashes are data, empty paths stay empty
        {"tcp://127.0.0.1:22", "tcp|||127.0.0.1|22||-|-"},
        {"tcp://Host.Example:22/", "tcp|||Host.Example|22|/|-|-"},
        {"tcp://a\\b@h:1", "tcp|a%5Cb||h|1||-|-"},
        {"tcp:///", "tcp||||-|/|-|-"},
        {"tcp:foo@bar", "tcp|||-|-|foo@bar|-|-"},
        // refusals
        {"", "fail"},
        {"1http://h/", "fail"},
        {"http//h", "fail"},
        {"http://", "fail"},
        {"http://h:65536/", "fail"},
        {"http://h:12a/", "fail"},
        {"http://u@/", "fail"},
        {"http://[::1/", "fail"},
        {"http://[::1::]/", "fail"},
        {"http://[::1.2.3.04]/", "fail"},
        {"http://a b/", "fail"},
        {"http://a%25b/", "fail"},
        {"http://256.0.0.1/", "fail"},
        {"tcp://:22", "fail"},
        {"tcp://h:22\\", "fail"},
        {"tcp://a<b:1", "fail"},
        {"file://[x/y", "fail"},
    };
    for (const auto& row : rows) EXPECT_EQ(parts_of(parse_web_url(row.input)), row.parts) << row.input;
}

}  // namespace web_url_test
}  // namespace velorn::core::net
