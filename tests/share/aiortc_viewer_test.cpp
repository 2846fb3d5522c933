// A viewer of another WebRTC stack (aiortc, tests/share/aiortc_viewer.py) against shares of this side
// on loopback: its offer is admitted and answered, the data channels it opens reach a real TCP target
// (an echo it runs) and a socat UDP echo, refused channels are closed, and stopping the share ends
// every forward at once.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "core/src/ctx/runtime.hpp"
#include "core/src/share/live/host_service_live.hpp"
#include "tests/link/rtc/rtc_peers.hpp"
#include "tests/link/rtc/turn_server.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/free_port.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/python_modules.hpp"

namespace velorn::core::share {
namespace aiortc_viewer_test {

namespace tr = velorn::test::rtc;
namespace lr = velorn::core::link::rtc;
using nlohmann::json;

using velorn::test::free_port;
using velorn::test::HeldTcpPort;

// Runs a task that answers nothing on `rt` and waits for it.
void finish(ctx::RuntimeHandle rt, boost::asio::awaitable<void> task) {
    auto joined = ctx::spawn_on(rt, std::move(task)).join();
    if (!joined) throw std::runtime_error("task failed: " + joined.error().what);
}

struct ShareRun {
    std::unique_ptr<ctx::Runtime> runtime;
    std::unique_ptr<lr::Engine> engine;
    std::shared_ptr<HostService> service;
    std::unique_ptr<velorn::test::ChildProcess> viewer;
    std::mutex write_mutex;
    std::shared_ptr<tr::Received<std::string>> asked = std::make_shared<tr::Received<std::string>>();
    std::shared_ptr<tr::Received<json>> states = std::make_shared<tr::Received<json>>();
    std::shared_ptr<tr::Received<json>> sent = std::make_shared<tr::Received<json>>();  // to the viewer

    ShareRun() {
        std::string error;
        runtime = ctx::Runtime::start({"share-test", 2, 4}, &error);
        if (!runtime) throw std::runtime_error("runtime: " + error);
        auto started = lr::Engine::start({lr::Networks::LoopbackOnly, runtime->handle()});
        if (!started) throw std::runtime_error("engine did not start");
        engine = std::move(*started);
        HostHooks hooks;
        hooks.emit_signal = [this](const nlohmann::ordered_json& event) {
            if (event["to"] != "viewer-1") return;
            sent->push(json::parse(event["payload"].dump()));
            json line{{"signal", json::parse(event["payload"].dump())}};
            std::lock_guard lock(write_mutex);
            if (viewer) (void)viewer->write_line(line.dump());
        };
        hooks.emit_state = [states = states](const nlohmann::ordered_json& event) {
            states->push(json::parse(event.dump()));
        };
        hooks.ask_admission = [asked = asked](std::string, std::string user, std::string,
                                              AdmissionGiveUp) -> boost::asio::awaitable<bool> {
            asked->push(std::move(user));
            co_return true;
        };
        service = p2p_live_host_service(*engine, std::move(hooks));
    }
    ~ShareRun() {
        if (viewer) viewer->stop();
        service->stop_all();
        engine->stop();
        runtime.reset();  // its handlers write to the viewer through this run: they end before it goes
    }

    // `kind`: "tcp", "udp", or the scheme of an http share.
    // `host`: the name the user typed; forwards go to 127.0.0.1, the address checked for it.
    void share(std::string kind, std::uint16_t port, std::vector<lr::IceServer> ice = {}, bool relay_only = false,
               std::string host = "127.0.0.1") {
        ShareSettings settings;
        settings.code = "oda-1";
        settings.scheme = kind;
        if (kind == "https") kind = "http";
        settings.host = std::move(host);
        settings.address = "127.0.0.1";
        settings.port = port;
        settings.kind = kind;
        settings.max_viewers = 2;
        settings.ice_servers = std::move(ice);
        settings.relay_only = relay_only;
        finish(runtime->handle(), service->start(std::move(settings)));
    }

