// The viewing side's service on a real WebRTC engine against a real sharer on a runtime of its own, the
// viewer's runtime driven one handler at a time: work it handed to the runtime that runs after the
// service was dropped uses nothing of it.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/src/ctx/spawn.hpp"
#include "core/src/share/live/host_service_live.hpp"
#include "core/src/share/live/view/service_live.hpp"
#include "tests/link/rtc/rtc_peers.hpp"
#include "tests/share/runtime_gate.hpp"
#include "tests/support/core_task.hpp"
#include "tests/support/test_clock.hpp"

namespace velorn::core::share {
namespace view_service_test {

namespace tr = velorn::test::rtc;
namespace lr = velorn::core::link::rtc;
using nlohmann::json;
using velorn::test::share::Gate;

struct Side {
    std::unique_ptr<ctx::Runtime> runtime;
    std::unique_ptr<lr::Engine> engine;

    explicit Side(const char* name) {
        std::string error;
        runtime = ctx::Runtime::start({name, 1, 4}, &error);
        if (!runtime) throw std::runtime_error("runtime: " + error);
        auto started = lr::Engine::start({lr::Networks::LoopbackOnly, runtime->handle()});
        if (!started) throw std::runtime_error("engine did not start");
        engine = std::move(*started);
    }
    ctx::RuntimeHandle rt() const { return runtime->handle(); }
};

boost::asio::awaitable<void> to_viewer(std::weak_ptr<ViewService> weak, std::string code, json payload) {
    if (auto views = weak.lock()) (void)co_await views->signal(std::move(code), std::move(payload));
}

boost::asio::awaitable<void> to_sharer(std::weak_ptr<HostService> weak, std::string code, json payload) {
    std::optional<std::string> from = "viewer-1";
    std::optional<std::string> user = "ayse";
    if (auto sharing = weak.lock())
        (void)co_await sharing->signal(std::move(code), std::move(from), std::move(user), std::move(payload));
}

// Never moved: no view here reports "timeout". It lives as long as the process, past every view's wait.
const velorn::test::TestClock k_still_clock;

// A sharer on a runtime of its own and a viewing service with an open view of its site; signalling
// relayed as the front ends would, while both services live.
struct OpenView {
    Side sharer{"share-host"};
    Side viewer{"share-view"};
    const ctx::RuntimeHandle rt = viewer.rt();
    std::shared_ptr<tr::Received<json>> states = std::make_shared<tr::Received<json>>();
    std::shared_ptr<tr::Received<json>> host_states = std::make_shared<tr::Received<json>>();
    std::shared_ptr<HostService> host;
    std::shared_ptr<ViewService> service;
    std::weak_ptr<ViewService> weak_views;

    // `held` is kept by the hooks, as the application's hooks keep the application.
    explicit OpenView(std::shared_ptr<void> held = nullptr) {
        HostHooks host_hooks;
        host_hooks.emit_signal = [rt = rt, this](const nlohmann::ordered_json& event) {
            ctx::spawn_on(rt, to_viewer(weak_views, event["code"], json::parse(event["payload"].dump())));
        };
        host_hooks.emit_state = [states = host_states](const nlohmann::ordered_json& event) {
            states->push(json::parse(event.dump()));
        };
        host_hooks.ask_admission = [](std::string, std::string, std::string,
                                       AdmissionGiveUp) -> boost::asio::awaitable<bool> {
            co_return true;
        };
        host = p2p_live_host_service(*sharer.engine, std::move(host_hooks));
        ViewHooks hooks;
        hooks.emit_signal = [to = sharer.rt(), weak = std::weak_ptr<HostService>(host)](
                                const nlohmann::ordered_json& event) {
            ctx::spawn_on(to, to_sharer(weak, event["code"], json::parse(event["payload"].dump())));
        };
        hooks.emit_state = [states = states, held](const nlohmann::ordered_json& event) {
            states->push(json::parse(event.dump()));
        };
        hooks.open_window = [](ViewerWindow) -> boost::asio::awaitable<Result<void>> { co_return Result<void>{}; };
        hooks.clock = &k_still_clock;
        service = p2p_live_view_service(*viewer.engine, std::move(hooks));
        weak_views = service;

        ShareSettings settings;
        settings.code = "oda-1";
        settings.scheme = settings.kind = "http";
        settings.host = settings.address = "127.0.0.1";
        settings.port = 9;
        settings.max_viewers = 2;
        if (!ctx::spawn_on(sharer.rt(), host->start(std::move(settings))).join()) throw std::runtime_error("share");
        ViewStart start;
        start.code = "oda-1";
        start.title = "Site";
        start.owner = "ayse";
        auto started = tr::run(rt, service->start(std::move(start)));
        if (!started) throw std::runtime_error("view: " + started.error().text());
    }
    ~OpenView() {
        service.reset();
        host->stop_all();
        sharer.engine->stop();
    }
};

TEST(ShareViewService, AStateChangeReportedAfterTheServiceWasDroppedTellsNothing) {
    OpenView pair;
    const auto rt = pair.rt;
    auto& states = pair.states;
    auto& service = pair.service;
    auto& viewer = pair.viewer;
    // Open: the view's local listener now holds the view.
    ASSERT_TRUE(states->take_if([](const json& s) { return s["state"] == "open"; }, std::chrono::seconds(30)));

    // The viewer's engine stops while its runtime is held: the close of the view's peer connection waits
    // for the runtime. It is handed over while the service lives; its report runs once the service is gone.
    Gate before;
    before.post(rt);
    before.wait_started();
    viewer.engine->stop();
    Gate between;
    between.post(rt);  // behind the close
    before.open();
    between.wait_started();  // the close was handled: its report is queued
    std::weak_ptr<ViewService> gone = service;
    service.reset();
    ASSERT_TRUE(gone.expired());
    between.open();
    ASSERT_TRUE(ctx::spawn_on(rt, []() -> boost::asio::awaitable<void> { co_return; }()).join());  // after the report

    EXPECT_FALSE(
        states->take_if([](const json& s) { return s["state"] == "closed"; }, std::chrono::milliseconds(0)));
}

// The application goes before the engine stops: once its service is gone, nothing a view started (its
// watchdog, its channel's reader, its connection's handlers) keeps the application's hooks, and its
// connection ends with it.
TEST(ShareViewService, AViewKeepsNothingOfTheApplicationOnceItsServiceIsGone) {
    auto application = std::make_shared<int>(0);
    std::weak_ptr<int> app_gone = application;
    OpenView pair(std::move(application));
    ASSERT_TRUE(pair.states->take_if([](const json& s) { return s["state"] == "open"; }, std::chrono::seconds(30)));
    ASSERT_TRUE(pair.states->take_if([](const json& s) { return s["state"] == "connected"; },
                                     std::chrono::seconds(30)));

    pair.service.reset();
    EXPECT_TRUE(velorn::test::core_task::eventually([&] { return app_gone.expired(); }))
        << "the application's hooks are still held";
    EXPECT_TRUE(pair.host_states->take_if(
        [](const json& s) { return s["state"] == "failed" || s["state"] == "closed"; }, std::chrono::seconds(90)))
        << "the view's connection stayed open";
}

}  // namespace view_service_test
}  // namespace velorn::core::share
