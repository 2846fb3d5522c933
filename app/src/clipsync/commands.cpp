#include "app/src/clipsync/commands.hpp"

// g++ 12 reports the coroutine frame's sized delete of Boost.Asio's awaitable as mismatched (a false
// positive of its inlining).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <nlohmann/json.hpp>

#include <future>

#include "app/src/clipsync/clipsync_feature.hpp"
#include "app/src/lib/app.hpp"
#include "app/src/lib/command_register.hpp"
#include "app/src/sync/sync_feature.hpp"
#include "core/src/base/json_strict.hpp"
#include "core/src/base/log.hpp"
#include "core/src/clipsync/hashes.hpp"
#include "core/src/clipsync/item.hpp"
#include "core/src/clipsync/receive.hpp"
#include "core/src/clipsync/send.hpp"
#include "core/src/clipsync/send_now.hpp"
#include "core/src/clipsync/settings.hpp"
#include "core/src/link/caps_registry/nudge.hpp"
#include "core/src/sync/device/sync_env.hpp"
#include "platform/include/clipboard.hpp"

namespace velorn::app::clipsync {
namespace {

inline constexpr log::Target k_log{"app::clipsync"};

using lib::arg;
using lib::CommandContext;
using lib::CommandResult;
using lib::Reply;
using Feature = std::shared_ptr<sync::SyncFeature>;

const auto st = lib::state<sync::SyncFeature>("st");
const auto clip_state = lib::state<ClipSyncFeature>("clip");

// The `item` argument, read by the item record's rules.
struct ItemArg {
    core::clipsync::ClipItem item;
    static std::expected<ItemArg, std::string> from_arg(const nlohmann::json& v) {
        auto value = parse_ordered_json(v.dump());
        if (!value) return std::unexpected(value.error().text());
        auto item = core::clipsync::clip_item_from_json(*value);
        if (!item) return std::unexpected(item.error().text());
        return ItemArg{std::move(*item)};
    }
};

// Waits on this blocking-pool thread for a clipboard write answered on the GTK thread.
Result<> clip_wait_write(const std::function<void(platform::Clipboard::WriteDone)>& write) {
    auto answer = std::make_shared<std::promise<Result<>>>();
    auto future = answer->get_future();
    write([answer](Result<> r) { answer->set_value(std::move(r)); });
    return future.get();
}

// Whether the item's device is still one this computer takes clips from, by the list as it stands
// now: a device taken off it while the service held a fetch is not applied.
bool clip_receive_still_allowed(sync::SyncFeature& f, const core::clipsync::ClipItem& item) {
    const auto config = f.state().with([](const core::sync::SyncRecord& r) { return r.config; });
    return core::clipsync::clip_receive_allowed(config, item);
}

using StillAllowed = bool (*)(sync::SyncFeature&, const core::clipsync::ClipItem&);

// Puts the item's content on the clipboard: text or picture, never a file; false when `still`, asked
// once the content is fetched, refuses it. Both hashes are recorded before the write, so the watcher
// does not send the content back: for a picture, the hash of the PNG the clipboard will serve, which
// is what the watcher reads.
Result<bool> clip_apply_received(sync::SyncFeature& f, ClipSyncFeature& clip, const core::clipsync::ClipItem& item,
                                 const core::net::CancelToken& session, StillAllowed still = nullptr) {
    auto payload = VL_TRY(core::clipsync::clip_fetch_payload(f.state(), item, session));
    if (session->load()) return fail("cancelled");  // signed out while it was fetched
    if (payload.kind == core::clipsync::ClipPayload::Kind::Text) {
        if (still && !still(f, item)) return false;
        clip.hashes.note_written(payload.fingerprint);
        VL_TRY(clip_wait_write([&](auto done) { clip.clipboard->write_text(std::move(payload.bytes), done); }));
        return true;
    }
    auto png = VL_TRY(platform::clipboard_image_png(payload.bytes));
    if (still && !still(f, item)) return false;
    clip.hashes.note_written(core::clipsync::text_fingerprint(png));
    VL_TRY(clip_wait_write([&](auto done) { clip.clipboard->write_image(std::move(png), done); }));
    return true;
}

// What a send or fetch starting now carries; "not_ready" while signed out.
Result<core::net::CancelToken> clip_session(const ClipSyncFeature& clip) {
    auto session = clip.session();
    if (!session) return fail("not_ready");
    return session;
}

// The ensure step: a configuration to read and a folder to save into, "nouser" while no user is bound.
void clip_ensure(sync::SyncFeature& f) { core::sync::device::sync_user_key(f.state(), f.data_dir()); }

// Changes the configuration and saves it in one lock section; the saved copy's settings. A failed
// save is logged: the settings stay in force in memory.
nlohmann::ordered_json clip_change(sync::SyncFeature& f, const std::function<void(core::sync::SyncConfig&)>& change) {
    return f.state().with([&](core::sync::SyncRecord& r) {
        change(r.config);
        if (auto saved = f.state().save_config_locked(r); !saved) {
            k_log.warn("pano: ayarlar kaydedilemedi: {}", saved.error().text());
        }
        return core::clipsync::clip_settings_json(r.config);
    });
}

CommandResult clip_settings(CommandContext&, Feature f) {
    clip_ensure(*f);
    return Reply(f->state().with([](core::sync::SyncRecord& r) { return core::clipsync::clip_settings_json(r.config); }));
}

CommandResult clip_set_settings(CommandContext& ctx, Feature f, std::shared_ptr<ClipSyncFeature> clip, bool auto_send, std::vector<std::int64_t> from,
                                std::optional<std::uint32_t> max_mb, std::optional<bool> send_text,
                                std::optional<bool> send_image, std::optional<bool> send_file) {
    clip_ensure(*f);
    core::clipsync::ClipSettingsArgs args{auto_send, std::move(from), max_mb, send_text, send_image, send_file};
    auto saved = clip_change(*f, [&](core::sync::SyncConfig& c) { core::clipsync::clip_settings_apply(c, args); });
    clip->start_watcher(ctx.app(), f);
    return Reply(saved);
}

CommandResult clip_start(CommandContext& ctx, Feature f, std::shared_ptr<ClipSyncFeature> clip) {
    clip_ensure(*f);
    clip->start_watcher(ctx.app(), f);
    return Reply();
}

boost::asio::awaitable<CommandResult> clip_pair(CommandContext& ctx, Feature f, std::shared_ptr<ClipSyncFeature> clip,
                                                std::int64_t peer, bool on) {
    if (peer < 1) co_return fail("bad_request");
    // Named before the co_await: g++ 12 mishandles non-trivial temporaries inside a co_await expression.
    std::move_only_function<CommandResult()> job = [f, peer, on]() -> CommandResult {
        clip_ensure(*f);
        // Read and write in one lock section: two pair changes at once both land.
        return Reply(clip_change(*f, [&](core::sync::SyncConfig& c) { core::clipsync::clip_pair_apply(c, peer, on); }));
    };
    auto blocking = lib::run_blocking(std::move(job));
    auto settings = co_await std::move(blocking);
    if (!settings) co_return settings;
    clip->start_watcher(ctx.app(), f);
    namespace cr = core::link::caps_registry;
    auto nudge = cr::caps_nudge_request(cr::caps_api_client(), "clip_auto", on ? "on" : "off", peer);
    auto nudged = co_await std::move(nudge);
    nlohmann::ordered_json answer = nlohmann::ordered_json::object();
    answer["settings"] = VL_CO_TRY(parse_ordered_json(settings->text()));
    answer["peerError"] = nudged ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(nudged.error());
    co_return Reply(answer);
}

boost::asio::awaitable<CommandResult> clip_received(CommandContext& ctx, Feature f, std::shared_ptr<ClipSyncFeature> clip,
                                                    ItemArg arg) {
    std::move_only_function<CommandResult()> job = [&app = ctx.app(), f, clip, given = std::move(arg.item)]() -> CommandResult {
        const auto session = VL_TRY(clip_session(*clip));
        const auto config = f->state().with([](const core::sync::SyncRecord& r) { return r.config; });
        if (!core::clipsync::clip_receive_allowed(config, given)) return Reply(lib::ReplyJson(false));
        // The page's copy is not trusted: the service's record of that id decides and is applied.
        auto item = core::clipsync::clip_fetch_item(f->state(), given.id, session);
        if (!item) return std::unexpected(std::move(item.error()));
        if (!clip_receive_still_allowed(*f, *item)) return Reply(lib::ReplyJson(false));
        if (!clip->seen.insert(item->id)) return Reply(lib::ReplyJson(true));
        auto applied = clip_apply_received(*f, *clip, *item, session, clip_receive_still_allowed);
        // Not applied (refused or failed): the same item given again is looked at anew.
        if (!applied || !*applied) clip->seen.erase(item->id);
        if (!applied) return std::unexpected(std::move(applied.error()));
        // Every window hears what came in, as it hears what went out (`clip:sent`): the service's
        // record of the item, never the copy the caller handed in.
        if (*applied) app.emit_all("clip:received", core::clipsync::clip_item_json(*item));
        return Reply(lib::ReplyJson(*applied));
    };
    auto task = lib::run_blocking(std::move(job));
    co_return co_await std::move(task);
}

boost::asio::awaitable<CommandResult> clip_copy(CommandContext&, Feature f, std::shared_ptr<ClipSyncFeature> clip,
                                                ItemArg arg) {
    std::move_only_function<CommandResult()> job = [f, clip, item = std::move(arg.item)]() -> CommandResult {
        const auto session = VL_TRY(clip_session(*clip));
        VL_TRY(clip_apply_received(*f, *clip, item, session));
        return Reply();
    };
    auto task = lib::run_blocking(std::move(job));
    co_return co_await std::move(task);
}

// A sensitive text is held back from sync (both hashes recorded before the write) and wiped a minute
// later if still there. When the write fails the hashes go back to what they were, so the user's own
// next copy of that text is still sent.
boost::asio::awaitable<CommandResult> clip_write_text(CommandContext&, std::shared_ptr<ClipSyncFeature> clip,
                                                      std::string text, std::optional<bool> sensitive) {
    std::move_only_function<CommandResult()> job = [clip, text = std::move(text), sensitive]() mutable -> CommandResult {
        const bool hold_back = sensitive.value_or(false);
        const std::string hash = core::clipsync::text_fingerprint(text);
        std::optional<core::clipsync::ClipHashes::Pair> before;
        if (hold_back) before = clip->hashes.note_written(hash);
        // A sensitive text carries the password manager's hint: clipboard histories leave it out.
        auto written = clip_wait_write([&](auto done) {
            if (hold_back) clip->clipboard->write_secret_text(std::move(text), done);
            else clip->clipboard->write_text(std::move(text), done);
        });
        if (!written) {
            if (before) clip->hashes.restore(*before, hash);
            return std::unexpected(std::move(written.error()));
        }
        if (hold_back) clip->wipe.schedule(hash);
        return Reply();
    };
    auto task = lib::run_blocking(std::move(job));
    co_return co_await std::move(task);
}

// Sends what the clipboard holds now; the answer is the stored item.
boost::asio::awaitable<CommandResult> clip_send_now(CommandContext& ctx, Feature f, std::shared_ptr<ClipSyncFeature> clip) {
    std::move_only_function<CommandResult()> job = [f, clip, app = &ctx.app()]() -> CommandResult {
        const auto session = VL_TRY(clip_session(*clip));
        const auto config = f->state().with([](const core::sync::SyncRecord& r) { return r.config; });
        auto sent = core::clipsync::clip_send_now(*clip->clipboard, config, clip->hashes, clip_sender(*app, f, session));
        if (!sent) return std::unexpected(std::move(sent.error()));
        return Reply::raw(core::clipsync::clip_item_write(*sent));
    };
    auto task = lib::run_blocking(std::move(job));
    co_return co_await std::move(task);
}

}  // namespace

void register_clipsync_commands(lib::CommandTable& t) {
    lib::add_blocking(t, "clip_settings", clip_settings, st);
    lib::add_blocking(t, "clip_set_settings", clip_set_settings, st, clip_state, arg<bool>("autoSend"),
                  arg<std::vector<std::int64_t>>("autoReceiveFrom"), arg<std::optional<std::uint32_t>>("maxMb"),
                  arg<std::optional<bool>>("sendText"), arg<std::optional<bool>>("sendImage"),
                  arg<std::optional<bool>>("sendFile"));
    lib::add_blocking(t, "clip_start", clip_start, st, clip_state);
    lib::add_async(t, "clip_pair", clip_pair, st, clip_state, arg<std::int64_t>("peer"), arg<bool>("on"));
    lib::add_async(t, "clip_received", clip_received, st, clip_state, arg<ItemArg>("item"));
    lib::add_async(t, "clip_copy", clip_copy, st, clip_state, arg<ItemArg>("item"));
    lib::add_async(t, "clip_send_now", clip_send_now, st, clip_state);
    lib::add_async(t, "clip_write_text", clip_write_text, clip_state, arg<std::string>("text"),
                   arg<std::optional<bool>>("sensitive"));
    register_clip_paste_commands(t);
}

}  // namespace velorn::app::clipsync
