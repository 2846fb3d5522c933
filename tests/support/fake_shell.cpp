#include "tests/support/fake_shell.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>

#include "shell/include/json_text.hpp"

namespace velorn::test {

struct SentCall::State {
    std::mutex mutex;
    std::condition_variable ready;
    std::optional<CallAnswer> value;
};

namespace {

std::string no_window(const std::string& label) { return "no window labelled " + label; }

using Answer = SentCall::State;

class RecordingResolver final : public shell::Resolver {
  public:
    explicit RecordingResolver(std::shared_ptr<Answer> a) : m_answer(std::move(a)) {}
    ~RecordingResolver() override { set(CallAnswer{false, "\"cancelled\""}); }
    void resolve(std::string json) override { set(CallAnswer{true, std::move(json)}); }
    void resolve_secret(std::string json) override {
        set(CallAnswer{.resolved = true, .json = std::move(json), .secret = true});
    }
    void resolve_bytes(std::string bytes) override { set(CallAnswer{true, {}, std::move(bytes)}); }
    void reject(std::string json) override { set(CallAnswer{false, std::move(json)}); }

  private:
    void set(CallAnswer answer) {
        {
            std::lock_guard lock(m_answer->mutex);
            if (m_answer->value) return;
            m_answer->value = std::move(answer);
        }
        m_answer->ready.notify_all();
    }
    std::shared_ptr<Answer> m_answer;
};

}  // namespace

CallAnswer SentCall::wait(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        m_drain();
        std::unique_lock lock(m_state->mutex);
        if (m_state->value) return std::move(*m_state->value);
        if (std::chrono::steady_clock::now() > deadline) return CallAnswer{false, "\"no answer\""};
        m_state->ready.wait_for(lock, std::chrono::milliseconds(5));
    }
}

bool SentCall::answered() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->value.has_value();
}

FakeShell::FakeShell() : m_thread(std::this_thread::get_id()) {}

FakeShell::Win* FakeShell::find(const std::string& label) {
    for (auto& w : m_windows) {
        if (w.spec.label == label) return &w;
    }
    return nullptr;
}

const FakeShell::Win* FakeShell::find(const std::string& label) const {
    return const_cast<FakeShell*>(this)->find(label);
}

void FakeShell::register_scheme(const std::string& scheme, shell::SchemeHandler handler) {
    std::lock_guard lock(m_mutex);
    m_schemes.emplace(scheme, std::move(handler));
}

void FakeShell::set_invoke_handler(shell::InvokeHandler* handler) { m_invoke = handler; }
void FakeShell::set_webview_hooks(shell::WebViewHooks hooks) { m_hooks = std::move(hooks); }
void FakeShell::add_window_event_handler(shell::WindowEventHandler handler) {
    m_window_handlers.push_back(std::move(handler));
}
void FakeShell::set_run_event_handler(shell::RunEventHandler handler) { m_run_handler = std::move(handler); }

shell::ShellResult<> FakeShell::open_window(const shell::WindowSpec& spec) {
    {
        std::lock_guard lock(m_mutex);
        if (find(spec.label)) return std::unexpected("a window labelled " + spec.label + " exists already");
        m_windows.push_back({spec, spec.visible});
    }
    // As the real shell does once the web view is made, before its first page.
    if (m_hooks.ready) m_hooks.ready(spec.label);
    return {};
}

shell::ShellResult<> FakeShell::close_window(const std::string& label) {
    if (off_main()) return on_main([this, label] { return close_window(label); });
    {
        std::lock_guard lock(m_mutex);
        if (!find(label)) return std::unexpected(no_window(label));
    }
    shell::WindowEvent close{shell::WindowEvent::Kind::CloseRequested, {}, false};
    window_event(label, close);
    if (close.prevent_close) return {};
    {
        std::lock_guard lock(m_mutex);
        std::erase_if(m_windows, [&](const Win& w) { return w.spec.label == label; });
    }
    shell::WindowEvent destroyed{shell::WindowEvent::Kind::Destroyed, {}, false};
    window_event(label, destroyed);
    return {};
}

