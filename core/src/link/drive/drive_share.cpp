#include "core/src/link/drive/drive_share.hpp"

#include <fmt/format.h>

#include "core/src/base/dialog_text.hpp"
#include "core/src/link/chan/fs/client.hpp"

namespace velorn::core::link::drive {

ctx::ConfirmPrompt drive_show_prompt(const std::string& volume_label, bool english) {
    // The label is the volume's, made by whoever made the stick: shown as text, it cannot add a line
    // or turn the rest of the prompt around.
    const std::string label = dialog_text(volume_label);
    ctx::ConfirmPrompt p;
    p.kind = "drive_share";
    p.timeout_secs = 120;
    if (english) {
        p.title = "Show USB drive?";
        p.message = fmt::format(
            "Devices you allowed to browse your drives will see \"{}\" again and can download its files (read-only).", label);
        p.confirm_label = "Show";
        p.cancel_label = "Cancel";
    } else {
        p.title = "USB bellek gösterilsin mi?";
        p.message = fmt::format(
            "Sürücülerine gözatma izni verdiğin cihazlar \"{}\" belleğini yeniden görür ve dosyalarını indirebilir (salt okunur).",
            label);
        p.confirm_label = "Göster";
        p.cancel_label = "Vazgeç";
    }
    return p;
}

ctx::ConfirmPrompt drive_write_prompt(const std::string& volume_label, bool english) {
    const std::string label = dialog_text(volume_label);
    ctx::ConfirmPrompt p;
    p.kind = "drive_write";
    p.timeout_secs = 120;
    if (english) {
        p.title = "Allow writing to USB drive?";
        p.message = fmt::format(
            "Devices on your Velorn account will be able to ADD, RENAME and PERMANENTLY DELETE files on \"{}\" (there is no trash).\n\nAllow writing?",
            label);
        p.confirm_label = "Allow writing";
        p.cancel_label = "Cancel";
    } else {
        p.title = "USB belleğe yazmaya izin verilsin mi?";
        p.message = fmt::format(
            "Velorn hesabındaki cihazlar \"{}\" üzerinde dosya EKLEYEBİLİR, ADINI DEĞİŞTİREBİLİR ve KALICI OLARAK SİLEBİLİR (çöp kutusu yok).\n\nYazmaya izin verilsin mi?",
            label);
        p.confirm_label = "Yazmaya izin ver";
        p.cancel_label = "Vazgeç";
    }
    return p;
}

DriveShareEnv default_drive_share_env() {
    DriveShareEnv env;
    env.store = drive_store();
    auto host = ctx::core_host();
    env.english = host ? host->env_ui_english() : false;
    env.confirm = [](const ctx::ConfirmPrompt& prompt) {
        auto h = ctx::core_host();
        if (!h) return false;
        auto answer = h->env_confirm(prompt).join();
        return answer && *answer;
    };
    return env;
}

namespace {

std::expected<nlohmann::ordered_json, std::string> remote_list(const DriveShareEnv& env,
                                                               std::int64_t device_id) {
    auto client = chan::fs::fs_channel_open(device_id);
    if (!client) return std::unexpected(client.error());
    // The list the peer already sent is answered at once; only before the first one is it waited for.
    auto value = (*client)->drives();
    if (value.version == 0) {
        auto next = (*client)->wait_drives(0, env.remote_wait);
        if (!next) return std::unexpected("fs_timeout");
        value = *next;
    }
    auto drives = nlohmann::ordered_json::array();
    for (const auto& d : value.list.value_or(std::vector<RemoteDrive>{}))
        drives.push_back(chan::fs::remote_drive_json(d));
    return nlohmann::ordered_json{{"drives", std::move(drives)}};
}

template <class T>
T member(const nlohmann::json& action, const char* key, T fallback) {
    if (!action.is_object()) return fallback;
    const auto it = action.find(key);
    if (it == action.end()) return fallback;
    if constexpr (std::is_same_v<T, bool>) return it->is_boolean() ? it->get<bool>() : fallback;
    else return it->is_string() ? it->get<std::string>() : fallback;
}

}  // namespace

std::expected<nlohmann::ordered_json, std::string> link_drives_action(const DriveShareEnv& env,
                                                                      std::optional<std::int64_t> device_id,
                                                                      const nlohmann::json& action) {
    if (device_id) return remote_list(env, *device_id);
    auto& store = *env.store;
    if (action.is_null()) return store.local_json();
    const auto op = member<std::string>(action, "op", "");
    const auto id = member<std::string>(action, "id", "");
    const bool on = member<bool>(action, "on", false);
    if (op == "share" && on) {
        auto label = store.label(id);
        if (!label) return std::unexpected("fs_gone");
        if (!store.is_shared(id) && env.confirm && env.confirm(drive_show_prompt(*label, env.english))) {
            if (auto err = store.show_confirmed(id)) return std::unexpected(*err);
        }
    } else if ((op == "share" && !on) || op == "unshare") {
        store.restrict(id, true);
    } else if (op == "write" && on) {
        auto label = store.label(id);
        if (!label) return std::unexpected("fs_gone");
        if (!store.is_shared(id)) return std::unexpected("fs_not_shared");
        if (env.confirm && env.confirm(drive_write_prompt(*label, env.english))) {
            if (auto err = store.allow_write_confirmed(id)) return std::unexpected(*err);
        }
    } else if (op == "write") {
        store.restrict(id, false);
    } else if (op == "eject") {
        if (auto err = store.eject(id)) return std::unexpected(*err);
    } else {
        return std::unexpected("bad_request");
    }
    return store.local_json();
}

}  // namespace velorn::core::link::drive
