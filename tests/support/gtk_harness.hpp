#pragma once
// The real desktop shell (GTK and WebKitGTK) with the application started on it, under the test's
// display (tests run under xvfb-run). One per test process; get() is empty when no display opens.
// The application stops at the end of the test program's run, before the process exits.

#include <array>
#include <chrono>
#include <memory>
#include <string>

#include "app/src/startup/startup.hpp"
#include "core/src/ctx/runtime.hpp"
#include "platform/fake/fixed_folders.hpp"
#include "shell/include/gtk_shell.hpp"
#include "tests/support/temp_home.hpp"

namespace velorn::test {

// The commands the harness's windows may call through the window's script message (the others, and
// every call of another page's frame, are requests).
inline constexpr std::array<const char*, 5> k_message_commands{"msg_value", "msg_reject", "msg_bytes", "msg_secret",
                                                               "msg_unknown"};

class GtkHarness {
  public:
    // Null when no display can be opened; the caller skips with the reason.
    static GtkHarness* get();

    shell::GtkShell& shell() { return *m_shell; }
    app::startup::Application& application() { return *m_application; }
    app::lib::App& app() { return m_application->app(); }

    // Command calls go to another handler while one of these lives, then back to the application's.
    class HandlerLoan {
      public:
        HandlerLoan(GtkHarness& h, shell::InvokeHandler& handler);
        ~HandlerLoan();
        HandlerLoan(const HandlerLoan&) = delete;
        HandlerLoan& operator=(const HandlerLoan&) = delete;

      private:
        GtkHarness& m_harness;
    };

    // Opens a window and waits until its page has loaded.
    bool open(const shell::WindowSpec& spec, std::chrono::seconds limit = std::chrono::seconds(30));
    // Waits until the window's document at an address beginning with `url_prefix` is complete.
    bool wait_page(const std::string& label, const std::string& url_prefix,
                   std::chrono::seconds limit = std::chrono::seconds(30));
    // Lets the window `label` (one a test opens for pages of a test scheme or of outside content) go
    // anywhere: the application keeps a window no rule of its own names to its own pages.
    void free_navigation(const std::string& label);
    // Runs `body` as an async function in the window's page; its awaited result as JSON text.
    shell::ShellResult<std::string> eval(const std::string& label, const std::string& body,
                                         std::chrono::seconds limit = std::chrono::seconds(30));

  private:
    GtkHarness() = default;
    // Stops the application and its runtime (the shell stays).
    void end();

    class Host;

    TempDir m_root;
    std::unique_ptr<Host> m_host;  // the shell as the application sees it
    std::unique_ptr<platform::FixedFolders> m_folders;
    std::unique_ptr<core::ctx::Runtime> m_runtime;
    std::unique_ptr<shell::GtkShell> m_shell;
    std::unique_ptr<app::startup::Application> m_application;
};

// A window of the application's origin with the given label.
shell::WindowSpec app_window(const std::string& label, const std::string& page = "index.html");

}  // namespace velorn::test