bool FakeShell::off_main() const {
    std::lock_guard lock(m_mutex);
    return m_window_calls_on_main && !is_current();
}

shell::ShellResult<> FakeShell::on_main(std::function<shell::ShellResult<>()> op) {
    auto answer = std::make_shared<std::optional<shell::ShellResult<>>>();
    {
        std::lock_guard lock(m_mutex);
        ++m_window_calls_waiting;
    }
    const shell::Waited waited =
        run_waiting([op = std::move(op), answer] { answer->emplace(op()); }, std::chrono::seconds(10));
    std::lock_guard lock(m_mutex);
    --m_window_calls_waiting;
    if (waited != shell::Waited::answered) {
        ++m_window_calls_unanswered;
        return std::unexpected(std::string("the shell's event loop does not answer"));
    }
    return std::move(**answer);
}

void FakeShell::run_window_calls_on_main(bool on) {
    std::lock_guard lock(m_mutex);
    m_window_calls_on_main = on;
}

std::size_t FakeShell::window_calls_waiting() const {
    std::lock_guard lock(m_mutex);
    return m_window_calls_waiting;
}

std::size_t FakeShell::window_calls_unanswered() const {
    std::lock_guard lock(m_mutex);
    return m_window_calls_unanswered;
}

shell::ShellResult<> FakeShell::show_window(const std::string& label) {
    if (off_main()) return on_main([this, label] { return show_window(label); });
    std::lock_guard lock(m_mutex);
    Win* w = find(label);
    if (!w) return std::unexpected(no_window(label));
    w->visible = true;
    return {};
}

shell::ShellResult<> FakeShell::hide_window(const std::string& label) {
    if (off_main()) return on_main([this, label] { return hide_window(label); });
    std::lock_guard lock(m_mutex);
    Win* w = find(label);
    if (!w) return std::unexpected(no_window(label));
    w->visible = false;
    w->focused = false;
    return {};
}

shell::ShellResult<> FakeShell::unminimize_window(const std::string& label) {
    std::lock_guard lock(m_mutex);
    if (!find(label)) return std::unexpected(no_window(label));
    return {};
}

shell::ShellResult<> FakeShell::focus_window(const std::string& label) {
    std::lock_guard lock(m_mutex);
    Win* w = find(label);
    if (!w) return std::unexpected(no_window(label));
    for (auto& other : m_windows) other.focused = false;
    w->focused = true;
    return {};
}

shell::ShellResult<> FakeShell::set_window_title(const std::string& label, const std::string& title) {
    std::lock_guard lock(m_mutex);
    Win* w = find(label);
    if (!w) return std::unexpected(no_window(label));
    w->spec.title = title;
    return {};
}

shell::ShellResult<> FakeShell::set_always_on_top(const std::string& label, bool on) {
    std::lock_guard lock(m_mutex);
    Win* w = find(label);
    if (!w) return std::unexpected(no_window(label));
    w->spec.always_on_top = on;
    return {};
}

shell::ShellResult<bool> FakeShell::is_visible(const std::string& label) const {
    std::lock_guard lock(m_mutex);
    const Win* w = find(label);
    if (!w) return std::unexpected(no_window(label));
    return w->visible;
}

shell::ShellResult<bool> FakeShell::is_focused(const std::string& label) const {
    std::lock_guard lock(m_mutex);
    const Win* w = find(label);
    if (!w) return std::unexpected(no_window(label));
    return w->focused;
}

bool FakeShell::has_window(const std::string& label) const {
    std::lock_guard lock(m_mutex);
    return find(label) != nullptr;
}

std::vector<std::string> FakeShell::window_labels() const {
    std::lock_guard lock(m_mutex);
    std::vector<std::string> out;
    for (const auto& w : m_windows) out.push_back(w.spec.label);
    return out;
}

