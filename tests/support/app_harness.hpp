#pragma once
// The application core as the tests drive it: a temporary home, the fake shell, a runtime, and the
// start-up of the real application with its setup hook run. Calls go through the IPC guard and the
// dispatcher as the front end's would.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/src/startup/startup.hpp"
#include "core/src/ctx/runtime.hpp"
#include "platform/fake/fixed_folders.hpp"
#include "tests/support/fake_shell.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/test_clock.hpp"

namespace velorn::test {

class AppHarness {
  public:
    struct Options {
        std::vector<std::string> args = {"velorn"};
        bool run_setup = true;
        bool open_main = true;
        // Runs just before the setup hook: a state registered here stays (the first of a type does).
        std::function<void(app::lib::App&)> before_setup;
        // The KVM controller on the display's input capture; off, a case starts its own.
        bool kvm_input = false;
        // Global shortcuts the application may bind (borrowed); none: the desktop gives none.
        shell::GlobalShortcuts* global_shortcuts = nullptr;
    };

    AppHarness() : AppHarness(Options{}) {}
    explicit AppHarness(Options options);
    ~AppHarness();

    FakeShell& shell() { return m_shell; }
    app::lib::App& app() { return m_application->app(); }
    app::startup::Application& application() { return *m_application; }
    const platform::FixedFolders& folders() const { return *m_folders; }
    const TempDir& root() const { return m_root; }
    TestClock& clock() { return m_clock; }

    CallAnswer call(const std::string& command, const std::string& body_json = "{}",
                    const std::string& label = "main") {
        return m_shell.call(label, command, body_json);
    }

  private:
    TempDir m_root;
    std::unique_ptr<platform::FixedFolders> m_folders;
    TestClock m_clock;
    std::unique_ptr<core::ctx::Runtime> m_runtime;
    FakeShell m_shell;
    std::unique_ptr<app::startup::Application> m_application;
};

// Makes the application's own sync state that of a registered device: bound to its folder first, as
// the start-up's binding on the blocking pool would, so that binding cannot replace what is set here.
void sync_as_device(AppHarness& h, std::int64_t device_id, std::optional<std::string> device_key = std::nullopt);

}  // namespace velorn::test