    // Relays the viewer's signalling, runs the steps it asks for and answers its results by name.
    std::set<std::string> drive(const std::vector<std::string>& argv) {
        {
            std::lock_guard lock(write_mutex);
            auto spawned = velorn::test::ChildProcess::spawn(argv);
            if (!spawned) throw std::runtime_error("viewer: " + spawned.error().text());
            viewer = std::move(*spawned);
        }
        std::set<std::string> ok;
        for (;;) {
            auto line = viewer->read_line(std::chrono::seconds(120));
            if (!line) {
                ADD_FAILURE() << "viewer: " << line.error().text();
                break;
            }
            json record = json::parse(*line, nullptr, false);
            if (record.contains("signal")) {
                auto handled = tr::run(runtime->handle(),
                                       service->signal("oda-1", std::string("viewer-1"), std::string("ayse"),
                                                       record["signal"]));
                EXPECT_TRUE(handled) << handled.error().text();
            } else if (record.contains("ready")) {
                if (record["ready"] == "stop") finish(runtime->handle(), service->stop("oda-1"));
                std::lock_guard lock(write_mutex);
                (void)viewer->write_line(json{{"go", record["ready"]}}.dump());
            } else if (record.contains("ok")) {
                ok.insert(record["ok"].get<std::string>());
            } else if (record.contains("fail")) {
                ADD_FAILURE() << record["fail"].get<std::string>() << ": " << record["why"].get<std::string>();
            } else if (record.contains("done")) {
                break;
            }
        }
        return ok;
    }
};

std::string script() { return std::string(VELORN_SOURCE_DIR) + "/tests/share/aiortc_viewer.py"; }

bool have_aiortc() { return velorn::test::python_has({"aiortc"}); }

#define SKIP_WITHOUT_AIORTC() \
    if (!have_aiortc()) GTEST_SKIP() << "python3-aiortc is not installed (scripts/deps/rtc.list)"

TEST(AiortcViewer, TcpShareForwardsHalfClosesRefusesAndStops) {
    SKIP_WITHOUT_AIORTC();
    ShareRun run;
    const HeldTcpPort port_held;
    const std::uint16_t port = port_held.port();
    run.share("tcp", port);
    auto ok = run.drive({"/usr/bin/python3", script(), "tcp", std::to_string(port)});
    EXPECT_EQ(run.asked->take(), std::optional<std::string>("ayse"));
    for (const char* name :
         {"tcp echo", "tcp half-close", "tcp windowed", "refused: binary first message", "refused: open in capitals",
          "refused: json array", "refused: not json", "refused: label in capitals",
          "refused: udp channel on a tcp share", "tcp limit", "ctl stays open", "stop ends every tcp forward"})
        EXPECT_TRUE(ok.contains(name)) << name;
    auto connected = run.states->take_if([](const json& s) { return s["state"] == "connected"; });
    ASSERT_TRUE(connected);
    EXPECT_EQ((*connected)["role"], "host");
    EXPECT_EQ((*connected)["connectionId"], "viewer-1");
    EXPECT_EQ((*connected)["user"], "ayse");
    EXPECT_EQ((*connected)["kind"], "host");
}

// Relay only: the sharer offers the viewer no address of its own, and the data still flows.
TEST(AiortcViewer, RelayOnlyShareSendsOnlyRelayCandidates) {
    SKIP_WITHOUT_AIORTC();
    std::string why;
    auto turn = tr::TurnServer::start(&why);
    if (!turn) GTEST_SKIP() << why;
    ShareRun run;
    const HeldTcpPort port_held;
    const std::uint16_t port = port_held.port();
    run.share("tcp", port, {{{turn->url()}, turn->user(), turn->password()}}, true);
    auto ok = run.drive({"/usr/bin/python3", script(), "relay", std::to_string(port)});
    EXPECT_TRUE(ok.contains("relay echo"));
    int candidates = 0;
    while (auto payload = run.sent->take(std::chrono::milliseconds(0))) {
        if ((*payload)["type"] != "ice") continue;
        ++candidates;
        EXPECT_NE((*payload)["candidate"].get<std::string>().find(" typ relay"), std::string::npos) << *payload;
    }
    EXPECT_GT(candidates, 0);
    auto connected = run.states->take_if([](const json& s) { return s["state"] == "connected"; });
    ASSERT_TRUE(connected);
    EXPECT_EQ((*connected)["kind"], "relay");
}

TEST(AiortcViewer, UdpShareCarriesDatagramsAndStops) {
    SKIP_WITHOUT_AIORTC();
    const std::uint16_t port = free_port(SOCK_DGRAM);
    auto echo = velorn::test::ChildProcess::spawn(
        {"/usr/bin/socat", "-b", "65536", "UDP4-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr", "PIPE"});
    ASSERT_TRUE(echo) << echo.error().text();
    ShareRun run;
    run.share("udp", port);
    auto ok = run.drive({"/usr/bin/python3", script(), "udp"});
    for (const char* name : {"udp echo", "udp datagram sizes", "second udp channel closed", "ctl on a udp share closed", "stop ends the udp flow"})
        EXPECT_TRUE(ok.contains(name)) << name;
}

TEST(AiortcViewer, HttpShareForwardsRequestsToTheSite) {
    SKIP_WITHOUT_AIORTC();
    velorn::test::TempDir site;
    constexpr std::size_t k_size = 6 * 1024 * 1024;
    {
        std::string bytes(k_size, '\0');
        for (std::size_t i = 0; i < k_size; ++i) bytes[i] = static_cast<char>(i % 251);
        std::ofstream(site.path() / "big.bin", std::ios::binary) << bytes;
        std::filesystem::create_directory(site.path() / "dir");
    }
    const HeldTcpPort port_held;
    const std::uint16_t port = port_held.port();
    auto server = velorn::test::ChildProcess::spawn({"/usr/bin/python3", "-u", "-m", "http.server", "--bind", "127.0.0.1",
                                                     "--directory", site.path().string(), std::to_string(port)});
    ASSERT_TRUE(server) << server.error().text();
    auto serving = (*server)->read_line(std::chrono::seconds(30));  // "Serving HTTP on ..."
    ASSERT_TRUE(serving) << serving.error().text();
    ShareRun run;
    // A name no resolver knows: the site is reached only at the address checked when the share began.
    run.share("http", port, {}, false, "nas.invalid");
    auto ok = run.drive({"/usr/bin/python3", script(), "http", std::to_string(k_size)});
    for (const char* name : {"http download", "http statuses and redirect", "http refused methods",
                             "http malformed messages ignored", "http cancel"})
        EXPECT_TRUE(ok.contains(name)) << name;
}

// Over plain HTTP and over HTTPS with a self-signed certificate (wss for the WebSockets).
TEST(AiortcViewer, HttpShareCarriesBodiesAndWebSocketsRewritesLocationsAndStops) {
    SKIP_WITHOUT_AIORTC();
    for (const std::string scheme : {"http", "https"}) {
        SCOPED_TRACE(scheme);
        ShareRun run;
        const HeldTcpPort port_held;
        const std::uint16_t port = port_held.port();
        run.share(scheme, port);
        auto ok = run.drive({"/usr/bin/python3", script(), scheme == "https" ? "site-tls" : "site", std::to_string(port)});
        for (const char* name :
             {"site body echo", "site many requests and a reused id", "site locations", "site websocket",
              "stop ends the http forward and the websocket"})
            EXPECT_TRUE(ok.contains(name)) << name;
    }
}

// A hostile viewer: paths that would smuggle another request, another Host or a request line of their
// own to the site reach it not at all, what a viewer may hold (requests announced and never ended,
// WebSockets, "http" channels) is bounded, and stopping the share ends WebSockets still opening.
TEST(AiortcViewer, HttpShareHoldsAHostileViewerToItsSite) {
    SKIP_WITHOUT_AIORTC();
    ShareRun run;
    const HeldTcpPort port_held;
    const std::uint16_t port = port_held.port();
    run.share("http", port);
    auto ok = run.drive({"/usr/bin/python3", script(), "hostile", std::to_string(port)});
    for (const char* name :
         {"hostile smuggling", "hostile request bound", "hostile channel bound", "hostile websocket bound",
          "hostile stop ends the openings"})
        EXPECT_TRUE(ok.contains(name)) << name;
}

}  // namespace aiortc_viewer_test
}  // namespace velorn::core::share