std::vector<std::string> FakeShell::webview_labels() const {
    auto out = window_labels();
    std::lock_guard lock(m_mutex);
    for (const auto& [label, c] : m_children) out.push_back(label);
    return out;
}

shell::ShellResult<> FakeShell::hide_webview(const std::string& label) {
    std::lock_guard lock(m_mutex);
    if (auto it = m_children.find(label); it != m_children.end()) {
        it->second.visible = false;
        return {};
    }
    Win* w = find(label);
    if (!w) return std::unexpected(no_window(label));
    w->webview_visible = false;
    return {};
}

shell::ShellResult<> FakeShell::add_child_webview(const shell::ChildViewSpec& spec) {
    std::lock_guard lock(m_mutex);
    if (!find(spec.parent)) return std::unexpected(no_window(spec.parent));
    if (find(spec.label) || m_children.contains(spec.label))
        return std::unexpected("a web view labelled " + spec.label + " exists already");
    ChildView c{spec, spec.x, spec.y, spec.width, spec.height, true, {spec.url}};
    m_children.emplace(spec.label, std::move(c));
    ++m_children_built;
    return {};
}

shell::ShellResult<> FakeShell::place_webview(const std::string& label, int x, int y, int width, int height) {
    std::lock_guard lock(m_mutex);
    auto it = m_children.find(label);
    if (it == m_children.end()) return std::unexpected("no web view labelled " + label);
    it->second.x = x;
    it->second.y = y;
    it->second.width = width;
    it->second.height = height;
    return {};
}

shell::ShellResult<> FakeShell::show_webview(const std::string& label) {
    std::lock_guard lock(m_mutex);
    if (auto it = m_children.find(label); it != m_children.end()) {
        it->second.visible = true;
        return {};
    }
    Win* w = find(label);
    if (!w) return std::unexpected(no_window(label));
    w->webview_visible = true;
    return {};
}

std::vector<std::string> FakeShell::window_loads(const std::string& label) const {
    std::lock_guard lock(m_mutex);
    for (const auto& w : m_windows)
        if (w.spec.label == label) return w.loads;
    return {};
}

shell::ShellResult<> FakeShell::load_webview(const std::string& label, const std::string& url) {
    std::lock_guard lock(m_mutex);
    if (Win* w = find(label)) {
        w->loads.push_back(url);
        return {};
    }
    auto it = m_children.find(label);
    if (it == m_children.end()) return std::unexpected("no web view labelled " + label);
    it->second.loads.push_back(url);
    return {};
}

shell::ShellResult<> FakeShell::close_webview(const std::string& label) {
    std::lock_guard lock(m_mutex);
    if (m_children.erase(label) == 0) return std::unexpected("no web view labelled " + label);
    return {};
}

std::optional<std::string> FakeShell::webview_window(const std::string& label) const {
    std::lock_guard lock(m_mutex);
    if (find(label)) return label;
    auto it = m_children.find(label);
    if (it == m_children.end()) return std::nullopt;
    return it->second.spec.parent;
}

shell::ShellResult<double> FakeShell::scale_factor(const std::string& label) const {
    std::lock_guard lock(m_mutex);
    const Win* w = find(label);
    if (!w) return std::unexpected(no_window(label));
    if (m_fail_scale) return std::unexpected(std::string("no scale"));
    return w->scale;
}

std::optional<FakeShell::ChildView> FakeShell::child(const std::string& label) const {
    std::lock_guard lock(m_mutex);
    auto it = m_children.find(label);
    if (it == m_children.end()) return std::nullopt;
    return it->second;
}

int FakeShell::children_built() const {
    std::lock_guard lock(m_mutex);
    return m_children_built;
}

bool FakeShell::child_navigate(const std::string& label, const std::string& url) {
    std::function<bool(const std::string&)> nav;
    {
        std::lock_guard lock(m_mutex);
        auto it = m_children.find(label);
        if (it == m_children.end()) return false;
        nav = it->second.spec.navigation;
    }
    return !nav || nav(url);
}

