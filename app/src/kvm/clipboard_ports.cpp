#include "app/src/kvm/clipboard_ports.hpp"

#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <utility>

#include "app/src/clipsync/clipsync_feature.hpp"
#include "app/src/kvm/controller_start.hpp"
#include "app/src/lib/app.hpp"
#include "app/src/lib/main_window.hpp"
#include "core/src/base/log.hpp"
#include "core/src/clipsync/hashes.hpp"
#include "core/src/clipsync/clipboard_reads.hpp"
#include "core/src/ctx/spawn.hpp"
#include "core/src/kvm/ctl/clip/send.hpp"
#include "core/src/kvm/ctl/events.hpp"
#include "core/src/secure/area/secure_state.hpp"

namespace velorn::app::kvm {
namespace {

namespace ctl = core::kvm::ctl;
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

// As wait_write, only while the clipboard's change count is `since`; the count after the write.
Result<std::uint64_t> wait_write_unless_changed(platform::Clipboard& board, std::string text, std::uint64_t since) {
    auto answer = std::make_shared<std::promise<Result<std::uint64_t>>>();
    auto written = answer->get_future();
    board.write_text_unless_changed(std::move(text), since,
                                    [answer](Result<std::uint64_t> r) { answer->set_value(std::move(r)); });
    if (written.wait_for(k_write_wait) != std::future_status::ready) return fail("timeout", "clipboard");
    return written.get();
}

// One hand-over at a time a session: a newer one waits for the running one, replacing any that waits
// already, and cuts the running one short at its next pause. A peer that gives the pointer back
// faster than a text is sent thus holds one pool thread, not one a hand-over.
struct ClipSendLine {
    std::mutex mutex;  // guards the two below; taken after ClipSendLines::mutex when both are
    std::condition_variable newer;
    std::optional<ctl::ClipSendJob> pending;
    bool running = false;
};

struct ClipSendLines {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<ClipSendLine>> by_session;  // lines with work, by session id
};

std::shared_ptr<ClipSendLines> clip_send_lines(lib::App& app) {
    (void)app.states().manage(std::make_shared<ClipSendLines>());  // the first one stays
    return app.states().get<ClipSendLines>();
}

void clip_send_one(lib::App& app, const ctl::ClipSendJob& job, const std::shared_ptr<ClipSendLine>& line) {
    auto clip = app.states().get<clipsync::ClipSyncFeature>();
    const ctl::CtlPost post = kvm_controller_poster(app);
    std::optional<std::string> text;
    bool concealed = false;
    if (clip && clip->clipboard) {
        concealed = core::clipsync::clipboard_is_private(*clip->clipboard);
        if (!concealed) text = core::clipsync::clipboard_shareable_text(*clip->clipboard);
    }
    ctl::clip::ClipSendHooks hooks;
    hooks.sent = [post](const std::string& sid, const std::string& sha) {
        if (post) (void)post(ctl::ev::ServerSignal{"__clip_sent", {{"sid", sid}, {"sha", sha}}});
    };
    hooks.emit = [&app](const nlohmann::json& payload) { emit_clipboard(app, payload); };
    hooks.pause = [line](std::chrono::milliseconds wait) {
        std::unique_lock lock(line->mutex);
        return !line->newer.wait_for(lock, wait, [&] { return line->pending.has_value(); });
    };
    ctl::clip::kvm_clip_send_run(ctl::clip::kvm_clip_plan(text, concealed, job), job, hooks);
}

void clip_send_drain(lib::App& app, const std::shared_ptr<ClipSendLines>& lines, const std::string& session_id,
                     const std::shared_ptr<ClipSendLine>& line) {
    for (;;) {
        ctl::ClipSendJob job;
        {
            std::lock_guard all(lines->mutex);
            std::lock_guard lock(line->mutex);
            if (!line->pending) {
                line->running = false;
                if (auto it = lines->by_session.find(session_id); it != lines->by_session.end() && it->second == line)
                    lines->by_session.erase(it);
                return;
            }
            job = std::move(*std::exchange(line->pending, std::nullopt));
        }
        clip_send_one(app, job, line);
    }
}

}  // namespace

void kvm_clipboard_send(lib::App& app, ctl::ClipSendJob job) {
    const auto lines = clip_send_lines(app);
    const std::string session_id = job.session_id;
    std::shared_ptr<ClipSendLine> line;
    {
        std::lock_guard all(lines->mutex);
        auto& slot = lines->by_session[session_id];
        if (!slot) slot = std::make_shared<ClipSendLine>();
        line = slot;
        std::lock_guard lock(line->mutex);
        line->pending = std::move(job);
        line->newer.notify_all();
        if (std::exchange(line->running, true)) return;
    }
    if (core::ctx::spawn_runtime().blocking().post(
            [&app, lines, session_id, line] { clip_send_drain(app, lines, session_id, line); }))
        return;
    std::lock_guard all(lines->mutex);
    std::lock_guard lock(line->mutex);
    line->pending.reset();
    line->running = false;
    if (auto it = lines->by_session.find(session_id); it != lines->by_session.end() && it->second == line)
        lines->by_session.erase(it);
}

void KvmClipApply::apply(core::ctx::BlockingPool& pool, std::shared_ptr<clipsync::ClipSyncFeature> clip,
                         std::string text, std::optional<std::uint64_t> unchanged_since) {
    {
        std::lock_guard lock(m_slot->mutex);
        m_slot->pending = Pending{std::move(clip), std::move(text), unchanged_since};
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
            if (auto since = next.unchanged_since) {
                // This line's own last write, made after the count was taken, is no copy of the user's.
                if (slot->last_write && slot->last_write->before == *since) since = slot->last_write->after;
                auto counted = wait_write_unless_changed(*next.clip->clipboard, std::move(next.text), *since);
                if (counted) {
                    slot->last_write = OwnWrite{*since, *counted};
                    written = Result<>();
                } else {
                    written = std::unexpected(counted.error());
                }
            } else {
                written = wait_write(*next.clip->clipboard, std::move(next.text));
            }
            if (!written) next.clip->hashes.restore(before, noted);
        }
        if (!written && written.error().code == platform::k_clipboard_changed) {
            k_log.info("kvm: pano bu bilgisayarda değişti, gelen metin yazılmadı");
            if (slot->emit) slot->emit({{"direction", "in"}, {"ok", false}, {"reason", "changed"}});
            continue;
        }
        if (!written) k_log.warn("kvm: pano yazılamadı: {}", written.error().text());
        if (slot->emit) slot->emit({{"direction", "in"}, {"ok", written.has_value()}});
    }
}

std::function<void(std::string, std::optional<std::uint64_t>)> kvm_clipboard_apply_port(lib::App& app) {
    auto line = std::make_shared<KvmClipApply>([&app](const nlohmann::json& payload) { emit_clipboard(app, payload); });
    return [&app, line](std::string text, std::optional<std::uint64_t> unchanged_since) {
        line->apply(core::ctx::spawn_runtime().blocking(), app.states().get<clipsync::ClipSyncFeature>(),
                    std::move(text), unchanged_since);
    };
}

std::optional<std::uint64_t> kvm_clipboard_changes(lib::App& app) {
    auto clip = app.states().get<clipsync::ClipSyncFeature>();
    if (!clip || !clip->clipboard) return std::nullopt;
    return clip->clipboard->change_count();
}

bool kvm_secure_unlocked(lib::App& app) {
    auto secure = app.states().get<core::secure::area::SecureState>();
    return secure && secure->unlocked();
}

}  // namespace velorn::app::kvm
