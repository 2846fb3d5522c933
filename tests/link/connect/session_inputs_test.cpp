// What a session takes from the service's answers: the relay address check and the ICE servers.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/src/link/connect/session_inputs.hpp"

namespace velorn::core::link::connect {
namespace session_inputs_test {

struct RelayCase {
    const char* api;
    const char* relay;
    bool allowed;
};

TEST(RelayUrl, TheStricterCheck) {
    const RelayCase cases[] = {
        {"https://api.velorn.test", "wss://api.velorn.test/api/link/relay", true},
        {"https://api.velorn.test", "wss://api.velorn.test:443/relay", true},  // the default port
        {"https://api.velorn.test:8443/", "wss://API.Velorn.Test:8443/relay", true},
        {"https://api.velorn.test", "ws://api.velorn.test/relay", false},
        {"https://api.velorn.test", "wss://other.test/relay", false},
        {"https://api.velorn.test", "wss://api.velorn.test:444/relay", false},
        {"https://api.velorn.test:8443", "wss://api.velorn.test/relay", false},
        {"https://api.velorn.test", "wss://user@api.velorn.test/relay", false},
        {"https://api.velorn.test", "wss://user:pw@api.velorn.test/relay", false},
        {"https://api.velorn.test", "wss://:pw@api.velorn.test/relay", false},
        {"http://api.velorn.test", "wss://api.velorn.test/relay", false},
        {"https://api.velorn.test", "not a url", false},
        {"", "wss://api.velorn.test/relay", false},
    };
    for (const auto& c : cases) EXPECT_EQ(relay_url_allowed(c.api, c.relay), c.allowed) << c.api << " " << c.relay;
}

TEST(IceServers, FromTheServiceAnswer) {
    using nlohmann::json;
    EXPECT_TRUE(ice_servers_from_json(nullptr, false).empty());
    EXPECT_TRUE(ice_servers_from_json(json::object(), false).empty());
    auto servers = ice_servers_from_json(
        json::array({{{"urls", "STUN:Host:3478"}},
                     {{"urls", json::array({"http://x", "ftp://y"})}},
                     {{"urls", json::array({"turn:t:3478", 5, "turns:t:5349"})}, {"username", 3}},
                     {{"urls", "turn:u"}, {"username", "u"}, {"credential", "c"}},
                     "stun:bare", {{"no", "urls"}}}),
        false);
    ASSERT_EQ(servers.size(), 3u);
    EXPECT_EQ(servers[0].urls, std::vector<std::string>{"STUN:Host:3478"});
    EXPECT_EQ(servers[1].urls, (std::vector<std::string>{"turn:t:3478", "turns:t:5349"}));
    EXPECT_EQ(servers[1].username, "");
    EXPECT_EQ(servers[2].credential, "c");
    auto no_turn = ice_servers_from_json(json::array({{{"urls", json::array({"stun:s", "turn:t"})}}, {{"urls", "turns:x"}}}), true);
    ASSERT_EQ(no_turn.size(), 1u);
    EXPECT_EQ(no_turn[0].urls, std::vector<std::string>{"stun:s"});
}

TEST(IceServers, TheServiceCannotHandOutMoreThanAFew) {
    using nlohmann::json;
    json many = json::array();
    many.push_back({{"urls", "ftp://not-counted"}});
    for (int i = 0; i < 50; ++i) {
        json urls = json::array({"http://not-counted"});
        for (int u = 0; u < 20; ++u) urls.push_back("stun:s" + std::to_string(i) + "-" + std::to_string(u));
        many.push_back({{"urls", urls}});
    }
    auto servers = ice_servers_from_json(many, false);
    ASSERT_EQ(servers.size(), k_ice_servers_max);
    for (std::size_t i = 0; i < servers.size(); ++i) {
        ASSERT_EQ(servers[i].urls.size(), k_ice_urls_per_server_max);
        EXPECT_EQ(servers[i].urls.front(), "stun:s" + std::to_string(i) + "-0");
        EXPECT_EQ(servers[i].urls.back(), "stun:s" + std::to_string(i) + "-" + std::to_string(k_ice_urls_per_server_max - 1));
    }
}

}  // namespace session_inputs_test
}  // namespace velorn::core::link::connect