void FakeShell::child_new_window(const std::string& label, const std::string& url) {
    std::function<void(const std::string&)> fn;
    {
        std::lock_guard lock(m_mutex);
        auto it = m_children.find(label);
        if (it == m_children.end()) return;
        fn = it->second.spec.new_window;
    }
    if (fn) fn(url);
}

void FakeShell::fail_scale_factor(bool fail) {
    std::lock_guard lock(m_mutex);
    m_fail_scale = fail;
}

void FakeShell::emit(const shell::EventTarget& target, const std::string& event,
                     const std::string& payload_json) {
    {
        std::lock_guard lock(m_mutex);
        for (const auto& w : m_windows) {
            if (target.matches(w.spec.label)) m_events.push_back({target, w.spec.label, event, payload_json});
        }
    }
    m_events_changed.notify_all();
}

bool FakeShell::wait_emitted(const std::string& name, std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(m_mutex);
    return m_events_changed.wait_for(lock, limit, [&] {
        return static_cast<std::size_t>(std::count_if(m_events.begin(), m_events.end(),
                                                      [&](const EmittedEvent& e) { return e.name == name; })) >= count;
    });
}

void FakeShell::emit_then(const shell::EventTarget& target, const std::string& event,
                          const std::string& payload_json, std::function<void()> taken) {
    emit(target, event, payload_json);
    {
        std::lock_guard lock(m_mutex);
        if (m_hold_acks) {
            m_held_acks.push_back(std::move(taken));
            return;
        }
    }
    if (taken) taken();
}

void FakeShell::hold_event_acks(bool hold) {
    {
        std::lock_guard lock(m_mutex);
        m_hold_acks = hold;
    }
    if (!hold) release_held_event_acks();
}

void FakeShell::release_held_event_acks() {
    std::vector<std::function<void()>> release;
    {
        std::lock_guard lock(m_mutex);
        release.swap(m_held_acks);
    }
    for (auto& taken : release) {
        if (taken) taken();
    }
}

std::size_t FakeShell::held_event_acks() const {
    std::lock_guard lock(m_mutex);
    return m_held_acks.size();
}

void FakeShell::post(std::function<void()> fn) {
    {
        std::lock_guard lock(m_mutex);
        m_posted.push_back(std::move(fn));
    }
    m_posted_changed.notify_all();
}

std::size_t FakeShell::posted_waiting() const {
    std::lock_guard lock(m_mutex);
    return m_posted.size();
}

bool FakeShell::is_current() const { return std::this_thread::get_id() == m_thread; }

void FakeShell::drain() {
    while (true) {
        std::function<void()> next;
        {
            std::lock_guard lock(m_mutex);
            if (m_posted.empty()) return;
            next = std::move(m_posted.front());
            m_posted.pop_front();
        }
        next();
    }
}

void FakeShell::request_exit(int code) {
    {
        std::lock_guard lock(m_mutex);
        m_exit_requests.push_back(code);
    }
    if (m_run_handler) m_run_handler({shell::RunEvent::Kind::ExitRequested, code});
}

void FakeShell::restart() {
    {
        std::lock_guard lock(m_mutex);
        m_restarted = true;
    }
    request_exit(0);
}

void FakeShell::finish_exit() {
    if (m_run_handler) m_run_handler({shell::RunEvent::Kind::Exit, std::nullopt});
}

shell::ShellResult<> FakeShell::create_tray(shell::TraySpec spec) {
    std::lock_guard lock(m_mutex);
    if (m_tray) return std::unexpected(std::string("the tray icon exists already"));
    m_tray = std::move(spec);
    return {};
}

