#include "app/src/kvm/clipboard_ports.hpp"

#include <chrono>
#include <future>
#include <thread>
#include <utility>

#include "app/src/clipsync/clipsync_feature.hpp"
#include "app/src/kvm/controller_start.hpp"
#include "app/src/lib/app.hpp"
#include "app/src/lib/main_window.hpp"
#include "core/src/base/log.hpp"
#include "core/src/clipsync/clip_hashes.hpp"
#include "core/src/clipsync/clipboard_reads.hpp"
#include "core/src/ctx/spawn.hpp"
#include "core/src/kvm_ctl/clip_send.hpp"
#include "core/src/kvm_ctl/events.hpp"
#include "core/src/secure/secure_state.hpp"

namespace velorn::app::kvm {
namespace {

namespace ctl = core::kvm_ctl;
inline constexpr log::Target k_log{"app_lib::kvm"};

void emit_clipboard(lib::App& app, const nlohmann::json& payload) {
    app.emit(shell::EventTarget::label(lib::k_main_label), "kvm:clipboard", nlohmann::ordered_json(payload));
}

// How long a clipboard write may wait for the window system's thread (gone at the end).
constexpr auto k_write_wait = std::chrono::seconds(10);

Result<> wait_write(platform::Clipboard& board, std::string text) {
    auto answer = std::make_shared<std::promise<Result<>>>();
    auto written = answer->get_future();
    board.write_text(std::move(text), [answer](Result<> r) { answer->set_value(std::move(r)); });
    if (written.wait_for(k_write_wait) != std::future_status::ready) return fail("timeout", "clipboard");
    return written.get();
}

}  // namespace

void kvm_clipboard_send(lib::App& app, ctl::ClipSendJob job) {
    auto clip = app.states().get<clipsync::ClipSyncFeature>();
    const ctl::CtlPost post = kvm_controller_poster(app);
    (void)core::ctx::core_spawn_blocking([&app, clip, post, job = std::move(job)] {
        std::optional<std::string> text;
        bool concealed = false;
        if (clip && clip->clipboard) {
            concealed = core::clipsync::clipboard_is_private(*clip->clipboard);
            if (!concealed) text = core::clipsync::clipboard_shareable_text(*clip->clipboard);
        }
        ctl::ClipSendHooks hooks;
        hooks.sent = [post](const std::string& sid, const std::string& sha) {
            if (post) (void)post(ctl::ev::ServerSignal{"__clip_sent", {{"sid", sid}, {"sha", sha}}});
        };
        hooks.emit = [&app](const nlohmann::json& payload) { emit_clipboard(app, payload); };
        hooks.pause = [](std::chrono::milliseconds wait) {
            std::this_thread::sleep_for(wait);
            return true;
        };
        ctl::kvm_clip_send_run(ctl::kvm_clip_plan(text, concealed, job), job, hooks);
    });
}

void KvmClipApply::apply(core::ctx::BlockingPool& pool, std::shared_ptr<clipsync::ClipSyncFeature> clip,
                         std::string text) {
    {
        std::lock_guard lock(m_slot->mutex);
        m_slot->pending = Pending{std::move(clip), std::move(text)};
        if (std::exchange(m_slot->running, true)) return;
    }
    if (pool.post([slot = m_slot] { drain(slot); })) return;
    std::lock_guard lock(m_slot->mutex);
    m_slot->pending.reset();
    m_slot->running = false;
}

void KvmClipApply::drain(const std::shared_ptr<Slot>& slot) {
    for (;;) {
        Pending next;
        {
            std::lock_guard lock(slot->mutex);
            if (!slot->pending) {
                slot->running = false;
                return;
            }
            next = std::move(*std::exchange(slot->pending, std::nullopt));
        }
        Result<> written = fail("unavailable", "no clipboard");
        if (next.clip && next.clip->clipboard) {
            // A text that did not reach the clipboard is still sent when the user copies it later.
            const std::string noted = core::clipsync::text_fingerprint(next.text);
            const auto before = next.clip->hashes.note_written(noted);
            written = wait_write(*next.clip->clipboard, std::move(next.text));
            if (!written) next.clip->hashes.restore(before, noted);
        }
        if (!written) k_log.warn("kvm: pano yazılamadı: {}", written.error().text());
        if (slot->emit) slot->emit({{"direction", "in"}, {"ok", written.has_value()}});
    }
}

std::function<void(std::string)> kvm_clipboard_apply_port(lib::App& app) {
    auto line = std::make_shared<KvmClipApply>([&app](const nlohmann::json& payload) { emit_clipboard(app, payload); });
    return [&app, line](std::string text) {
        line->apply(core::ctx::spawn_runtime().blocking(), app.states().get<clipsync::ClipSyncFeature>(),
                    std::move(text));
    };
}

bool kvm_secure_unlocked(lib::App& app) {
    auto secure = app.states().get<core::secure::SecureState>();
    return secure && secure->unlocked();
}

}  // namespace velorn::app::kvm
