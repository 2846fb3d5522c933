#include <gtest/gtest.h>

#include "app/src/ext/bridge/args.hpp"
#include "app/src/ext/bridge/perms.hpp"
#include "app/src/ext/bridge/methods/self.hpp"

namespace velorn::test_ext_bridge {
namespace readers_test {

using namespace app::ext;
using OJson = nlohmann::ordered_json;

TEST(BridgeReaders, RelativeServicePaths) {
    struct Case {
        std::string path;
        bool ok;
    };
    const std::vector<Case> cases = {
        {"kv/a", true},
        {"kv/a-b_c~d.e", true},
        {"kv?prefix=%20x&after=a b", true},
        {"kv/a%2Fb", true},
        {"kv/%41", true},
        {"/kv", false},
        {"", false},
        {"kv//a", false},
        {"kv/../x", false},
        {"kv/%2e%2E/x", false},
        {"kv/%2E", false},
        {"kv/a%2F..%2Fb", false},
        {"kv/a%5Cb", false},
        {"kv/a\\b", false},
        {"kv/a b", false},
        {"kv/a#x", false},
        {"kv?x=#", false},
        {"kv/%00", false},
        {"kv/%0a", false},
    };
    for (const auto& c : cases) {
        auto r = ext_rel_path_ok(c.path);
        EXPECT_EQ(r.has_value(), c.ok) << c.path;
        if (!r) {
            EXPECT_EQ(r.error().to_json().dump(), R"({"code":"bad_request","message":"geçersiz yol"})");
        } else {
            EXPECT_EQ(*r, c.path);
        }
    }
}

TEST(BridgeReaders, CloudScopesOfServerPaths) {
    struct Case {
        std::string method, path;
        std::optional<std::string> scope;
    };
    const std::vector<Case> cases = {
        {"POST", "cloud/files/abc/share", "share"},
        {"POST", "cloud/files/abc/share/", "share"},
        {"GET", "cloud/files/abc/share", std::nullopt},
        {"POST", "cloud/files/a/b/share", std::nullopt},
        {"GET", "Cloud/App?x=1", "app"},
        {"GET", "cloud/apps", std::nullopt},
        {"GET", "cloud/shares/7", "share"},
        // The service reads the path decoded: escaped letters and slashes name the same routes.
        {"GET", "%63loud/app/list", "app"},
        {"GET", "cloud%2Fapp", "app"},
        {"GET", "CLOUD/%53hares", "share"},
        {"POST", "cloud/fil%65s/abc/share", "share"},
        {"GET", "cloud/ap%70s", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(server_path_cloud_scope(c.method, c.path), c.scope) << c.path;
    // The method text is upper-cased before the check.
    const auto need = method_permission("server", OJson{{"method", "post"}, {"path", "cloud/files/x/share"}});
    EXPECT_EQ(need.name, "velorn.cloud");
    EXPECT_EQ(need.value, "share");
    EXPECT_EQ(method_permission("server", OJson{{"path", 5}}).kind, PermissionNeed::Kind::None);
}

// What the rest of the user's data needs, on the path as the service reads it.
TEST(BridgeReaders, ServiceDataScopesOfServerPaths) {
    struct Case {
        std::string method, path;
        std::optional<std::string> key;  // name.value, or none
    };
    const std::vector<Case> cases = {
        {"GET", "notes", "velorn.notes.read"},
        {"get", "Notes/1?folder=a", "velorn.notes.read"},
        {"DELETE", "notes/1", "velorn.notes.write"},
        {"GET", "%6eotes/1", "velorn.notes.read"},
        {"GET", "./notes/1", "velorn.notes.read"},
        {"GET", "//notes", "velorn.notes.read"},
        {"GET", "notes.json", std::nullopt},
        {"GET", "cloud/list?folderId=3", "velorn.cloud.read"},
        {"POST", "cloud/upload", "velorn.cloud.write"},
        {"GET", "cloud/app", "velorn.cloud.app"},
        {"POST", "cloud/files/9/share", "velorn.cloud.share"},
        {"GET", "mail/a/messages/INBOX/7", "velorn.mail.read"},
        {"PATCH", "mail/a/folders", "velorn.mail.send"},
        {"GET", "connections/1/secret", "velorn.connections.secrets"},
        {"GET", "connections/1", "velorn.connections.list"},
        {"POST", "push", "velorn.push"},
        {"GET", "pool?limit=5", "velorn.clipboard.read"},
        {"GET", "friends", "velorn.friends.read"},
        {"GET", "me", std::nullopt},
        {"PUT", "kv/notes", std::nullopt},
        {"GET", "handles/vly_1", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto need = server_path_need(c.method, c.path);
        std::optional<std::string> key;
        if (need.kind == PermissionNeed::Kind::Key) key = need.name + (need.value ? "." + *need.value : "");
        EXPECT_EQ(key, c.key) << c.method << " " << c.path;
    }
}

TEST(BridgeReaders, ReservedMembersAndLogText) {
    OJson args = OJson::parse(R"({"a":1,"__owner":"k","_b":2,"__vlConfirmed":true,"__":0})");
    drop_reserved_members(args);
    EXPECT_EQ(args.dump(), R"({"a":1,"_b":2})");
    OJson list = OJson::array({OJson{{"__owner", "k"}}});
    drop_reserved_members(list);
    EXPECT_EQ(list.dump(), R"([{"__owner":"k"}])");

    EXPECT_EQ(ext_log_text(OJson{{"msg", "a\nb\r\x1b[31m"}}), "a\\x0ab\\x0d\\x1b[31m");
    EXPECT_EQ(ext_log_text(OJson{{"msg", 5}}), "");
    EXPECT_EQ(ext_log_text(nullptr), "");
    std::string long_text;
    for (int i = 0; i < 2500; ++i) long_text += "ç";
    EXPECT_EQ(ext_log_text(OJson{{"msg", long_text}}), long_text.substr(0, 4000));
}

TEST(BridgeReaders, VisiblePageRule) {
    for (const char* m : {"print", "usb.open", "nfc.scan", "serial.request", "bluetooth.read"})
        EXPECT_TRUE(method_needs_visible_page(m)) << m;
    for (const char* m : {"usb.getDevices", "serial.close", "nfc.stop", "info", "notify", "usb.hid.close"})
        EXPECT_FALSE(method_needs_visible_page(m)) << m;
}

}  // namespace readers_test
}  // namespace velorn::test_ext_bridge