shell::ShellResult<> FakeShell::update_tray(const std::string& id, shell::TrayUpdate update) {
    std::lock_guard lock(m_mutex);
    if (!m_tray || m_tray->id != id) return std::unexpected(std::string("no tray icon ") + id);
    if (update.items) m_tray->items = *update.items;
    if (update.title) m_tray->tooltip = *update.title;
    m_tray_updates.push_back(std::move(update));
    return {};
}

std::optional<shell::TrayPixels> FakeShell::tray_default_pixels() {
    std::lock_guard lock(m_mutex);
    return m_tray_pixels;
}

std::vector<shell::TrayUpdate> FakeShell::tray_updates() const {
    std::lock_guard lock(m_mutex);
    return m_tray_updates;
}

void FakeShell::set_tray_default_pixels(std::optional<shell::TrayPixels> pixels) {
    std::lock_guard lock(m_mutex);
    m_tray_pixels = std::move(pixels);
}

shell::ShellResult<> FakeShell::notify(const std::string& title, const std::string& body) {
    std::lock_guard lock(m_mutex);
    m_notifications.emplace_back(title, body);
    return {};
}

shell::ShellResult<> FakeShell::open_path(const std::string& path) {
    std::lock_guard lock(m_mutex);
    m_opened.push_back(path);
    return {};
}

shell::ShellResult<> FakeShell::open_url(const std::string& url) { return open_path(url); }

void FakeShell::answer_dialogs_with(std::optional<std::string> answer) {
    std::lock_guard lock(m_mutex);
    m_dialog_answers.push_back(std::move(answer));
}

std::vector<shell::MessageDialogSpec> FakeShell::messages() const {
    std::lock_guard lock(m_mutex);
    return m_messages;
}

void FakeShell::message(shell::MessageDialogSpec spec, std::function<void(bool ok)> done) {
    (void)message_closable(std::move(spec), std::move(done));
}

void FakeShell::hold_messages(bool hold) {
    std::lock_guard lock(m_mutex);
    m_hold_messages = hold;
}

std::size_t FakeShell::held_messages() const {
    std::lock_guard lock(m_mutex);
    return m_held.size();
}

bool FakeShell::wait_held_messages(std::size_t count, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        drain();
        std::unique_lock lock(m_mutex);
        if (m_held.size() >= count) return true;
        if (!m_posted_changed.wait_until(lock, deadline, [&] { return !m_posted.empty(); })) return false;
    }
}

std::size_t FakeShell::closed_messages() const {
    std::lock_guard lock(m_mutex);
    return m_closed_messages;
}

void FakeShell::answer_held(bool ok) {
    std::vector<std::function<void(bool)>> answered;
    {
        std::lock_guard lock(m_mutex);
        for (auto it = m_held.begin(); it != m_held.end();) {
            if (ok && it->second.ok_held && it->second.ok_held()) {
                ++it;
                continue;
            }
            answered.push_back(std::move(it->second.done));
            it = m_held.erase(it);
        }
    }
    for (auto& done : answered) post([done = std::move(done), ok] { done(ok); });
}

std::function<void()> FakeShell::message_closable(shell::MessageDialogSpec spec, std::function<void(bool ok)> done) {
    std::optional<std::string> a;
    {
        std::lock_guard lock(m_mutex);
        auto ok_held = spec.ok_held;
        m_messages.push_back(std::move(spec));
        if (m_hold_messages) {
            const auto id = m_next_held++;
            m_held.emplace(id, HeldMessage{std::move(done), std::move(ok_held)});
            return [this, id] {
                std::function<void(bool)> closed;
                {
                    std::lock_guard close_lock(m_mutex);
                    auto it = m_held.find(id);
                    if (it == m_held.end()) return;
                    closed = std::move(it->second.done);
                    m_held.erase(it);
                    ++m_closed_messages;
                }
                post([closed = std::move(closed)] { closed(false); });
            };
        }
        if (!m_dialog_answers.empty()) {
            a = m_dialog_answers.front();
            m_dialog_answers.pop_front();
        }
    }
    post([done = std::move(done), ok = a == std::optional<std::string>("ok")] { done(ok); });
    return [] {};
}

