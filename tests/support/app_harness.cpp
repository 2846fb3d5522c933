#include "tests/support/app_harness.hpp"

#include <stdexcept>

#include "app/src/lib/main_window.hpp"
#include "app/src/sync/sync_feature.hpp"
#include "core/src/sync/device/sync_env.hpp"
#include "tests/support/log_capture.hpp"

namespace velorn::test {

AppHarness::AppHarness(Options options) {
    capture_log();
    m_folders = std::make_unique<platform::FixedFolders>(m_root.path());
    for (const char* d : {"home/Downloads", "data", "config", "cache", "state", "run", "tmp"}) {
        std::filesystem::create_directories(m_root / d);
    }
    std::string error;
    m_runtime = core::ctx::Runtime::start({.thread_name = "velorn-rt-test", .workers = 2}, &error);
    if (!m_runtime) throw std::runtime_error("runtime: " + error);
    app::startup::StartupOptions startup;
    startup.args = options.args;
    startup.dirs = app::lib::AppDirs::resolve(*m_folders);
    startup.folders = m_folders.get();
    startup.runtime = m_runtime->handle();
    startup.clock = &m_clock;
    startup.exec_path = "/usr/bin/velorn";
    startup.register_deep_link_handler = false;
    startup.kvm_input = options.kvm_input;
    startup.global_shortcuts = options.global_shortcuts;
    // The stand-in's domain: the address the application's checks trust in tests.
    startup.service_url = "https://api.velorn.test";
    m_application = app::startup::Application::build(m_shell, std::move(startup));
    if (options.open_main) (void)m_shell.open_window(app::lib::main_window_spec(true));
    if (options.run_setup) {
        if (options.before_setup) options.before_setup(m_application->app());
        if (auto r = m_application->setup(); !r) throw std::runtime_error("setup: " + r.error().text());
    }
}

AppHarness::~AppHarness() {
    if (m_application) m_application->stop();  // its tasks end while the runtime still runs them
    m_runtime.reset();  // tasks end before the application they use
    m_application.reset();
}

void sync_as_device(AppHarness& h, std::int64_t device_id, std::optional<std::string> device_key) {
    auto feature = h.app().states().get<app::sync::SyncFeature>();
    if (!feature) throw std::runtime_error("sync_as_device: the application has no sync feature");
    core::sync::device::sync_user_key(feature->state(), feature->data_dir());
    feature->state().with([&](core::sync::SyncRecord& r) {
        r.config.device_id = device_id;
        r.config.device_key = std::move(device_key);
    });
}

}  // namespace velorn::test
