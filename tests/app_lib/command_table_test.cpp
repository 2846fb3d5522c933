// The command table as the features fill it.

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "app/src/lib/command_catalog.hpp"
#include "app/src/startup/commands.hpp"

namespace velorn::app::lib {
namespace {

TEST(CommandTable, RegisteredCommandsKeepTheCataloguesMode) {
    CommandTable table;
    startup::register_all_commands(table);
    for (auto name : table.names()) {
        const CommandEntry* e = table.find(name);
        ASSERT_TRUE(e);
        const bool sync = e->mode != CommandMode::Async;
        EXPECT_EQ(sync, catalog_mode(name) == CatalogMode::Sync) << name;
    }
}

// The commands of the application's own areas (the shell and dispatch, the session token, the Secure
// Area, sync, file transfer, grants): every one is served.
TEST(CommandTable, ServesEveryCommandOfTheApplicationsOwnAreas) {
    struct Area {
        const char* name;
        std::vector<std::string_view> commands;
    };
    const std::vector<Area> areas = {
        {"application shell and command dispatch",
         {"android_battery_exempt", "android_battery_status", "android_bg_service", "android_clip_legacy",
          "android_clip_open_overlay", "android_clip_watch_status", "android_manufacturer",
          "android_move_to_back", "android_notif_granted", "android_notif_request",
          "android_open_app_settings", "android_storage_granted", "android_storage_request", "app_hostname",
          "app_install_kind", "app_open_path", "app_platform", "app_quit", "app_restart", "app_set_autostart",
          "app_set_ui_lang", "app_show", "dbg_log", "fs_grant_download_dir", "fs_release_grants",
          "pip_media_control", "pip_media_open", "pip_on_top_support", "secure_new_oid", "sysdeps_check",
          "sysdeps_install"}},
        {"core runtime and server API client",
         {"auth_token_clear", "auth_token_get", "auth_token_set"}},
        {"Secure Area, vaults and secrets",
         {"qr_decode", "secure_api", "secure_commit_setup", "secure_confirm_verify",
          "secure_device_public_key", "secure_device_self", "secure_discard_setup", "secure_download",
          "secure_fetch", "secure_forget_device", "secure_info", "secure_init", "secure_lock",
          "secure_move_out", "secure_names_decrypt", "secure_names_encrypt", "secure_new_recovery",
          "secure_password_score", "secure_prepare_setup", "secure_reencrypt_remote", "secure_rewrap_password",
          "secure_unlock_device", "secure_unlock_password", "secure_unlock_recovery", "secure_wrap_for",
          "vault_create", "vault_decrypt", "vault_is_unlocked", "vault_lock", "vault_rewrap", "vault_seal",
          "vault_unlock"}},
        {"file sync",
         {"device_settings_get", "device_settings_patch", "sync_apply_mirrors", "sync_bind_user",
          "sync_config", "sync_conflict_done", "sync_conflicts", "sync_default_mirror_root", "sync_download",
          "sync_fingerprint", "sync_local_path", "sync_open_device_folder", "sync_pause", "sync_pick_folder",
          "sync_pull_now", "sync_reconcile_secure_roots", "sync_register", "sync_rekey", "sync_rescan",
          "sync_reset_secure_roots", "sync_resume", "sync_set_mirror_root", "sync_set_mirrors",
          "sync_set_policy", "sync_set_roots", "sync_set_share_mirrors", "sync_start", "sync_status",
          "sync_stop", "sync_unlink"}},
        {"cloud file transfer",
         {"archive_create", "archive_extract", "archive_list", "dl_cancel", "dl_discard", "dl_start",
          "fs_pick_download_dir", "fs_pick_save_file", "secure_encrypt_staged", "upload_cancel",
          "upload_chunk", "upload_chunk_b64", "upload_open", "upload_resumable_discard",
          "upload_resumable_list", "upload_resume", "upload_scan_path", "upload_send", "upload_send_chunked",
          "upload_stage_path"}},
        {"extension packages and install records",
         {"ext_absorb_export", "ext_copies", "ext_list", "ext_prepare", "ext_refresh", "ext_sdk_download"}},
        {"link sessions and port tunnels",
         {"link_connect", "link_disconnect", "link_signal_in", "link_status", "link_tunnel_add", "link_tunnel_rm",
          "link_tunnels"}},
        {"service sharing",
         {"p2p_check_target", "p2p_host_peers", "p2p_host_start", "p2p_host_stop", "p2p_peer_gone", "p2p_signal_in"}},
        {"clipboard sync",
         {"clip_copy", "clip_pair", "clip_received", "clip_send_now", "clip_set_settings", "clip_settings",
          "clip_start", "clip_write_text"}},
        {"grants, consent and confirmation",
         {"grant_regrant", "grant_set", "grant_tunnel", "grants_hub_in", "grants_state",
          "security_confirm_pending", "usage_set"}},
        {"keyboard and mouse sharing: settings, audit, signals and permissions",
         {"kvm_audit", "kvm_devices", "kvm_enable", "kvm_open_permission_pane", "kvm_permissions", "kvm_portal_fix",
          "kvm_relaunch", "kvm_request_permission", "kvm_settings_get", "kvm_settings_set", "kvm_signal_in",
          "kvm_status", "kvm_wayland_grant", "kvm_wayland_test"}},
        {"voice rooms",
         {"voice_connect", "voice_devices", "voice_disconnect", "voice_join", "voice_leave", "voice_mute_player",
          "voice_set_deafened", "voice_set_devices", "voice_set_muted", "voice_set_volume"}},
        {"keyboard and mouse sharing: connect, switch, screens, emergency and disconnect",
         {"kvm_connect", "kvm_disconnect", "kvm_emergency_rearm", "kvm_emergency_stop", "kvm_monitors", "kvm_switch",
          "link_device_forget"}},
    };
    CommandTable table;
    startup::register_all_commands(table);
    for (const auto& area : areas) {
        for (auto name : area.commands) {
            EXPECT_TRUE(catalog_mode(name)) << area.name << ": " << name << " is not in the catalogue";
            EXPECT_TRUE(table.find(name)) << area.name << ": " << name << " is not served";
        }
    }
}

TEST(CommandTable, CatalogueNamesFollowTheNamingRule) {
    for (const auto& e : command_catalog()) {
        EXPECT_GE(e.name.size(), CommandTable::k_min_name) << e.name;
        EXPECT_LE(e.name.size(), CommandTable::k_max_name) << e.name;
        for (char c : e.name)
            EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') << e.name;
    }
}

TEST(CommandTable, FindsWholeNamesOnly) {
    CommandTable table;
    startup::register_all_commands(table);
    EXPECT_TRUE(table.find("app_show"));
    for (const char* near : {"App_show", "app_show ", "app_sho", "app_show_", "", "x"})
        EXPECT_FALSE(table.find(near)) << near;
}

TEST(CommandTableDeath, RefusesNamesOutsideTheCatalogueAndSecondRegistrations) {
    EXPECT_DEATH(
        {
            CommandTable t;
            t.add("made_up_command", CommandMode::Sync, {});
        },
        "not in the catalogue");
    EXPECT_DEATH(
        {
            CommandTable t;
            t.add("sysdeps_install", CommandMode::Sync, {});
        },
        "wrong mode");
    EXPECT_DEATH(
        {
            CommandTable t;
            t.add("app_show", CommandMode::Sync, {});
            t.add("app_show", CommandMode::Sync, {});
        },
        "twice");
}

}  // namespace
}  // namespace velorn::app::lib