void FakeShell::hold_file_dialogs(bool hold) {
    std::lock_guard lock(m_mutex);
    m_hold_file_dialogs = hold;
}

std::size_t FakeShell::held_file_dialogs() const {
    std::lock_guard lock(m_mutex);
    return m_held_file_dialogs.size();
}

bool FakeShell::wait_held_file_dialogs(std::size_t count, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        drain();
        std::unique_lock lock(m_mutex);
        if (m_held_file_dialogs.size() >= count) return true;
        if (!m_posted_changed.wait_until(lock, deadline, [&] { return !m_posted.empty(); })) return false;
    }
}

void FakeShell::answer_held_file_dialogs(std::optional<std::string> answer) {
    std::vector<std::function<void(std::optional<std::string>)>> held;
    {
        std::lock_guard lock(m_mutex);
        held.swap(m_held_file_dialogs);
    }
    for (auto& done : held) post([done = std::move(done), answer] { done(answer); });
}

void FakeShell::pick_folder(shell::FileDialogSpec spec, std::function<void(std::optional<std::string>)> done) {
    std::optional<std::string> a;
    {
        std::lock_guard lock(m_mutex);
        m_file_dialogs.push_back(std::move(spec));
        if (m_hold_file_dialogs) {
            m_held_file_dialogs.push_back(std::move(done));
            return;
        }
        if (!m_dialog_answers.empty()) {
            a = m_dialog_answers.front();
            m_dialog_answers.pop_front();
        }
    }
    post([done = std::move(done), a] { done(a); });
}

void FakeShell::pick_file(shell::FileDialogSpec spec, std::function<void(std::optional<std::string>)> done) {
    pick_folder(std::move(spec), std::move(done));
}

void FakeShell::pick_files(shell::FileDialogSpec spec, std::function<void(std::vector<std::string>)> done) {
    pick_folder(std::move(spec), [done = std::move(done)](std::optional<std::string> a) {
        std::vector<std::string> paths;
        for (std::size_t start = 0; a;) {
            const auto tab = a->find('\t', start);
            paths.push_back(a->substr(start, tab == std::string::npos ? std::string::npos : tab - start));
            if (tab == std::string::npos) break;
            start = tab + 1;
        }
        done(std::move(paths));
    });
}

std::vector<shell::FileDialogSpec> FakeShell::file_dialogs() const {
    std::lock_guard lock(m_mutex);
    return m_file_dialogs;
}

void FakeShell::save_file(shell::FileDialogSpec spec, std::function<void(std::optional<std::string>)> done) {
    pick_folder(std::move(spec), std::move(done));
}

CallAnswer FakeShell::call(const std::string& label, const std::string& command, const std::string& body_json,
                           const std::string& page_url, std::vector<shell::Header> headers) {
    shell::InvokeCall c;
    c.command = command;
    c.window_label = label;
    c.page_url = page_url;
    c.headers = std::move(headers);
    c.body = body_json;
    return send(std::move(c));
}

CallAnswer FakeShell::send(shell::InvokeCall c, std::chrono::milliseconds limit) {
    return begin(std::move(c)).wait(limit);
}

SentCall FakeShell::begin(shell::InvokeCall c) {
    if (c.method.empty()) c.method = "POST";  // what the bridge sends
    auto answer = std::make_shared<Answer>();
    const std::string command = c.command;
    auto resolver = std::make_shared<RecordingResolver>(answer);
    c.resolver = resolver;
    const bool handled = m_invoke && m_invoke->on_invoke(std::move(c));
    if (!handled) resolver->reject(shell::json_string_literal(shell::command_not_found_text(command)));
    return SentCall([this] { drain(); }, std::move(answer));
}

void FakeShell::window_event(const std::string& label, shell::WindowEvent& event) {
    for (auto& h : m_window_handlers) h(label, event);
}

