// The sharing side's service on a real WebRTC engine, its runtime driven one handler at a time: work it
// handed to the runtime that runs after the service was dropped uses nothing of it.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/src/ctx/spawn.hpp"
#include "core/src/share/live/host_service_live.hpp"
#include "core/src/share/signal_records.hpp"
#include "tests/link/rtc/rtc_peers.hpp"
#include "tests/share/runtime_gate.hpp"

namespace velorn::core::share {
namespace host_service_test {

namespace tr = velorn::test::rtc;
namespace lr = velorn::core::link::rtc;
using nlohmann::json;

using velorn::test::share::Gate;

void finish(const ctx::RuntimeHandle& rt, boost::asio::awaitable<void> task) {
    auto joined = ctx::spawn_on(rt, std::move(task)).join();
    if (!joined) throw std::runtime_error("task failed: " + joined.error().what);
}

std::unique_ptr<ctx::Runtime> start_runtime(const char* name) {
    std::string error;
    auto rt = ctx::Runtime::start({name, 1, 4}, &error);
    if (!rt) throw std::runtime_error("runtime: " + error);
    return rt;
}

std::unique_ptr<lr::Engine> start_engine(const ctx::RuntimeHandle& rt) {
    auto started = lr::Engine::start({lr::Networks::LoopbackOnly, rt});
    if (!started) throw std::runtime_error("engine did not start");
    return std::move(*started);
}

TEST(ShareHostService, AStateChangeReportedAfterTheServiceWasDroppedTellsNothing) {
    auto runtime = start_runtime("share-host");
    auto viewer_runtime = start_runtime("share-viewer");
    auto engine = start_engine(runtime->handle());
    auto viewer_engine = start_engine(viewer_runtime->handle());
    const auto rt = runtime->handle();

    auto states = std::make_shared<tr::Received<json>>();
    HostHooks hooks;
    hooks.emit_state = [states](const nlohmann::ordered_json& event) {
        states->push(json::parse(event.dump()));
    };
    hooks.ask_admission = [](std::string, std::string, std::string, AdmissionGiveUp) -> boost::asio::awaitable<bool> {
        co_return true;
    };
    auto service = p2p_live_host_service(*engine, std::move(hooks));
    ShareSettings settings;
    settings.code = "oda-1";
    settings.scheme = settings.kind = "http";
    settings.host = settings.address = "127.0.0.1";
    settings.port = 9;
    settings.max_viewers = 2;
    finish(rt, service->start(std::move(settings)));

    // A viewer's offer, answered with a peer connection of the share's engine. It offers no channel:
    // nothing is gathered, so nothing of that connection runs on the runtime until it closes.
    auto viewer = tr::TestPeer::create(viewer_runtime->handle(), *viewer_engine, {}, false);
    auto offer = tr::run(viewer_runtime->handle(), viewer->pc->create_offer());
    ASSERT_TRUE(offer) << offer.error().text();
    const json payload = json::parse(signal_description("offer", "s-1", offer->sdp).dump());
    auto answered =
        tr::run(rt, service->signal("oda-1", std::string("viewer-1"), std::string("ayse"), payload));
    ASSERT_TRUE(answered) << answered.error().text();

    // The engine stops while the runtime is held: the close of the share's peer connection waits for
    // the runtime. It is handed over while the service lives; its report runs once the service is gone.
    Gate before;
    before.post(rt);
    before.wait_started();
    engine->stop();
    Gate between;
    between.post(rt);  // behind the close
    before.open();
    between.wait_started();  // the close was handled: its report is queued
    std::weak_ptr<HostService> weak = service;
    service.reset();
    ASSERT_TRUE(weak.expired());
    between.open();
    finish(rt, []() -> boost::asio::awaitable<void> { co_return; }());  // the report ran before it

    EXPECT_FALSE(
        states->take_if([](const json& s) { return s["state"] == "closed"; }, std::chrono::milliseconds(0)));
}

}  // namespace host_service_test
}  // namespace velorn::core::share
