#include "core/src/ext/permissions.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/src/ext/manifest.hpp"
#include "tests/ext/manifest/manifest_text.hpp"

namespace velorn::core::ext {
namespace permissions_test {

using test_ext::OJson;
using test_ext::permission;

Manifest with_items(const std::vector<OJson>& items) {
    Manifest m;
    m.permissions = items;
    return m;
}

// The keys the items grant joined by " ", or the error text.
std::string parsed(const std::vector<OJson>& items) {
    auto r = manifest_parse_permissions(with_items(items));
    if (!r) return r.error().text();
    std::string keys;
    for (const auto& k : permission_names(*r)) keys += (keys.empty() ? "" : " ") + k;
    return keys;
}

OJson hosts(int n) {
    OJson list = OJson::array();
    for (int i = 0; i < n; ++i) list.push_back("h" + std::to_string(i) + ".example.org");
    return list;
}

TEST(Permissions, EveryTableWordIsAdmittedAsItsValueAndAsAString) {
    ASSERT_EQ(permission_table().size(), 36u);
    for (const auto& row : permission_table()) {
        const std::string name(row.name);
        for (const auto word : row.values) {
            const std::string w(word);
            EXPECT_EQ(parsed({permission(name, w)}), name + "." + w) << name;
            if (w == "true") {
                EXPECT_EQ(parsed({permission(name, true)}), name);
            } else if (w == "list") {
                EXPECT_EQ(parsed({permission(name, OJson::array({"api.example.org"}))}), name);
            } else if (w == "userHosts") {
                EXPECT_EQ(parsed({permission(name, {{"userHosts", true}})}), name + ".user");
            }
        }
        const bool has_true = std::find(row.values.begin(), row.values.end(), "true") != row.values.end();
        const bool has_list = std::find(row.values.begin(), row.values.end(), "list") != row.values.end();
        const std::string refused = "velorn.json: " + name + " izninin değeri geçersiz";
        if (!has_true) {
            EXPECT_EQ(parsed({permission(name, true)}), refused) << name;
        }
        if (!has_list) {
            EXPECT_EQ(parsed({permission(name, OJson::array({"api.example.org"}))}), refused) << name;
        }
        for (const OJson& never : {OJson(false), OJson(nullptr), OJson(1), OJson("nope"), OJson::object()})
            EXPECT_EQ(parsed({permission(name, never)}), refused) << name << " " << never.dump();
    }
}

TEST(Permissions, ItemsAndTheirFaults) {
    const std::string blank201(201, 'r');
    const std::string r200(200, 'r');
    struct Case {
        std::vector<OJson> items;
        std::string expected;
    };
    const Case cases[] = {
        {{}, ""},
        {{permission("notifications", true)}, "notifications"},
        {{permission("files", "read"), permission("files", "write")}, "files.read files.write"},
        {{permission("files", "read"), permission("files", "read")}, "velorn.json: files.read iki kez"},
        {{permission("net", hosts(1)), permission("net", {{"userHosts", true}})}, "net net.user"},
        {{permission("net", hosts(1)), permission("net", hosts(2))}, "velorn.json: net iki kez"},
        {{permission("net", "list")}, "net.list"},
        {{permission("notifications", "true")}, "notifications.true"},
        {{permission("velorn.connections", hosts(20))}, "velorn.connections"},
        {{permission("net", hosts(20))}, "net"},
        {{permission("net", hosts(21))}, "velorn.json: net izninin değeri geçersiz"},
        {{permission("net", OJson::array())}, "velorn.json: net izninin değeri geçersiz"},
        {{permission("net", OJson::array({"api.example.org", 5}))},
         "velorn.json: net izninin değeri geçersiz"},
        {{permission("net", OJson::array({"localhost"}))}, "velorn.json: net izninin değeri geçersiz"},
        {{permission("net", {{"userHosts", false}})}, "velorn.json: net izninin değeri geçersiz"},
        {{permission("net", {{"userHosts", true}, {"more", 1}})}, "velorn.json: net izninin değeri geçersiz"},
        {{permission("Camera", true)}, "velorn.json: bilinmeyen izin Camera"},
        {{permission("shared", true)}, "velorn.json: bilinmeyen izin shared"},
        {{OJson{{"camera", true}}}, "velorn.json: her izinde reason{tr} zorunlu"},
        {{OJson{{"reason", {{"tr", "a"}}}}}, "velorn.json: izin öğesinde tek izin anahtarı olmalı"},
        {{OJson{{"reason", {{"tr", "a"}}}, {"camera", true}, {"microphone", true}}},
         "velorn.json: izin öğesinde tek izin anahtarı olmalı"},
        {{OJson{{"reason", "Kamera"}, {"camera", true}}}, "velorn.json: reason {tr, en?} olmalı"},
        {{OJson{{"reason", {{"tr", "a"}, {"de", "b"}}}, {"camera", true}}},
         "velorn.json: reason {tr, en?} olmalı"},
        {{OJson{{"reason", {{"en", "b"}}}, {"camera", true}}}, "velorn.json: reason {tr, en?} olmalı"},
        {{OJson{{"reason", {{"tr", 1}}}, {"camera", true}}}, "velorn.json: reason {tr, en?} olmalı"},
        {{OJson{{"reason", {{"tr", "a"}, {"en", 1}}}, {"camera", true}}},
         "velorn.json: reason {tr, en?} olmalı"},
        {{OJson{{"reason", {"a", "b", "c"}}, {"camera", true}}}, "velorn.json: reason {tr, en?} olmalı"},
        {{OJson{{"reason", {"a", nullptr}}, {"camera", true}}}, "camera"},
        {{OJson{{"reason", {"a"}}, {"camera", true}}}, "camera"},
        {{OJson{{"reason", {{"tr", "a"}, {"en", nullptr}}}, {"camera", true}}}, "camera"},
        {{OJson{{"reason", {{"tr", " \t"}}}, {"camera", true}}}, "velorn.json: reason.tr zorunlu, ≤ 200"},
        {{OJson{{"reason", {{"tr", r200}}}, {"camera", true}}}, "camera"},
        {{OJson{{"reason", {{"tr", blank201}}}, {"camera", true}}}, "velorn.json: reason.tr zorunlu, ≤ 200"},
        {{OJson{{"reason", {{"tr", "a"}, {"en", blank201}}}, {"camera", true}}},
         "velorn.json: reason.tr zorunlu, ≤ 200"},
        // the first failing item ends the run
        {{permission("Camera", true), OJson{{"camera", true}}}, "velorn.json: bilinmeyen izin Camera"},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& i : c.items) shown += i.dump() + " ";
        EXPECT_EQ(parsed(c.items), c.expected) << shown;
    }
}

TEST(Permissions, ImportsGrantShared) {
    Manifest m;
    m.shared = Shared{};
    EXPECT_TRUE(manifest_parse_permissions(m)->empty());
    m.shared->imports.push_back({"acme.other", "notes"});
    auto map = manifest_parse_permissions(m);
    ASSERT_TRUE(map);
    EXPECT_EQ(permission_names(*map), std::vector<std::string>{"shared"});
    EXPECT_EQ(map->at("shared"), true);
}

TEST(Permissions, NetHostsAreLowerCaseSortedAndOnce) {
    auto map = manifest_parse_permissions(
        with_items({permission("net", {"B.example.org", "a.example.org", "b.example.org"})}));
    ASSERT_TRUE(map);
    EXPECT_EQ(manifest_net_hosts(*map), (std::vector<std::string>{"a.example.org", "b.example.org"}));
    EXPECT_EQ(map->at("net").dump(), R"(["B.example.org","a.example.org","b.example.org"])");
    auto user = manifest_parse_permissions(with_items({permission("net", {{"userHosts", true}})}));
    EXPECT_TRUE(manifest_net_hosts(*user).empty());
}

TEST(Permissions, UserHostsNeedNetUser) {
    EXPECT_FALSE(ext_allows_user_hosts(nullptr));
    Manifest m = with_items({permission("net", hosts(1))});
    EXPECT_FALSE(ext_allows_user_hosts(&m));
    m.permissions.push_back(permission("net", {{"userHosts", true}}));
    EXPECT_TRUE(ext_allows_user_hosts(&m));
    m.permissions.push_back(permission("nope", true));  // permissions that do not parse grant nothing
    EXPECT_FALSE(ext_allows_user_hosts(&m));
}

TEST(Permissions, PublicHosts) {
    const std::string label63(63, 'a');
    const std::string long_name = [] {
        std::string s;
        while (s.size() < 250) s += "abcdefghi.";
        return s.substr(0, 250) + "org";
    }();
    struct Case {
        std::string host;
        bool ok;
    };
    const Case cases[] = {
        {"api.example.org", true},
        {"API.Example.ORG", true},
        {"router.lan", true},
        {"x-1.example.org", true},
        {"1password.com", true},
        {"0xdead.example.org", true},
        {label63 + ".org", true},
        {label63 + "a.org", false},
        {long_name, true},
        {long_name + "x", false},
        {"", false},
        {"localhost", false},
        {"example", false},
        {"192.168.1.10", false},
        {"::1", false},
        {"[::1]", false},
        {"fe80::1", false},
        {"printer.local", false},
        {"db.internal", false},
        {"app.localhost", false},
        {"APP.LOCALHOST", false},
        {"a..b", false},
        {".example.com", false},
        {"example.com.", false},
        {"-a.com", false},
        {"a-.com", false},
        {"exa_mple.com", false},
        {"exa mple.com", false},
        {"ex\xC3\xA4mple.com", false},
        {"example.123", false},
        // numbers that resolvers and URL parsers read as IPv4 addresses
        {"127.1", false},
        {"2130706433", false},
        {"0x7f.0x1", false},
        {"0X7F.0X1", false},
        {"0x7f.0.0.1", false},
        {"017.0.0.1", false},
        {"1.2.3.4.5", false},
        {"0x.0x", false},
    };
    for (const auto& c : cases) EXPECT_EQ(public_host_ok(c.host), c.ok) << c.host;
}

}  // namespace permissions_test
}  // namespace velorn::core::ext