void FakeShell::tray_menu(const std::string& item_id) {
    std::function<void(const std::string&)> cb;
    {
        std::lock_guard lock(m_mutex);
        if (m_tray) cb = m_tray->on_menu;
    }
    if (cb) cb(item_id);
}

void FakeShell::tray_activate() {
    std::function<void()> cb;
    {
        std::lock_guard lock(m_mutex);
        if (m_tray) cb = m_tray->on_activate;
    }
    if (cb) cb();
}

std::vector<shell::WindowSpec> FakeShell::window_specs() const {
    std::lock_guard lock(m_mutex);
    std::vector<shell::WindowSpec> out;
    for (const auto& w : m_windows) out.push_back(w.spec);
    return out;
}

bool FakeShell::visible(const std::string& label) const {
    std::lock_guard lock(m_mutex);
    const Win* w = find(label);
    return w && w->visible;
}

bool FakeShell::webview_visible(const std::string& label) const {
    std::lock_guard lock(m_mutex);
    const Win* w = find(label);
    return w && w->webview_visible;
}

std::string FakeShell::title(const std::string& label) const {
    std::lock_guard lock(m_mutex);
    const Win* w = find(label);
    return w ? w->spec.title : "";
}

shell::ShellResult<bool> FakeShell::is_minimized(const std::string& label) const {
    std::lock_guard lock(m_mutex);
    const Win* w = find(label);
    if (!w) return std::unexpected(no_window(label));
    return w->minimized;
}

shell::ShellResult<> FakeShell::destroy_window(const std::string& label) {
    if (off_main()) return on_main([this, label] { return destroy_window(label); });
    {
        std::lock_guard lock(m_mutex);
        if (!find(label)) return std::unexpected(no_window(label));
        std::erase_if(m_windows, [&](const Win& w) { return w.spec.label == label; });
    }
    shell::WindowEvent destroyed{shell::WindowEvent::Kind::Destroyed, {}, false};
    window_event(label, destroyed);
    return {};
}

shell::ShellResult<> FakeShell::set_fixed_size(const std::string& label, int width, int height) {
    std::lock_guard lock(m_mutex);
    Win* w = find(label);
    if (!w) return std::unexpected(no_window(label));
    w->spec.width = w->spec.min_width = width;
    w->spec.height = w->spec.min_height = height;
    return {};
}

shell::ShellResult<> FakeShell::move_window(const std::string& label, int x, int y) {
    std::lock_guard lock(m_mutex);
    Win* w = find(label);
    if (!w) return std::unexpected(no_window(label));
    w->position = std::pair{x, y};
    return {};
}

shell::ShellResult<> FakeShell::set_fullscreen(const std::string& label, bool on) {
    std::lock_guard lock(m_mutex);
    Win* w = find(label);
    if (!w) return std::unexpected(no_window(label));
    w->fullscreen = on;
    return {};
}

shell::ShellResult<> FakeShell::set_decorated(const std::string& label, bool on) {
    std::lock_guard lock(m_mutex);
    Win* w = find(label);
    if (!w) return std::unexpected(no_window(label));
    w->spec.decorations = on;
    return {};
}

shell::ShellResult<> FakeShell::resize_window(const std::string& label, int width, int height) {
    std::lock_guard lock(m_mutex);
    Win* w = find(label);
    if (!w) return std::unexpected(no_window(label));
    w->size = std::pair{width, height};
    return {};
}

shell::ShellResult<shell::WindowGeometry> FakeShell::window_geometry(const std::string& label) const {
    std::lock_guard lock(m_mutex);
    const Win* w = find(label);
    if (!w) return std::unexpected(no_window(label));
    shell::WindowGeometry g;
    g.x = w->position ? w->position->first : w->spec.x.value_or(0);
    g.y = w->position ? w->position->second : w->spec.y.value_or(0);
    g.width = w->size ? w->size->first : static_cast<int>(w->spec.width * w->scale);
    g.height = w->size ? w->size->second : static_cast<int>(w->spec.height * w->scale);
    g.decorated = w->spec.decorations;
    g.scale = w->scale;
    return g;
}

