#include "core/src/sync/config.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/sync/sync_test_util.hpp"

namespace velorn::core::sync {
namespace {

constexpr const char* k_minimal = R"({"roots": [], "mirrors": [], "lastSeq": 0, "paused": false})";

Result<SyncConfig> read(std::string_view text) { return read_sync_config_json(text, nullptr); }

TEST(SyncConfig, MinimalObjectTakesTheFileDefaults) {
    auto c = read(k_minimal);
    ASSERT_TRUE(c) << c.error().text();
    EXPECT_EQ(c->clip_max_mb, 20u);
    EXPECT_TRUE(c->clip_send_text && c->clip_send_image && c->clip_send_file);
    EXPECT_FALSE(c->clip_auto_send || c->clip_auto_receive);
    EXPECT_EQ(c->rescan_v, 0u);
    EXPECT_FALSE(c->device_id || c->device_key || c->slug || c->name || c->mirror_root || c->mirror_root_error);
}

TEST(SyncConfig, EmptyRecordIsWrittenAsTwentyOneLines) {
    auto text = write_sync_config_indented(SyncConfig{}, nullptr);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text,
              "{\n"
              "  \"deviceId\": null,\n  \"deviceKey\": null,\n  \"slug\": null,\n  \"name\": null,\n"
              "  \"roots\": [],\n  \"mirrors\": [],\n  \"mirrorRoot\": null,\n  \"lastSeq\": 0,\n"
              "  \"paused\": false,\n  \"clipAutoSend\": false,\n  \"clipAutoReceive\": false,\n"
              "  \"clipAutoReceiveFrom\": [],\n  \"clipMaxMb\": 0,\n  \"clipSendText\": false,\n"
              "  \"clipSendImage\": false,\n  \"clipSendFile\": false,\n  \"shareMirrors\": [],\n"
              "  \"secureRoots\": [],\n  \"rescanV\": 0\n"
              "}");
}

TEST(SyncConfig, ListsAndRecordsAreIndentedPerElement) {
    SyncConfig c;
    c.clip_auto_receive_from = {3, -4};
    c.roots.push_back(RootCfg{"/home/a/Docs", "Docs", "dir", "rw", true, std::nullopt});
    const std::string text = write_sync_config_indented(c, nullptr).value();
    EXPECT_NE(text.find("  \"clipAutoReceiveFrom\": [\n    3,\n    -4\n  ],\n"), std::string::npos) << text;
    EXPECT_NE(text.find("  \"roots\": [\n    {\n      \"localPath\": \"/home/a/Docs\",\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("disabledReason"), std::string::npos);
    auto back = read(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, c);
}

TEST(SyncConfig, MirrorRootErrorIsWrittenOnlyWhenItHoldsText) {
    auto from_null = read(R"({"roots":[],"mirrors":[],"lastSeq":0,"paused":false,"mirrorRootError":null})").value();
    EXPECT_FALSE(from_null.mirror_root_error);
    EXPECT_EQ(write_sync_config_indented(from_null, nullptr)->find("mirrorRootError"), std::string::npos);
    auto from_empty = read(R"({"roots":[],"mirrors":[],"lastSeq":0,"paused":false,"mirrorRootError":""})").value();
    EXPECT_EQ(from_empty.mirror_root_error, "");
    EXPECT_NE(write_sync_config_indented(from_empty, nullptr)->find("\"mirrorRootError\": \"\""), std::string::npos);
}

TEST(SyncConfig, DocumentsThatAreRefused) {
    struct Case {
        const char* text;
        const char* why;
    };
    const Case cases[] = {
        {"{}", "missing field `roots`"},
        {R"({"roots":[],"mirrors":[],"lastSeq":0})", "missing field `paused`"},
        {R"({"roots":[],"mirrors":[],"lastSeq":0,"paused":false,"paused":false})", "duplicate field `paused`"},
        {R"({"roots":[],"mirrors":[],"lastSeq":1.0,"paused":false})", "i64"},
        {R"({"roots":[],"mirrors":[],"lastSeq":null,"paused":false})", "i64"},
        {R"({"roots":[],"mirrors":[],"lastSeq":0,"paused":false,"clipMaxMb":4294967296})", "u32"},
        {R"({"roots":[],"mirrors":[],"lastSeq":0,"paused":false,"clipMaxMb":-1})", "u32"},
        {R"({"roots":[],"mirrors":[],"lastSeq":0,"paused":false,"deviceId":"42"})", "i64"},
        {R"({"roots":[],"mirrors":[],"lastSeq":0,"paused":0})", "boolean"},
        {R"({"Roots":[],"mirrors":[],"lastSeq":0,"paused":false})", "missing field `roots`"},
        {R"({"roots":null,"mirrors":[],"lastSeq":0,"paused":false})", "sequence"},
        {R"({"roots":[],"mirrors":[],"lastSeq":0,"paused":false,"clipAutoReceiveFrom":["3"]})", "i64"},
        {R"({"roots":[],"mirrors":[],"lastSeq":0,"paused":false,"x":[1,})", "parse"},
        {"\xEF\xBB\xBF{\"roots\":[],\"mirrors\":[],\"lastSeq\":0,\"paused\":false}", "byte-order mark"},
        {R"({"roots":[],"mirrors":[],"lastSeq":0,"paused":false} x)", "parse"},
        {R"([null,null,null,null,[],[],null,7])", "invalid length 8, expected struct SyncConfig with 20 elements"},
        {"42", "expected struct SyncConfig"},
    };
    for (const auto& c : cases) {
        auto r = read(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().code, "invalid_config");
        if (std::string(c.why) != "parse") {
            EXPECT_NE(r.error().text().find(c.why), std::string::npos) << r.error().text();
        }
    }
}

TEST(SyncConfig, DocumentsThatAreAccepted) {
    auto extra = read(R"({"roots":[],"mirrors":[],"lastSeq":-1,"paused":false,"clipMaxMb":4294967295,
                          "future":{"nested":[1,{"a":null}]},"clipAutoReceiveFrom":[3,-4]}  
)");
    ASSERT_TRUE(extra) << extra.error().text();
    EXPECT_EQ(extra->last_seq, -1);
    EXPECT_EQ(extra->clip_max_mb, 4294967295u);
    EXPECT_EQ(extra->clip_auto_receive_from, (std::vector<std::int64_t>{3, -4}));
    EXPECT_EQ(write_sync_config_indented(*extra, nullptr)->find("future"), std::string::npos);

    auto array = read(R"([null,null,null,null,[],[],null,7,true])");
    ASSERT_TRUE(array) << array.error().text();
    EXPECT_EQ(array->last_seq, 7);
    EXPECT_TRUE(array->paused);
    EXPECT_EQ(array->clip_max_mb, 20u);
}

TEST(SyncConfig, RecordRules) {
    using nlohmann::ordered_json;
    auto root = read_root_cfg(ordered_json::parse(R"({"localPath":"/a","relPath":"a","kind":"folder","mode":"RW",
                                                    "enabled":true,"disabledReason":null,"x":{}})"));
    ASSERT_TRUE(root);
    EXPECT_FALSE(root->disabled_reason);
    EXPECT_FALSE(root->is_file());
    EXPECT_NE(root->mode, "rw");
    EXPECT_EQ(root_cfg_json(*root).dump(), R"({"localPath":"/a","relPath":"a","kind":"folder","mode":"RW","enabled":true})");

    auto no_enabled = read_root_cfg(ordered_json::parse(R"({"localPath":"/a","relPath":"a","kind":"dir","mode":"rw"})"));
    ASSERT_FALSE(no_enabled);
    EXPECT_EQ(no_enabled.error().detail, "missing field `enabled`");
    auto short_array = read_root_cfg(ordered_json::parse(R"(["/a","a","dir","rw"])"));
    ASSERT_FALSE(short_array);
    EXPECT_EQ(short_array.error().detail, "invalid length 4, expected struct RootCfg with 6 elements");
    EXPECT_TRUE(read_root_cfg(ordered_json::parse(R"(["/a","a","dir","rw",true])")));

    struct IdCase {
        const char* json;
        bool ok;
    };
    for (const IdCase& c : {IdCase{"\"12\"", false}, IdCase{"12.0", false}, IdCase{"-5", true},
                            IdCase{"9223372036854775807", true}, IdCase{"9223372036854775808", false},
                            IdCase{"null", false}, IdCase{"1e3", false}}) {
        auto m = read_mirror_cfg(ordered_json::parse(std::string(R"({"sourceDeviceId":)") + c.json +
                                                     R"(,"sourcePath":"","enabled":true})"));
        EXPECT_EQ(m.has_value(), c.ok) << c.json;
    }
    // A repeated key inside a record refuses the whole document.
    auto dup = read(R"({"roots":[{"localPath":"/a","relPath":"a","kind":"dir","kind":"dir","mode":"rw","enabled":true}],
                        "mirrors":[],"lastSeq":0,"paused":false})");
    ASSERT_FALSE(dup);
    EXPECT_NE(dup.error().text().find("duplicate field `kind`"), std::string::npos);
}

TEST(SyncConfig, ShareMirrorWithUnsafeOwnerStaysInTheList) {
    auto c = read(R"({"roots":[],"mirrors":[],"lastSeq":0,"paused":false,"shareMirrors":[
        {"shareId":1,"ownerUsername":"..","deviceId":9,"deviceSlug":"pc","path":"a","kind":"dir","mode":"rw","enabled":true}]})");
    ASSERT_TRUE(c);
    ASSERT_EQ(c->share_mirrors.size(), 1u);
    EXPECT_NE(write_sync_config_indented(*c, nullptr)->find("\"ownerUsername\": \"..\""), std::string::npos);
}

