#include "tests/support/gtk_harness.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <mutex>
#include <set>
#include <utility>

#include "app/src/lib/app_assets.hpp"
#include "app/src/lib/content_policy.hpp"
#include "tests/support/log_capture.hpp"

namespace velorn::test {
namespace {

// The end of the test program's run: the application's work (its runtime, its threads, its timers)
// stops before the process exits, where the statics it uses are destroyed.
class GtkHarnessEnd final : public testing::Environment {
  public:
    explicit GtkHarnessEnd(std::function<void()> end) : m_end(std::move(end)) {}
    void TearDown() override {
        if (m_end) std::exchange(m_end, {})();
    }

  private:
    std::function<void()> m_end;
};

}  // namespace

// The shell, with the application's navigation rule set aside for the windows tests freed.
class GtkHarness::Host final : public shell::ShellHost {
  public:
    explicit Host(shell::GtkShell& shell) : m_shell(shell) {}

    void free_navigation(const std::string& label) {
        std::lock_guard lock(m_mutex);
        m_free.insert(label);
    }

    void register_scheme(const std::string& scheme, shell::SchemeHandler handler) override {
        m_shell.register_scheme(scheme, std::move(handler));
    }
    void set_invoke_handler(shell::InvokeHandler* handler) override { m_shell.set_invoke_handler(handler); }
    void set_webview_hooks(shell::WebViewHooks hooks) override {
        hooks.navigation = [this, rule = std::move(hooks.navigation)](const std::string& label, const std::string& url) {
            {
                std::lock_guard lock(m_mutex);
                if (m_free.contains(label)) return true;
            }
            return !rule || rule(label, url);
        };
        m_shell.set_webview_hooks(std::move(hooks));
    }
    void add_window_event_handler(shell::WindowEventHandler handler) override {
        m_shell.add_window_event_handler(std::move(handler));
    }
    void set_run_event_handler(shell::RunEventHandler handler) override { m_shell.set_run_event_handler(std::move(handler)); }
    shell::Windows& windows() override { return m_shell.windows(); }
    shell::Events& events() override { return m_shell.events(); }
    shell::MainThread& main_thread() override { return m_shell.main_thread(); }
    shell::AppControl& control() override { return m_shell.control(); }
    shell::Tray& tray() override { return m_shell.tray(); }
    shell::Notifier& notifier() override { return m_shell.notifier(); }
    shell::Dialogs& dialogs() override { return m_shell.dialogs(); }
    shell::Opener& opener() override { return m_shell.opener(); }

  private:
    shell::GtkShell& m_shell;
    std::mutex m_mutex;
    std::set<std::string> m_free;  // m_mutex
};

void GtkHarness::free_navigation(const std::string& label) { m_host->free_navigation(label); }

void GtkHarness::end() {
    if (m_application) m_application->stop();  // its tasks end while the runtime still runs them
    m_runtime.reset();                         // tasks end before the application they use
    m_application.reset();
}

GtkHarness* GtkHarness::get() {
    // The shell lives to the end of the process: GTK and WebKit are not torn down between tests. The
    // application on it ends with the test program's run.
    static GtkHarness* harness = []() -> GtkHarness* {
        if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) return nullptr;
        capture_log();
        auto* h = new GtkHarness();
        h->m_folders = std::make_unique<platform::FixedFolders>(h->m_root.path());
        for (const char* d : {"home/Downloads", "data", "config", "cache", "state", "run", "tmp"}) {
            std::filesystem::create_directories(h->m_root / d);
        }
        int argc = 1;
        static char name[] = "velorn-test";
        static char* args[] = {name, nullptr};
        char** argv = args;
        h->m_shell = shell::GtkShell::create(&argc, &argv,
                                             {.app_id = "com.velorn.omnidesk.test",
                                              .app_name = "Velorn Omnidesk",
                                              .icon_name = "",
                                              .content_security_policy = app::lib::content_security_policy,
                                              .csp_schemes = {"velorn-app"},
                                              .fs_scope = nullptr,
                                              .message_commands = {test::k_message_commands.begin(),
                                                                   test::k_message_commands.end()},
                                              .message_origins = {"velorn-app://localhost"}});
        if (!h->m_shell) {
            delete h;
            return nullptr;
        }
        std::string error;
        h->m_runtime = core::ctx::Runtime::start({.thread_name = "velorn-rt-test", .workers = 2}, &error);
        app::startup::StartupOptions startup;
        startup.args = {"velorn"};
        startup.dirs = app::lib::AppDirs::resolve(*h->m_folders);
        startup.folders = h->m_folders.get();
        startup.runtime = h->m_runtime->handle();
        startup.exec_path = "/usr/bin/velorn";
        startup.register_deep_link_handler = false;
        h->m_host = std::make_unique<Host>(*h->m_shell);
        h->m_application = app::startup::Application::build(*h->m_host, std::move(startup));
        h->m_shell->set_fs_scope(&h->m_application->fs_scope());
        // What the shell's loop runs first: the managed states commands need.
        if (auto set_up = h->m_application->setup(); !set_up)
            ADD_FAILURE() << "the application's set-up failed: " << set_up.error().text();
        testing::AddGlobalTestEnvironment(new GtkHarnessEnd([h] { h->end(); }));
        return h;
    }();
    return harness;
}

GtkHarness::HandlerLoan::HandlerLoan(GtkHarness& h, shell::InvokeHandler& handler) : m_harness(h) {
    h.m_shell->set_invoke_handler(&handler);
}

GtkHarness::HandlerLoan::~HandlerLoan() {
    m_harness.m_shell->set_invoke_handler(&m_harness.m_application->invoke_handler());
}

bool GtkHarness::open(const shell::WindowSpec& spec, std::chrono::seconds limit) {
    // Tests of one process share windows: an open window only loads the page again. Its old document
    // is marked first, so the wait below cannot take it for the new one at the same address.
    if (m_shell->has_window(spec.label)) {
        if (!eval(spec.label, "window.__velornHarnessStale = true; return true;", limit)) return false;
        m_shell->load_url(spec.label, spec.url);
    } else if (!m_shell->open_window(spec)) {
        return false;
    }
    return wait_page(spec.label, spec.url, limit);
}

bool GtkHarness::wait_page(const std::string& label, const std::string& url_prefix,
                           std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        auto state = eval(label,
                          "return location.href + ' ' + document.readyState +"
                          " (window.__velornHarnessStale ? ' stale' : '');",
                          std::chrono::seconds(10));
        if (state && state->starts_with("\"" + url_prefix) && state->ends_with(" complete\"")) return true;
        m_shell->run_until([] { return false; }, std::chrono::milliseconds(50));
    }
    return false;
}

shell::ShellResult<std::string> GtkHarness::eval(const std::string& label, const std::string& body,
                                                 std::chrono::seconds limit) {
    // The answer may come after this call gave up waiting: it lands in a shared slot, not on the stack.
    auto result = std::make_shared<std::optional<shell::ShellResult<std::string>>>();
    m_shell->evaluate(label, body, [result](shell::ShellResult<std::string> r) { *result = std::move(r); });
    if (!m_shell->run_until([&] { return result->has_value(); }, limit)) {
        return std::unexpected(std::string("no answer from the page"));
    }
    return **result;
}

shell::WindowSpec app_window(const std::string& label, const std::string& page) {
    shell::WindowSpec spec;
    spec.label = label;
    spec.title = label;
    spec.url = app::lib::app_url(page);
    spec.width = 400;
    spec.height = 300;
    return spec;
}

}  // namespace velorn::test