bool FakeShell::fullscreen(const std::string& label) const {
    std::lock_guard lock(m_mutex);
    const Win* w = find(label);
    return w && w->fullscreen;
}

void FakeShell::set_scale(const std::string& label, double scale) {
    std::lock_guard lock(m_mutex);
    if (Win* w = find(label)) w->scale = scale;
}

std::vector<shell::MonitorInfo> FakeShell::monitors() const {
    std::lock_guard lock(m_mutex);
    return m_monitors;
}

shell::ShellResult<> FakeShell::run_script(const std::string& label, const std::string& script) {
    std::lock_guard lock(m_mutex);
    Win* w = find(label);
    if (!w) return std::unexpected(no_window(label));
    w->scripts.push_back(script);
    return {};
}

void FakeShell::set_minimized(const std::string& label, bool minimized) {
    std::lock_guard lock(m_mutex);
    if (Win* w = find(label)) w->minimized = minimized;
}

void FakeShell::set_monitors(std::vector<shell::MonitorInfo> monitors) {
    std::lock_guard lock(m_mutex);
    m_monitors = std::move(monitors);
}

std::optional<std::pair<int, int>> FakeShell::position(const std::string& label) const {
    std::lock_guard lock(m_mutex);
    const Win* w = find(label);
    return w ? w->position : std::nullopt;
}

std::vector<std::string> FakeShell::scripts(const std::string& label) const {
    std::lock_guard lock(m_mutex);
    const Win* w = find(label);
    return w ? w->scripts : std::vector<std::string>{};
}

bool FakeShell::always_on_top(const std::string& label) const {
    std::lock_guard lock(m_mutex);
    const Win* w = find(label);
    return w && w->spec.always_on_top;
}

std::vector<EmittedEvent> FakeShell::emitted() const {
    std::lock_guard lock(m_mutex);
    return m_events;
}

std::vector<EmittedEvent> FakeShell::emitted_named(const std::string& name) const {
    std::lock_guard lock(m_mutex);
    std::vector<EmittedEvent> out;
    for (const auto& e : m_events) {
        if (e.name == name) out.push_back(e);
    }
    return out;
}

std::vector<EmittedEvent> FakeShell::take_emitted(const std::string& name) {
    std::lock_guard lock(m_mutex);
    std::vector<EmittedEvent> out;
    std::erase_if(m_events, [&](EmittedEvent& e) {
        if (e.name != name) return false;
        out.push_back(std::move(e));
        return true;
    });
    return out;
}

void FakeShell::clear_events() {
    std::lock_guard lock(m_mutex);
    m_events.clear();
}

std::vector<std::pair<std::string, std::string>> FakeShell::notifications() const {
    std::lock_guard lock(m_mutex);
    return m_notifications;
}

std::optional<shell::TraySpec> FakeShell::tray_spec() const {
    std::lock_guard lock(m_mutex);
    return m_tray;
}

std::vector<int> FakeShell::exit_requests() const {
    std::lock_guard lock(m_mutex);
    return m_exit_requests;
}

bool FakeShell::restarted() const {
    std::lock_guard lock(m_mutex);
    return m_restarted;
}

std::vector<std::string> FakeShell::opened_paths() const {
    std::lock_guard lock(m_mutex);
    return m_opened;
}

std::vector<std::string> FakeShell::schemes() const {
    std::lock_guard lock(m_mutex);
    std::vector<std::string> out;
    for (const auto& [s, h] : m_schemes) out.push_back(s);
    return out;
}

void FakeShell::set_focused(const std::string& label, bool focused) {
    std::lock_guard lock(m_mutex);
    if (Win* w = find(label)) w->focused = focused;
}

}  // namespace velorn::test
