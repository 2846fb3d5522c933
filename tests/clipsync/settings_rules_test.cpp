#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/src/clipsync/send_check.hpp"
#include "core/src/clipsync/settings.hpp"

namespace velorn::core::clipsync {
namespace settings_rules_test {

sync::SyncConfig config_with(std::uint32_t max_mb, bool text = true, bool image = true, bool file = true) {
    sync::SyncConfig c;
    c.clip_max_mb = max_mb;
    c.clip_send_text = text;
    c.clip_send_image = image;
    c.clip_send_file = file;
    return c;
}

TEST(ClipSettingsRules, StoredLimitIsNormalisedOnRead) {
    const std::pair<std::uint32_t, std::uint32_t> cases[] = {{0, 20}, {1, 1}, {20, 20}, {50, 50}, {51, 50}, {80, 50},
                                                             {4'294'967'295u, 50}};
    for (auto [stored, shown] : cases) {
        EXPECT_EQ(effective_max_mb(stored), shown) << stored;
        EXPECT_EQ(clip_settings_json(config_with(stored))["maxMb"], shown) << stored;
    }
    EXPECT_EQ(effective_limit_bytes(80), 52'428'800u);
}

TEST(ClipSettingsRules, SettingsRecordKeysInOrder) {
    sync::SyncConfig c = config_with(0, true, false, true);
    c.clip_auto_send = true;
    c.clip_auto_receive_from = {3, 9};
    EXPECT_EQ(clip_settings_json(c).dump(),
              R"({"autoSend":true,"autoReceiveFrom":[3,9],"maxMb":20,"sendText":true,"sendImage":false,"sendFile":true})");
    EXPECT_EQ(clip_settings_json(sync::SyncConfig{}).dump(),
              R"({"autoSend":false,"autoReceiveFrom":[],"maxMb":20,"sendText":false,"sendImage":false,"sendFile":false})");
}

TEST(ClipSettingsRules, SetSettingsNormalises) {
    struct Case {
        std::optional<std::uint64_t> max_mb;
        std::vector<std::int64_t> from;
        std::uint32_t stored_mb;
        std::vector<std::int64_t> stored_from;
        bool receive;
    };
    const Case cases[] = {
        {std::nullopt, {}, 20, {}, false},
        {0, {5, 3, 5}, 1, {3, 5}, true},
        {50, {-2, 7}, 50, {-2, 7}, true},
        {51, {1}, 50, {1}, true},
        {4'294'967'296ull, {}, 50, {}, false},
        {33, {9, 9, 9}, 33, {9}, true},
    };
    for (const auto& c : cases) {
        sync::SyncConfig cfg = config_with(44, true, false, true);
        clip_settings_apply(cfg, {true, c.from, c.max_mb, std::nullopt, std::nullopt, std::nullopt});
        EXPECT_EQ(cfg.clip_max_mb, c.stored_mb);
        EXPECT_EQ(cfg.clip_auto_receive_from, c.stored_from);
        EXPECT_EQ(cfg.clip_auto_receive, c.receive);
        EXPECT_TRUE(cfg.clip_auto_send);
        // switches not given keep their stored values
        EXPECT_TRUE(cfg.clip_send_text);
        EXPECT_FALSE(cfg.clip_send_image);
        EXPECT_TRUE(cfg.clip_send_file);
    }
    sync::SyncConfig cfg = config_with(20);
    clip_settings_apply(cfg, {false, {}, std::nullopt, false, std::nullopt, false});
    EXPECT_FALSE(cfg.clip_send_text);
    EXPECT_TRUE(cfg.clip_send_image);
    EXPECT_FALSE(cfg.clip_send_file);
}

TEST(ClipSettingsRules, PairAddsAndRemovesPeers) {
    struct Case {
        std::vector<std::int64_t> from;
        bool auto_send;
        std::int64_t peer;
        bool on;
        std::vector<std::int64_t> stored;
        bool stored_send;
    };
    const Case cases[] = {
        {{}, false, 7, true, {7}, true},
        {{7}, true, 7, false, {}, false},
        {{3, 7}, true, 7, false, {3}, true},
        {{3, 7}, false, 7, false, {3}, false},
        {{7, 3}, false, 7, true, {3, 7}, true},
        {{3}, true, 9, false, {3}, true},
    };
    for (const auto& c : cases) {
        sync::SyncConfig cfg;
        cfg.clip_auto_receive_from = c.from;
        cfg.clip_auto_send = c.auto_send;
        clip_pair_apply(cfg, c.peer, c.on);
        EXPECT_EQ(cfg.clip_auto_receive_from, c.stored) << c.peer << c.on;
        EXPECT_EQ(cfg.clip_auto_send, c.stored_send) << c.peer << c.on;
        EXPECT_EQ(cfg.clip_auto_receive, !c.stored.empty());
    }
}

TEST(ClipAdmission, KindsSwitchesAndLimits) {
    struct Case {
        sync::SyncConfig cfg;
        std::string_view kind;
        std::uint64_t size;
        std::optional<std::uint32_t> skipped_limit;  // none: sent
    };
    const Case cases[] = {
        {config_with(20), "text", 262'144, std::nullopt},
        {config_with(20), "text", 262'145, 20},
        {config_with(0), "text", 270'000, 20},
        {config_with(1), "text", 262'145, 1},
        {config_with(20, false), "text", 1, 0},
        {config_with(20), "image", 20'971'520, std::nullopt},
        {config_with(20), "image", 20'971'521, 20},
        {config_with(20, true, false), "image", 10, 0},
        {config_with(20), "file", 31'457'280, 20},
        {config_with(50), "file", 31'457'280, std::nullopt},
        {config_with(80), "file", 52'428'801, 50},
        {config_with(20, true, true, false), "file", 0, 0},
        {config_with(20, true, true, false), "folder", 0, 0},
        {config_with(0), "file", 0, std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = clip_send_check(c.cfg, c.kind, c.size, std::nullopt);
        ASSERT_EQ(got.has_value(), c.skipped_limit.has_value()) << c.kind << " " << c.size;
        if (got) {
            EXPECT_EQ(got->limit_mb, *c.skipped_limit) << c.kind << " " << c.size;
            EXPECT_EQ(got->kind, c.kind);
            EXPECT_EQ(got->size, c.size);
        }
    }
}

TEST(ClipAdmission, SkippedRecordForm) {
    auto text = clip_send_check(config_with(20), "text", 262'145, std::nullopt);
    ASSERT_TRUE(text);
    EXPECT_EQ(clip_skipped_json(*text).dump(), R"({"kind":"text","size":262145,"limitMb":20,"name":null})");
    auto image = clip_send_check(config_with(20, true, false), "image", 123, "pano.png");
    ASSERT_TRUE(image);
    EXPECT_EQ(clip_skipped_json(*image).dump(), R"({"kind":"image","size":123,"limitMb":0,"name":"pano.png"})");
}

}  // namespace settings_rules_test
}  // namespace velorn::core::clipsync
