#include "core/src/grants/change.hpp"

// g++ 12 at -O2 pairs the coroutine frame's recycling allocator with the wrong delete (false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <nlohmann/json.hpp>

#include "core/src/base/clock.hpp"
#include "core/src/base/log.hpp"
#include "core/src/base/dialog_text.hpp"
#include "core/src/ctx/app_env.hpp"
#include "core/src/ctx/spawn.hpp"
#include "core/src/grants/mutations.hpp"
#include "core/src/grants/queries.hpp"
#include "core/src/grants/files.hpp"
#include "core/src/grants/msg.hpp"
#include "core/src/grants/view.hpp"
#include "core/src/grants/peer_lookup.hpp"
#include "core/src/grants/ports.hpp"
#include "core/src/grants/server_push.hpp"

namespace velorn::core::grants {
namespace {

constexpr log::Target k_log{"velorn_core::grants"};

QuestionLevel grant_level(GrantFeature f) {
    switch (f) {
        case GrantFeature::Input:
        case GrantFeature::Screen:
        case GrantFeature::Mic:
            return QuestionLevel::Error;
        default:
            return QuestionLevel::Warning;
    }
}

bool offerable(GrantFeature f) {
    const auto list = supported_features();
    return std::find(list.begin(), list.end(), f) != list.end();
}

// Whether `after` only takes away from `before`: the same grants with the same keys, none holding a
// feature or a port it did not hold.
bool only_narrows(const GrantsFile& before, const GrantsFile& after) {
    if (before.mine.size() != after.mine.size() || !(before.to_me == after.to_me)) return false;
    for (std::size_t i = 0; i < before.mine.size(); ++i) {
        const Grant& was = before.mine[i];
        const Grant& now = after.mine[i];
        if (was.grantee != now.grantee || was.grantee_pk != now.grantee_pk || was.grantee_fp16 != now.grantee_fp16)
            return false;
        if (now.features.intersect(was.features) != now.features || now.other_features != was.other_features)
            return false;
        for (auto port : now.tunnel_ports)
            if (std::find(was.tunnel_ports.begin(), was.tunnel_ports.end(), port) == was.tunnel_ports.end())
                return false;
    }
    return true;
}

struct Applied {
    Result<bool> changed = false;
    // The save failed but the change holds: it only withdraws, and a peer keeps nothing the user took
    // away because the disk would not take it (the file still holds the old grants).
    std::optional<Error> unsaved;
};

// Applies `mutate` under the lock and saves when the lists changed. A failed save puts a change that
// gives anything back and fails it, so no grant holds that the file would not bring back; a change that
// only withdraws stays, and is reported unsaved.
template <class Mutate>
Applied apply(GrantsStore& store, Mutate&& mutate) {
    return store.with_grants([&](GrantsFile& g) -> Applied {
        GrantsFile before = g;
        Result<bool> changed = mutate(g);
        if (!changed) return {changed, std::nullopt};
        if (!(g == before)) {
            if (auto saved = grants_save(store.folder(), g); !saved) {
                Error unsaved = Error{"save_failed", saved.error().text(), {}, 0};
                if (only_narrows(before, g)) return {changed, std::move(unsaved)};
                g = std::move(before);
                return {fail(std::move(unsaved)), std::nullopt};
            }
        }
        return {changed, std::nullopt};
    });
}

}  // namespace

boost::asio::awaitable<bool> grants_update_step(GrantQuestion question, QuestionLevel level) {
    auto host = ctx::core_host();
    if (!host) co_return false;
    ctx::ConfirmPrompt prompt{std::move(question.title),
                              std::move(question.body),
                              std::move(question.confirm),
                              std::move(question.cancel),
                              level == QuestionLevel::Error ? "error" : "warning",
                              60};
    auto pending = host->env_confirm(std::move(prompt));
    auto answer = co_await ctx::async_join(std::move(pending), boost::asio::use_awaitable);
    co_return answer.value_or(false);
}

void grants_publish_change(std::int64_t device_id) {
    emit_grants_changed(device_id);
    grants_send_to_peer(grants_store().get(), device_id);
    grants_publish(device_id);
}

GrantChangeEnv default_grant_change_env() {
    GrantChangeEnv env;
    env.store = grants_store().get();
    env.lookup = grants_peer_from_device;
    env.ask = grants_update_step;
    env.now_ms = [] { return SystemClock::instance().unix_millis(); };
    auto host = ctx::core_host();
    env.english = host && host->env_ui_english();
    env.publish = grants_publish_change;
    return env;
}

// The peer names itself: its name cannot pass for the question's own lines or features.
std::string question_name(const PeerRecord& peer, std::int64_t device_id) {
    return peer.name.empty() ? fmt::format("#{}", device_id) : dialog_text(peer.name);
}

boost::asio::awaitable<GrantsViewResult> grants_update(GrantChangeEnv env, std::int64_t device_id,
                                                       GrantFeature feature, bool on) {
    if (!env.store) co_return fail("not_ready");
    std::string name;
    std::optional<Key32> key;
    if (on) {
        if (!offerable(feature)) co_return fail("not_offerable");
        auto existing = grant_for_peer(env.store, device_id);
        if (existing && existing->features.has(feature))
            co_return build_grants_view(env.store, device_directory());
        auto peer = co_await env.lookup(device_id);
        if (!peer) co_return fail(peer.error());
        if (existing && !grant_key_matches(*existing, peer->public_key)) co_return fail("key_changed");
        GrantQuestion q = grant_consent_text(question_name(*peer, device_id), feature,
                                             kvm_key_fingerprint(peer->public_key), env.english);
        const bool yes = co_await env.ask(std::move(q), grant_level(feature));
        if (!yes) co_return fail("denied");
        name = peer->name;
        key = peer->public_key;
    }
    const std::int64_t now = env.now_ms();
    auto applied = apply(*env.store, [&](GrantsFile& g) {
        return grants_set_feature(g, device_id, name, key, feature, on, now);
    });
    if (!applied.changed) co_return fail(applied.changed.error());
    if (*applied.changed) {
        k_log.info("izinler: {} {} {}", device_id, grant_feature_name(feature), on ? "açıldı" : "kapandı");
        env.publish(device_id);
    }
    if (applied.unsaved) co_return fail(std::move(*applied.unsaved));
    co_return build_grants_view(env.store, device_directory());
}

boost::asio::awaitable<GrantsViewResult> grants_regrant(GrantChangeEnv env, std::int64_t device_id) {
    auto existing = grant_for_peer(env.store, device_id);
    if (!existing) co_return fail("not_granted");
    auto peer = co_await env.lookup(device_id);
    if (!peer) co_return fail(peer.error());
    if (grant_key_matches(*existing, peer->public_key))
        co_return build_grants_view(env.store, device_directory());
    GrantQuestion q = key_change_prompt(question_name(*peer, device_id),
                                        kvm_key_fingerprint(peer->public_key), env.english);
    const bool yes = co_await env.ask(std::move(q), QuestionLevel::Error);
    if (!yes) co_return fail("denied");
    const std::int64_t now = env.now_ms();
    auto applied = apply(*env.store, [&](GrantsFile& g) -> Result<bool> {
        return grants_repin_key(g, device_id, peer->name, peer->public_key, now);
    });
    if (!applied.changed) co_return fail(applied.changed.error());
    if (*applied.changed) {
        k_log.info("izinler: {} yeni anahtarla yeniden izin", device_id);
        env.publish(device_id);
    }
    co_return build_grants_view(env.store, device_directory());
}

boost::asio::awaitable<GrantsViewResult> grants_tunnel(GrantChangeEnv env, std::int64_t device_id,
                                                       std::vector<std::uint16_t> ports) {
    if (!env.store) co_return fail("not_ready");
    ports = compact_ports(std::move(ports));
    if (!ports.empty()) {
        if (!offerable(GrantFeature::Tunnel)) co_return fail("not_offerable");
        auto existing = grant_for_peer(env.store, device_id);
        if (!existing || !existing->features.has(GrantFeature::Tunnel)) {
            auto granted = co_await grants_update(env, device_id, GrantFeature::Tunnel, true);
            if (!granted) co_return fail(granted.error());
        }
    }
    const std::int64_t now = env.now_ms();
    auto applied =
        apply(*env.store, [&](GrantsFile& g) { return grants_set_tunnel_ports(g, device_id, ports, now); });
    if (!applied.changed) co_return fail(applied.changed.error());
    if (*applied.changed) {
        k_log.info("izinler: {} tünel portları [{}]", device_id, fmt::join(ports, ", "));
        env.publish(device_id);
    }
    if (applied.unsaved) co_return fail(std::move(*applied.unsaved));
    co_return build_grants_view(env.store, device_directory());
}

}  // namespace velorn::core::grants