TEST(SyncConfig, DeviceKeyIsSealedInTheFileAndNeverInTheClear) {
    test::ReversingSealer sealer;
    SyncConfig c;
    c.device_id = 42;
    c.device_key = "s3cr3t-key";
    auto text = write_sync_config_indented(c, &sealer);
    ASSERT_TRUE(text);
    EXPECT_EQ(text->find("s3cr3t-key"), std::string::npos);
    EXPECT_NE(text->find("\"deviceKey\": \"dpapi:"), std::string::npos);
    auto back = read_sync_config_json(*text, &sealer);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->device_key, "s3cr3t-key");

    // No sealer: the record is not written rather than written in the clear.
    auto unsealed = write_sync_config_indented(c, nullptr);
    ASSERT_FALSE(unsealed);
    EXPECT_EQ(unsealed.error().code, "key_seal");
    // A sealed key this computer cannot open reads as no key; the rest of the record stays.
    auto foreign = read_sync_config_json(*text, nullptr);
    ASSERT_TRUE(foreign);
    EXPECT_FALSE(foreign->device_key);
    EXPECT_EQ(foreign->device_id, 42);
    // A key kept in the clear by an earlier version is taken as it is; the next write seals it.
    auto legacy = read_sync_config_json(R"({"deviceKey":"plain","roots":[],"mirrors":[],"lastSeq":0,"paused":false})",
                                        &sealer);
    ASSERT_TRUE(legacy);
    EXPECT_EQ(legacy->device_key, "plain");
}

TEST(SyncConfig, CompactFormHidesTheKey) {
    SyncConfig c;
    c.device_key = "k";
    const std::string compact = write_sync_config_compact(c);
    EXPECT_TRUE(compact.starts_with(R"({"deviceId":null,"deviceKey":"***","slug":null)")) << compact;
    EXPECT_EQ(compact.find(' '), std::string::npos);
}

}  // namespace
}  // namespace velorn::core::sync
