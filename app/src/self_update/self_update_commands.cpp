#include "app/src/self_update/self_update_commands.hpp"

#include "app/src/lib/app.hpp"
#include "app/src/lib/command_register.hpp"
#include "app/src/lib/main_window.hpp"
#include "app/src/self_update/pending_update.hpp"
#include "app/src/self_update/progress_gate.hpp"
#include "app/src/self_update/release.hpp"
#include "app/src/self_update/self_update_state.hpp"
#include "core/src/ctx/spawn.hpp"

namespace velorn::app::self_update {

using lib::App;
using lib::CommandContext;
using lib::CommandResult;
using lib::CommandTable;
using lib::Reply;
using lib::k_main_label;

namespace {

using self_update::PendingUpdateSlot;
using self_update::SelfUpdateState;

Error forbidden() { return Error::message("forbidden"); }
Error as_text(const Error& e) { return Error::message(e.text()); }

// Clears the download guard however the download ends.
struct BusyRelease {
    std::atomic<bool>& busy;
    ~BusyRelease() { busy.store(false); }
};

boost::asio::awaitable<CommandResult> self_update_prepare(CommandContext& ctx) {
    if (!ctx.from_main()) co_return fail(forbidden());
    App& app = ctx.app();
    auto state = app.states().get<SelfUpdateState>();
    auto slot = app.states().get<PendingUpdateSlot>();
    const std::string kind = state ? state->install_kind() : std::string("standard");
    if (!state || !slot || !self_update::install_kind_direct(kind)) co_return fail(Error::message("not_direct:" + kind));

    auto updater = self_update::Updater::build(state->config());
    if (!updater) co_return fail(as_text(updater.error()));
    auto found = co_await updater->check();
    if (!found) co_return fail(as_text(found.error()));
    if (!*found) co_return Reply();
    const std::string version = (*found)->version;
    const std::optional<std::string> waiting = slot->version();
    if (waiting == version) co_return Reply(lib::ReplyJson(version));
    // A release no newer than the one that waits is not taken: the waiting update stays.
    if (waiting && !self_update::version_newer(version, *waiting)) co_return Reply();
    if (state->busy.exchange(true)) co_return fail(Error::message("busy"));
    Result<std::vector<std::uint8_t>> package;
    {
        BusyRelease release{state->busy};
        auto gate = std::make_shared<self_update::ProgressGate>();
        auto send = [&app, gate](std::uint64_t got, std::uint64_t total) {
            if (got <= gate->got) return;
            if (gate->on_chunk(got - gate->got, total)) {
                app.emit(shell::EventTarget::label(k_main_label), "self-update-progress",
                         nlohmann::ordered_json{{"got", gate->got}, {"total", gate->total}});
            }
        };
        package = co_await updater->download(**found, send);
        if (package) send(package->size(), gate->total);
    }
    if (!package) co_return fail(as_text(package.error()));
    // Another version may have been put in the slot meanwhile: the newer one stays.
    if (!slot->put_if_newer({version, std::move(*package)})) co_return Reply();
    co_return Reply(lib::ReplyJson(version));
}

CommandResult self_update_pending(CommandContext& ctx) {
    if (!ctx.from_main()) return fail(forbidden());
    auto slot = ctx.app().states().get<PendingUpdateSlot>();
    auto version = slot ? slot->version() : std::nullopt;
    if (!version) return Reply();
    return lib::ReplyJson(*version);
}

CommandResult self_update_discard(CommandContext& ctx) {
    if (!ctx.from_main()) return fail(forbidden());
    if (auto slot = ctx.app().states().get<PendingUpdateSlot>()) (void)slot->take();
    return Reply();
}

}  // namespace

void register_self_update_commands(CommandTable& t) {
    add_async(t, "self_update_prepare", self_update_prepare);
    add_sync(t, "self_update_pending", self_update_pending);
    add_sync(t, "self_update_discard", self_update_discard);
}

}  // namespace velorn::app::self_update
