#include "app/src/ext/bridge/methods/notify.hpp"

#include "app/src/ext/bridge/args.hpp"
#include "app/src/ext/runtime/notify_limit.hpp"
#include "app/src/lib/app.hpp"
#include "core/src/base/dialog_text.hpp"
#include "core/src/base/utf8.hpp"
#include "core/src/ctx/spawn.hpp"
#include "core/src/net/service_http.hpp"
#include "shell/include/notifier.hpp"

namespace velorn::app::ext {
namespace {

BridgeOutcome show(lib::App& app, const BridgeCall& call, const InstallEntry& entry) {
    auto title = bridge_arg_str(call.args, "title");
    if (!title) return std::unexpected(std::move(title.error()));
    std::string body;
    if (call.args.is_object() && call.args.contains("body") && call.args["body"].is_string())
        body = call.args["body"].get<std::string>();
    // The notification says whose it is: neither the extension's name nor its title can hide, reverse or
    // add a line to that, and the body keeps its lines but shows nothing hidden.
    const std::string name = dialog_text_cut(entry.manifest ? entry.manifest->name : entry.id, 60);
    (void)app.notifier().notify(name + " \xC2\xB7 " + dialog_text_cut(*title, 100),
                                dialog_text(cut_chars(body, 500), true));
    return nullptr;
}

}  // namespace

void ext_notify_method(lib::App& app, const BridgeCall& call, const InstallEntry& entry, BridgeDone done) {
    auto state = app.states().get<ExtState>();
    std::uint32_t limit = 3;
    std::optional<std::int64_t> muted_until;
    {
        std::lock_guard lock(state->mutex);
        if (auto it = state->registry.find(call.ext_id); it != state->registry.end()) {
            limit = it->second.notify_per_minute;
            muted_until = it->second.notify_muted_until;
        }
    }
    if (ext_take_notification(*state, call.ext_id, limit)) {
        done.set(show(app, call, entry));
        return;
    }
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    std::vector<std::uint32_t> options;
    for (std::uint32_t o : {5u, 10u, 20u, 30u})
        if (o > limit) options.push_back(o);
    if ((muted_until && *muted_until > now) || options.empty()) {
        done.set(std::unexpected(notify_limit_error(limit)));
        return;
    }
    // The question waits for the user: on the blocking pool.
    lib::App* a = &app;
    bridge_answer_blocking([a, state, call, entry, limit, options]() -> BridgeOutcome {
        auto client = core::net::service_http_client();
        if (!client) return bridge_fail("network", client.error().text());
        if (auto asked = ext_notify_limit_ask(*a, *state, **client, call.ext_id, limit, options); !asked)
            return std::unexpected(std::move(asked.error()));
        ext_mark_activity(*state, call.ext_id);
        return show(*a, call, entry);
    }, std::move(done));
}

}  // namespace velorn::app::ext
