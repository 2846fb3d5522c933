#include "app/src/ext/bridge/methods/network.hpp"

#include <algorithm>
#include <memory>

#include "app/src/ext/bridge/perms.hpp"
#include "app/src/ext/bridge/args.hpp"
#include "app/src/ext/netproxy/proxy_fetch.hpp"
#include "app/src/ext/runtime/host_request.hpp"
#include "app/src/lib/app.hpp"
#include "core/src/ctx/keyed_gate.hpp"
#include "core/src/ctx/spawn.hpp"
#include "core/src/net/service_http.hpp"
#include "core/src/ext/permissions.hpp"

namespace velorn::app::ext {
namespace {

// Fetches under way, by extension id.
core::ctx::KeyedGate& fetches_under_way() {
    static core::ctx::KeyedGate gate(k_fetches_per_extension);
    return gate;
}

void request_host(lib::App& app, const BridgeCall& call, BridgeDone done) {
    auto host = bridge_arg_str(call.args, "host");
    if (!host) {
        done.set(std::unexpected(std::move(host.error())));
        return;
    }
    auto state = app.states().get<ExtState>();
    lib::App* a = &app;
    bridge_answer_blocking([a, state, ext_id = call.ext_id, h = *host]() -> BridgeOutcome {
        auto client = core::net::service_http_client();
        if (!client) return bridge_fail("network", client.error().text());
        auto approved = ext_request_host(*a, *state, **client, ext_id, h);
        if (!approved) return std::unexpected(std::move(approved.error()));
        return *approved;
    }, std::move(done));
}

}  // namespace

void ext_network_method(lib::App& app, const BridgeCall& call, const InstallEntry& entry, BridgeDone done) {
    if (call.method == "net.requestHost") {
        request_host(app, call, std::move(done));
        return;
    }
    auto hosts = ext_granted_net_hosts(entry);
    for (auto& h : ext_user_hosts(entry)) hosts.push_back(std::move(h));
    std::sort(hosts.begin(), hosts.end());
    hosts.erase(std::unique(hosts.begin(), hosts.end()), hosts.end());
    if (hosts.empty()) {
        const bool user = core::ext::ext_allows_user_hosts(entry.manifest ? &*entry.manifest : nullptr);
        done.set(std::unexpected(permission_required_error(user ? "net.user" : "net")));
        return;
    }
    auto request = fetch_request_from(call.args);
    if (!request) {
        done.set(std::unexpected(std::move(request.error())));
        return;
    }
    auto slot = fetches_under_way().enter(call.ext_id);
    if (!slot) {
        done.set(bridge_fail("busy", "Bu uzantının çok sayıda isteği sürüyor; biri bitince yeniden dene"));
        return;
    }
    // The answer (up to 14 MB of Base64) is moved into `done`, never copied; the slot is given back
    // however the job ends, dropped unrun included.
    app.runtime().blocking().post([r = std::move(*request), hosts = std::move(hosts), done = std::move(done),
                                   slot = std::move(slot)]() mutable {
        BridgeOutcome out = [&]() -> BridgeOutcome {
            try {
                return proxy_fetch(std::move(r), hosts);
            } catch (const std::exception& e) {
                return bridge_fail("error", e.what());
            }
        }();
        slot.reset();
        done.set(std::move(out));
    });
}

}  // namespace velorn::app::ext
