#include "app/src/lib/app.hpp"

#include <nlohmann/json.hpp>

#include "app/src/lib/app_assets.hpp"
#include "core/src/base/thread.hpp"

namespace velorn::app::lib {
namespace {

template <class T>
T& need(T* service, const char* what) {
    if (!service) fatal(std::string("the shell offers no ") + what);
    return *service;
}

}  // namespace

App::App(Options options) : m_options(std::move(options)) {
    if (!m_options.clock) m_options.clock = &SystemClock::instance();
    if (!m_options.folders) fatal("the application needs the user's folders");
    if (m_options.shell.main_thread) m_main_thread = std::make_unique<GatedMainThread>(*m_options.shell.main_thread);
}

void App::close_main_thread() {
    if (m_main_thread) m_main_thread->close();
}

shell::Windows& App::windows() const { return need(m_options.shell.windows, "windows"); }
shell::MainThread& App::main_thread() const { return need(m_main_thread.get(), "event loop"); }
shell::AppControl& App::control() const { return need(m_options.shell.control, "exit control"); }
shell::Tray& App::tray() const { return need(m_options.shell.tray, "tray"); }
shell::Notifier& App::notifier() const { return need(m_options.shell.notifier, "notifications"); }
shell::Dialogs& App::dialogs() const { return need(m_options.shell.dialogs, "dialogs"); }
shell::Opener& App::opener() const { return need(m_options.shell.opener, "opener"); }
shell::Autostart& App::autostart() const { return need(m_options.shell.autostart, "start at login"); }
shell::StoreFiles& App::stores() const { return need(m_options.shell.stores, "store files"); }
shell::DeepLinks& App::deep_links() const { return need(m_options.shell.deep_links, "deep links"); }

void App::emit(const shell::EventTarget& target, std::string_view event, const nlohmann::ordered_json& payload) {
    const std::string text = json_text(payload);
    if (m_options.shell.events) m_options.shell.events->emit(target, std::string(event), text);
    notify_listeners(event, text);
}

void App::emit_then(const shell::EventTarget& target, std::string_view event, const std::string& payload_json,
                    std::function<void()> taken) {
    notify_listeners(event, payload_json);
    if (m_options.shell.events) {
        m_options.shell.events->emit_then(target, std::string(event), payload_json, std::move(taken));
    } else if (taken) {
        taken();
    }
}

void App::emit_windows(const shell::EventTarget& target, std::string_view event,
                       const nlohmann::ordered_json& payload) {
    if (m_options.shell.events) m_options.shell.events->emit(target, std::string(event), json_text(payload));
}

void App::emit_all(std::string_view event, const nlohmann::ordered_json& payload) {
    emit(shell::EventTarget::all(), event, payload);
}

void App::listen(std::string event, std::function<void(const std::string&)> listener) {
    std::lock_guard lock(m_listeners_mutex);
    m_listeners.emplace(std::move(event), std::move(listener));
}

void App::notify_listeners(std::string_view event, const std::string& payload_json) {
    std::vector<std::function<void(const std::string&)>> run;
    {
        std::lock_guard lock(m_listeners_mutex);
        auto [begin, end] = m_listeners.equal_range(event);
        for (auto it = begin; it != end; ++it) run.push_back(it->second);
    }
    for (auto& l : run) l(payload_json);
}

}  // namespace velorn::app::lib
