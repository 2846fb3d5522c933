// The target session: the microphone channel towards one target.

// g++ 12 at -O2 pairs the coroutine frame's recycling allocator with the wrong delete (false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <nlohmann/json.hpp>

#include "app/src/link/mic/channel.hpp"
#include "app/src/link/mic/tasks.hpp"
#include "core/src/ctx/spawn.hpp"
#include "core/src/link/caps_registry/cap_read.hpp"

namespace velorn::app::link::mic {

namespace {

cr::Cap session_unsupported(std::string code, cr::StringMap params = {}) {
    return cr::CapUnsupported{{std::move(code), std::move(params)}, std::nullopt};
}

boost::asio::awaitable<void> target_session(std::weak_ptr<MicCtl> weak, std::shared_ptr<ls::LinkHandle> link,
                                            std::shared_ptr<audio::SessionHandle> session) {
    const std::int64_t device = link->peer().device_id;
    std::string hello;
    {
        auto ctl = weak.lock();
        if (!ctl || session->stopped()) co_return;
        hello = mic_hello(mic_peer_is_live(*ctl, device));
    }
    auto opened = co_await link->open_channel(k_kind_mic, std::move(hello), mic_target_handler(weak, device, session));
    auto ctl = weak.lock();
    if (!ctl) co_return;
    if (!opened) {
        if (session->stopped()) co_return;
        auto [cap, delay] = mic_open_failure(opened.error());
        mic_target_fail(*ctl, device, std::move(cap), delay);
        co_return;
    }
    bool kept = false;
    if (!session->stopped()) {
        std::lock_guard lock(ctl->m_targets_mutex);
        auto it = ctl->m_targets.find(device);
        if (it != ctl->m_targets.end() && it->second.session.get() == session.get()) {
            it->second.sink = opened->sink;
            it->second.channel = opened->channel;
            kept = true;
        }
    }
    if (!kept) {
        link->close_channel(opened->channel, 0);  // the entry went while the channel opened
        co_return;
    }
    mic_status_emit(*ctl);
}

}  // namespace

std::string mic_hello(bool gate) {
    nlohmann::ordered_json j;
    j["v"] = 1;
    j["gate"] = gate;
    return j.dump();
}

std::pair<cr::Cap, std::chrono::seconds> mic_open_failure(const core::link::chan::ChanError& error) {
    using Kind = core::link::chan::ChanError::Kind;
    using std::chrono::seconds;
    switch (error.kind) {
        case Kind::Timeout:
            return {session_unsupported("consent_timeout"), seconds(60)};
        case Kind::Rejected:
            switch (error.code) {
                case 1:
                    return {session_unsupported("consent_denied"), seconds(60)};
                case 6:
                    return {session_unsupported("not_allowed"), seconds(60)};
                case 10:
                    return {session_unsupported("not_granted"), seconds(60)};
                case 11:
                    return {session_unsupported("key_changed"), seconds(60)};
                default:
                    break;
            }
            break;
        case Kind::Cap:
            if (auto cap = cr::cap_from_text(error.detail)) return {std::move(*cap), seconds(60)};
            if (!error.detail.empty()) return {session_unsupported(error.detail), seconds(60)};
            break;
        default:
            break;
    }
    return {session_unsupported("mic_failed", {{"detail", error.to_text()}}), seconds(60)};
}

void mic_target_session_start(std::shared_ptr<MicCtl> ctl, std::shared_ptr<ls::LinkHandle> link,
                              std::shared_ptr<audio::SessionHandle> session) {
    core::ctx::core_spawn(target_session(ctl, std::move(link), std::move(session)));
}

}  // namespace velorn::app::link::mic
