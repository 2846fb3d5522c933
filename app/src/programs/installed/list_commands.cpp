// The front end's list of installed programs: replace the set, forget one, record later details.

#include <nlohmann/json.hpp>

#include <chrono>

#include "app/src/lib/command_register.hpp"
#include "app/src/programs/bridge/descriptor.hpp"
#include "app/src/programs/installed/commands.hpp"
#include "app/src/programs/installed/list_rules.hpp"
#include "app/src/programs/installed/programs_state.hpp"
#include "app/src/programs/ui/parts_forget.hpp"
#include "app/src/programs/ui/webdata_prune.hpp"
#include "core/src/base/utf8.hpp"
#include "core/src/ctx/blocking_pool.hpp"
#include "core/src/ctx/runtime.hpp"
#include "core/src/ext/checks.hpp"

#include <set>

namespace velorn::app::programs::installed {
namespace {

using lib::arg;
using lib::CommandContext;
using lib::CommandResult;

struct SyncItem {
    std::string id;
    std::string version;
    std::string platform;
    std::optional<std::string> name;

    static std::expected<SyncItem, std::string> from_arg(const nlohmann::json& v) {
        if (!v.is_object()) return std::unexpected("invalid type: expected struct SyncItem");
        SyncItem item;
        for (const char* key : {"id", "version", "platform"}) {
            auto it = v.find(key);
            if (it == v.end()) return std::unexpected(std::string("missing field `") + key + "`");
            if (!it->is_string()) return std::unexpected(std::string("invalid type for `") + key + "`, expected a string");
        }
        item.id = v["id"].get<std::string>();
        item.version = v["version"].get<std::string>();
        item.platform = v["platform"].get<std::string>();
        if (auto it = v.find("name"); it != v.end() && !it->is_null()) {
            if (!it->is_string()) return std::unexpected("invalid type for `name`, expected a string");
            item.name = it->get<std::string>();
        }
        return item;
    }
};

struct SyncItems {
    std::vector<SyncItem> items;
    static std::expected<SyncItems, std::string> from_arg(const nlohmann::json& v) {
        if (!v.is_array()) return std::unexpected("invalid type: expected a sequence");
        SyncItems out;
        for (const auto& e : v) {
            auto item = SyncItem::from_arg(e);
            if (!item) return std::unexpected(item.error());
            out.items.push_back(std::move(*item));
        }
        return out;
    }
};

// Programs that left the list: their interfaces and background parts end, and what was decided
// about them is forgotten, so nothing of theirs runs on or starts again at the next login.
void parts_forget_later(lib::App& app, std::vector<Installed> gone) {
    if (gone.empty()) return;
    app.runtime().blocking().post([&app, gone = std::move(gone)] {
        for (const auto& r : gone)
            if (!programs_list(app).get(r.id)) programs::ui::program_parts_forget(app, r.id, r);  // unless listed again
    });
}

lib::ReplyJson save_answer(const Result<>& saved) {
    return saved ? lib::ReplyJson(nullptr) : lib::ReplyJson(saved.error().text());
}

CommandResult installed_sync(CommandContext& ctx, SyncItems items) {
    // Started before the list changes; it reads the list again before each pass.
    programs::ui::program_webdata_prune(ctx.app(), std::chrono::seconds(1));
    auto& list = programs_list(ctx.app());
    auto held = list.lock();
    auto loaded = list.load_locked();
    auto& store = loaded.store;
    std::set<std::string> ids;
    for (const auto& i : items.items) ids.insert(i.id);
    std::vector<Installed> gone;
    for (const auto& [id, r] : store.programs)
        if (!ids.contains(id)) gone.push_back(r);
    std::erase_if(store.programs, [&](const auto& kv) { return !ids.contains(kv.first); });
    std::erase_if(store.openAllowed, [&](const auto& kv) { return !ids.contains(kv.first); });
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         ctx.app().clock().wall().time_since_epoch())
                         .count();
    for (const auto& i : items.items) {
        if (!core::ext::program_id_ok(i.id) || store.programs.contains(i.id)) continue;
        Installed r;
        r.id = i.id;
        r.version = cut_chars(i.version, 64);
        r.platform = cut_chars(i.platform, 32);
        if (i.name) r.name = program_name_clean(*i.name);
        r.installedAt = now < 0 ? 0 : now;
        store.programs.emplace(i.id, std::move(r));
    }
    auto saved = list.save_locked(store);
    held.unlock();
    if (saved) parts_forget_later(ctx.app(), std::move(gone));
    return save_answer(saved);
}

CommandResult installed_forget(CommandContext& ctx, std::string id) {
    auto& list = programs_list(ctx.app());
    auto held = list.lock();
    auto loaded = list.load_locked();
    std::optional<Installed> record;
    if (auto it = loaded.store.programs.find(id); it != loaded.store.programs.end()) record = it->second;
    loaded.store.programs.erase(id);
    loaded.store.openAllowed.erase(id);
    auto saved = list.save_locked(loaded.store);
    held.unlock();
    // Whether or not the list was saved: what runs of the program goes, then its views' data.
    ctx.app().runtime().blocking().post([&app = ctx.app(), id, record = std::move(record)] {
        programs::ui::program_parts_forget(app, id, record);
        programs::ui::program_webdata_prune(app);
    });
    return save_answer(saved);
}

CommandResult installed_meta(CommandContext& ctx, std::string id, std::string version,
                             std::optional<nlohmann::json> widget, std::optional<std::string> name,
                             std::optional<std::string> run_mode) {
    auto& list = programs_list(ctx.app());
    auto held = list.lock();
    auto loaded = list.load_locked();
    bool updated = false;
    auto it = loaded.store.programs.find(id);
    if (it != loaded.store.programs.end() && it->second.version == version) {
        auto& r = it->second;
        if (run_mode && (*run_mode == "embedded" || *run_mode == "external")) r.runMode = *run_mode;
        if (widget && !widget->is_null()) r.widget = program_widget_parse(*widget);
        if (name) r.name = program_name_clean(*name);
        updated = true;
    }
    auto saved = list.save_locked(loaded.store);
    if (!saved) return lib::ReplyJson(saved.error().text());
    return lib::ReplyJson(updated);
}

// The methods of the program's signed bridge that the account's other devices may call; none when it
// has no bridge this system can use.
lib::ReplyJson remote_methods_of(const Installed& r) {
    auto out = lib::ReplyJson::array();
    if (!r.bridge) return out;
    const auto descriptor = bridge::installed_bridge_descriptor(r);
    if (!descriptor) return out;
    for (const auto& m : descriptor->methods)
        if (m.remote) out.push_back(m.name);
    return out;
}

// What the main window lists of each installed program, in id order: what it is, what it can open and
// run, which of its methods could be called from the account's other devices, and nothing of how it is
// started.
CommandResult installed_list(CommandContext& ctx) {
    if (!ctx.from_main()) return fail(Error::message("forbidden"));
    auto records = programs_list(ctx.app()).snapshot();
    if (!records) return std::unexpected(records.error());
    auto out = lib::ReplyJson::array();
    for (const auto& r : *records) {
        lib::ReplyJson item;
        item["id"] = r.id;
        item["name"] = r.name ? lib::ReplyJson(*r.name) : lib::ReplyJson(nullptr);
        item["version"] = r.version;
        item["platform"] = r.platform;
        item["installedAt"] = r.installedAt;
        item["ui"] = r.ui.has_value();
        item["background"] = r.background.has_value();
        item["runMode"] = r.runMode ? lib::ReplyJson(*r.runMode) : lib::ReplyJson(nullptr);
        item["remoteMethods"] = remote_methods_of(r);
        out.push_back(std::move(item));
    }
    return out;
}

}  // namespace

void register_list_commands(lib::CommandTable& t) {
    lib::add_blocking(t, "program_installed_sync", installed_sync, arg<SyncItems>("items"));
    lib::add_blocking(t, "program_installed_forget", installed_forget, arg<std::string>("id"));
    lib::add_blocking(t, "program_installed_list", installed_list);
    lib::add_blocking(t, "program_installed_meta", installed_meta, arg<std::string>("id"), arg<std::string>("version"),
                  arg<std::optional<nlohmann::json>>("widget"), arg<std::optional<std::string>>("name"),
                  arg<std::optional<std::string>>("runMode"));
}

}  // namespace velorn::app::programs::installed