namespace velorn::app::lib {
namespace {

// What the page's schema says of a command is what its registration reads: keys in reading order, their
// types and whether they may be left out; managed states are no arguments.
TEST(CommandTable, EntriesDescribeThePayloadArgumentsTheyRead) {
    CommandTable table;
    startup::register_all_commands(table);
    auto described = [&](std::string_view name) {
        std::vector<std::string> out;
        const CommandEntry* e = table.find(name);
        if (!e) return std::vector<std::string>{"(not registered)"};
        for (const auto& a : e->args) {
            out.push_back(std::string(a.key) + ":" + std::string(a.type) + (a.optional ? "?" : "") +
                          (a.record.empty() ? "" : "(record)"));
        }
        return out;
    };
    struct Case {
        std::string_view command;
        std::vector<std::string> args;
    };
    const std::vector<Case> cases = {
        {"app_platform", {}},
        {"app_about", {}},
        {"app_set_ui_lang", {"lang:string"}},
        {"sync_pause", {"paused:boolean"}},
        {"sync_stop", {"reason:string?"}},
        {"sync_set_policy", {"enabled:boolean", "bandwidthKbps:u32"}},
        {"sync_conflict_done", {"nodeId:i64"}},
        {"sync_register",
         {"token:string", "api:string", "name:string", "platform:string", "replaceDeviceId:i64?",
          "roots:record(record)", "mirrorRoot:string?", "emailCode:string?"}},
        {"auth_token_set", {"token:string"}},
        {"fs_release_grants", {"paths:string[]?"}},
        {"archive_create", {"format:string", "output:string", "items:string[]"}},
        {"dl_start", {"args:record(record)"}},
        {"link_view_keyframe", {"deviceId:i64", "monitor:string?"}},
    };
    for (const auto& c : cases) EXPECT_EQ(described(c.command), c.args) << c.command;
}

}  // namespace
}  // namespace velorn::app::lib
