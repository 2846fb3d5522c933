#include "app/src/kvm/control_commands.hpp"

// g++ 12 at -O2 pairs the coroutine frame's recycling allocator with the wrong delete (false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <mutex>

#include "app/src/kvm/kvm_state.hpp"
#include "app/src/lib/app.hpp"
#include "app/src/lib/command_register.hpp"
#include "core/src/base/log.hpp"
#include "core/src/ctx/spawn.hpp"
#include "core/src/kvm/session/audit_log.hpp"
#include "core/src/kvm/session/peer_keys.hpp"
#include "core/src/link/service/link_service.hpp"

namespace velorn::app::kvm {
namespace {

inline constexpr log::Target k_log{"app::kvm"};

using boost::asio::awaitable;
using lib::arg;
using lib::CommandContext;
using lib::CommandResult;
using lib::Reply;
using lib::state;

Error control_coded(std::string code) { return Error::message(std::move(code)); }

// The controller's answer: null on success, its error text, or "closed" when it is not running or
// stopped before answering.
awaitable<CommandResult> controller_answer(std::optional<core::ctx::Pending<Result<>>> posted) {
    if (!posted) co_return fail(control_coded("closed"));
    auto joined = co_await core::ctx::async_join(std::move(*posted));
    if (!joined) co_return fail(control_coded("closed"));
    if (!*joined) co_return fail(control_coded(joined->error().code));
    co_return Reply();
}

awaitable<CommandResult> kvm_connect(CommandContext& ctx, std::shared_ptr<KvmShared> kvm, std::int64_t device_id) {
    if (!ctx.from_main()) co_return fail(control_coded("forbidden"));
    // Posted before the wait: g++ 12 mishandles a conditional inside a co_await expression.
    const auto post = kvm->hooks().connect;
    std::optional<core::ctx::Pending<Result<>>> posted;
    if (post) posted = post(device_id);
    co_return co_await controller_answer(std::move(posted));
}

awaitable<CommandResult> kvm_switch(CommandContext& ctx, std::shared_ptr<KvmShared> kvm,
                                    std::optional<std::int64_t> device_id) {
    if (!ctx.from_main()) co_return fail(control_coded("forbidden"));
    const auto post = kvm->hooks().switch_to;
    std::optional<core::ctx::Pending<Result<>>> posted;
    if (post) posted = post(device_id);
    co_return co_await controller_answer(std::move(posted));
}

CommandResult screens_reply(const std::vector<core::kvm::session::ScreenDto>& screens) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& s : screens) out.push_back(core::kvm::session::kvm_screen_json(s));
    return Reply::raw(out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

awaitable<CommandResult> kvm_monitors(CommandContext& ctx, std::shared_ptr<KvmShared> kvm, std::optional<bool> refresh) {
    if (!ctx.from_main()) co_return fail(control_coded("forbidden"));
    if (refresh.value_or(false)) {
        const auto post = kvm->hooks().monitors_changed;
        std::optional<core::ctx::Pending<std::vector<core::kvm::session::ScreenDto>>> posted;
        if (post) posted = post(true);
        if (posted) {
            auto joined = co_await core::ctx::async_join(std::move(*posted));
            if (joined) co_return screens_reply(*joined);
        }
    }
    // Not asked to refresh, or the controller is not there: the screens as the input side sees them.
    std::move_only_function<CommandResult()> job = [kvm]() -> CommandResult { return screens_reply(kvm->local_monitors()); };
    co_return co_await lib::run_blocking(std::move(job));
}

CommandResult posted_reply(bool posted) {
    if (!posted) return fail(control_coded("closed"));
    return Reply();
}

CommandResult kvm_emergency_stop(CommandContext& ctx, std::shared_ptr<KvmShared> kvm) {
    if (!ctx.from_main()) return fail(control_coded("forbidden"));
    const KvmControllerHooks hooks = kvm->hooks();
    if (hooks.emergency_local) hooks.emergency_local();
    return posted_reply(hooks.emergency_stop && hooks.emergency_stop());
}

CommandResult kvm_emergency_rearm(CommandContext& ctx, std::shared_ptr<KvmShared> kvm) {
    if (!ctx.from_main()) return fail(control_coded("forbidden"));
    const auto post = kvm->hooks().emergency_rearm;
    return posted_reply(post && post());
}

CommandResult kvm_disconnect(CommandContext& ctx, std::shared_ptr<KvmShared> kvm, std::int64_t device_id) {
    if (!ctx.from_main()) return fail(control_coded("forbidden"));
    const auto post = kvm->hooks().disconnect;
    return posted_reply(post && post(device_id));
}

// Forgets what this device keeps of a linked device: its pinned KVM key (with an audit row), its LAN
// record, its port tunnels, the channels served to it and its KVM sessions (the controller ends them;
// dropped when the controller has ended). The
// pin goes first: when its removal cannot be written, nothing is forgotten and the call fails, so it
// can be repeated.
CommandResult link_device_forget(CommandContext& ctx, std::shared_ptr<KvmShared> kvm, std::int64_t device_id) {
    if (!ctx.from_main()) return fail(control_coded("forbidden"));
    const auto pinned = kvm->forget_key(device_id);
    if (!pinned) {
        k_log.warn("kvm: sabitlenmiş anahtarlar kaydedilemedi: {}", pinned.error().text());
        return fail(control_coded("io_error"));
    }
    core::link::service::device_forget(device_id);
    if (*pinned)
        (void)core::kvm::session::kvm_audit_append(kvm->dir(),
                                          core::kvm::session::kvm_audit_row("device_forgotten", "", device_id, "", "device_removed", 0));
    if (const auto post = kvm->hooks().disconnect) (void)post(device_id);
    return Reply();
}

}  // namespace

void kvm_sign_out(lib::App& app, std::chrono::milliseconds limit) {
    auto kvm = app.states().get<KvmShared>();
    const auto post = kvm ? kvm->hooks().sign_out : nullptr;
    if (!post) return;
    struct Ended {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;  // guarded by mutex
    };
    auto ended = std::make_shared<Ended>();
    const bool posted = post([ended] {
        std::lock_guard lock(ended->mutex);
        ended->done = true;
        ended->cv.notify_all();
    });
    if (!posted) return;
    std::unique_lock lock(ended->mutex);
    if (!ended->cv.wait_for(lock, limit, [&] { return ended->done; }))
        k_log.warn("kvm: oturum kapanırken denetleyici {} ms içinde yanıt vermedi", limit.count());
}

void register_kvm_control_commands(lib::CommandTable& table) {
    lib::add_async(table, "kvm_connect", kvm_connect, state<KvmShared>("kvm"), arg<std::int64_t>("deviceId"));
    lib::add_async(table, "kvm_switch", kvm_switch, state<KvmShared>("kvm"),
                   arg<std::optional<std::int64_t>>("deviceId"));
    lib::add_async(table, "kvm_monitors", kvm_monitors, state<KvmShared>("kvm"), arg<std::optional<bool>>("refresh"));
    lib::add_sync(table, "kvm_emergency_stop", kvm_emergency_stop, state<KvmShared>("kvm"));
    lib::add_sync(table, "kvm_emergency_rearm", kvm_emergency_rearm, state<KvmShared>("kvm"));
    lib::add_sync(table, "kvm_disconnect", kvm_disconnect, state<KvmShared>("kvm"), arg<std::int64_t>("deviceId"));
    lib::add_sync(table, "link_device_forget", link_device_forget, state<KvmShared>("kvm"),
                  arg<std::int64_t>("deviceId"));
}

}  // namespace velorn::app::kvm
