#include "app/src/startup/run_events.hpp"

#include <cstdio>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/src/ext/bridge/pip_windows.hpp"
#include "app/src/lib/app.hpp"
#include "app/src/lib/exit_marker.hpp"
#include "app/src/lib/main_window.hpp"
#include "app/src/lib/pip_window.hpp"
#include "app/src/link/indicator/window.hpp"
#include "app/src/pathguard/path_guard.hpp"
#include "app/src/self_update/pending_update.hpp"
#include "app/src/share/view_state.hpp"
#include "core/src/base/log.hpp"
#include "core/src/base/thread.hpp"

namespace velorn::app::startup {

using lib::ExitHooks;
using lib::k_main_label;
using lib::k_pip_closed_event;
using lib::k_pip_label;
using lib::write_exit_marker;
namespace {

constexpr log::Target k_log{"app_lib"};

}  // namespace

std::optional<std::string> program_id_from_label(std::string_view label) {
    if (!label.starts_with("prog-") || label.size() <= 5) return std::nullopt;
    return std::string(label.substr(5));
}

void RunEvents::on_run_event(const shell::RunEvent& event) {
    switch (event.kind) {
        case shell::RunEvent::Kind::ExitRequested:
            write_exit_marker(m_app.dirs().runtime, m_app.clock());
            kvm_shutdown();
            break;
        case shell::RunEvent::Kind::Exit:
            kvm_shutdown();
            k_log.info("çıkış: sıra başladı");
            exit_sequence();
            k_log.info("çıkış: sıra bitti");
            break;
    }
}

void RunEvents::kvm_shutdown() {
    if (!m_app.exit_hooks().kvm_shutdown) return;
    if (m_kvm_done.exchange(true)) return;
    run_step("kvm", m_app.exit_hooks().kvm_shutdown);
}

void RunEvents::run_step(const char* name, const std::function<void()>& step, std::chrono::milliseconds limit) {
    if (!step) return;
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    auto thread = NamedThread::spawn("velorn-exit", [step, done] {
        step();
        done->set_value();
    });
    if (!thread) {
        step();  // no thread to bound it with: run it here
        return;
    }
    if (finished.wait_for(limit) == std::future_status::ready) {
        thread->join();
        return;
    }
    k_log.warn("çıkış: {} adımı {} ms içinde bitmedi, beklenmeden devam ediliyor", name, limit.count());
    m_incomplete = true;
    thread->detach();
}

void RunEvents::exit_sequence() {
    const ExitHooks& h = m_app.exit_hooks();
    run_step("uzantı soruları", h.ext_questions_end);
    run_step("program oturum istekleri", h.program_logins_end);
    run_step("sql oturumları", h.sql_sessions_end);
    run_step("ekranı açık tutma", h.wake_locks_end);
    run_step("mikrofon", h.mic_stop);
    run_step("ses", h.audio_stop);
    run_step("bağlantılar", h.link_shutdown_all);
    run_step("dosya aktarımları", h.files_stop_all);
    run_step("git işlemleri", h.git_stop_all, k_git_stop_limit);
    run_step("asistan işleri", h.agent_jobs_end);
    run_step("yetenek yayını", h.caps_publisher_stop);
    run_step("çökme izleyici", h.crash_mark_clean_exit);
    run_step("program arayüzleri", h.program_ui_stop_all);
    run_step("program arka planları", h.program_bg_on_exit);
    run_step("redis", h.redis_loop_close);
    auto slot = m_app.states().get<self_update::PendingUpdateSlot>();
    if (!slot) return;
    auto update = slot->take();
    if (!update) return;
    // Not a bounded step: the new image is written to its end however long that takes. An exit that
    // went on without it would end the process mid-write, losing the update.
    auto installed = slot->install(*update);
    if (installed) {
        std::fprintf(stderr, "[velorn] güncelleme çıkışta kuruldu: %s\n", update->version.c_str());
    } else {
        std::fprintf(stderr, "[velorn] güncelleme çıkışta kurulamadı: %s\n", installed.error().text().c_str());
    }
}

void RunEvents::on_window_event(const std::string& label, shell::WindowEvent& event) {
    using K = shell::WindowEvent::Kind;
    if (label == k_main_label) {
        switch (event.kind) {
            case K::Resized:
            case K::Moved:
            case K::Focused:
            case K::ScaleChanged: {
                const auto visible = m_app.feature_hooks().visible_program_views
                                         ? m_app.feature_hooks().visible_program_views()
                                         : std::set<std::string>{};
                auto& windows = m_app.windows();
                for (const auto& view : windows.webview_labels()) {
                    if (view.size() < 5 || !view.starts_with("prog-")) continue;
                    const auto id = program_id_from_label(view);
                    if (!id || !visible.contains(*id)) (void)windows.hide_webview(view);
                }
                return;
            }
            case K::Drop:
                pathguard::pathguard_grant_dropped(m_app, event.paths);
                return;
            case K::CloseRequested:
                event.prevent_close = true;
                (void)m_app.windows().hide_window(k_main_label);
                if (m_tray_notice_shown.exchange(true)) return;
                (void)m_app.notifier().notify(k_tray_notice_title, k_tray_notice_body);
                return;
            default:
                return;
        }
    }
    if (label == "kvm-indicator" && event.kind == K::CloseRequested) event.prevent_close = true;
    // An extension's window asks its page before it closes (the page may have unsaved changes).
    if (label.starts_with("pip-") && label != k_pip_label && event.kind == K::CloseRequested &&
        ext::ext_pip_close_requested(m_app, label))
        event.prevent_close = true;
    if (label.starts_with("p2p-") && event.kind == K::Destroyed) share::share_viewer_window_destroyed(m_app, label);
    if (label == link::indicator::k_indicator_label) link::indicator::link_indicator_on_window_event(event);
    if (label == k_pip_label && event.kind == K::Destroyed) m_app.emit_all(k_pip_closed_event, nullptr);
    // An extension's picture-in-picture window tells which extension it was made for.
    else if (label.starts_with("pip-") && event.kind == K::Destroyed)
        ext::ext_pip_window_destroyed(m_app, label);
}

}  // namespace velorn::app::startup
