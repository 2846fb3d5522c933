// The viewing side's commands through the application's IPC guard and dispatcher, with the sharing
// side in the same application and the test relaying "p2p:signal-out" back into "p2p_signal_in" as
// the front end would: main window only, refusals that register nothing, the viewer window's spec,
// a window destroyed after its view was restarted ends only its own view, and a start under way at the
// exit.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <optional>
#include <thread>
#include <nlohmann/json.hpp>

#include "app/src/share/host_state.hpp"
#include "app/src/share/view_state.hpp"
#include "core/src/ctx/spawn.hpp"
#include "core/src/share/live/host_service_live.hpp"
#include "core/src/share/live/view/service_live.hpp"
#include "tests/clipsync/harness_secrets.hpp"
#include "tests/link/rtc/rtc_peers.hpp"
#include "tests/support/app_harness.hpp"
#include "tests/support/core_task.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/free_port.hpp"
#include "tests/support/temp_home.hpp"

namespace velorn::core::share {
namespace view_commands_test {

namespace tr = velorn::test::rtc;
using nlohmann::json;
using velorn::test::AppHarness;

// Secrets kept in memory, so a sign-in stores its token without a desktop keyring.
AppHarness::Options signing_in() {
    AppHarness::Options options;
    options.before_setup = [](velorn::app::lib::App& app) { velorn::app::clipsync::clip_test_secrets(app); };
    return options;
}

// The engines of the application's services, the sharer's and the viewer's. Made after the
// application's harness: they stop and their runtime ends before the application goes, so no report
// of a peer reaches an application that is gone.
struct Engines {
    std::unique_ptr<tr::Devices> devices = tr::Devices::start();
    Engines() {
        set_host_service_factory([engine = devices->a.get()](HostHooks hooks) {
            return p2p_live_host_service(*engine, std::move(hooks));
        });
        set_view_service_factory([engine = devices->b.get()](ViewHooks hooks) {
            return p2p_live_view_service(*engine, std::move(hooks));
        });
    }
    ~Engines() {
        set_host_service_factory(nullptr);
        set_view_service_factory(nullptr);
    }
};

std::string curl(const std::string& args) {
    std::string out;
    FILE* pipe = ::popen(("curl -s " + args).c_str(), "r");
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
    return out;
}

// Relays signalling between the share and the view of the application (the view's messages come
// from "v1", the sharer's reach the view without a sender) until `done` holds or 30 s passed.
bool relay_until(AppHarness& h, std::size_t& relayed, const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        h.shell().drain();
        std::vector<json> fresh;
        {
            std::vector<json> all;
            for (const auto& e : h.shell().emitted_named("p2p:signal-out"))
                if (e.window == "main") all.push_back(json::parse(e.payload));
            for (std::size_t i = relayed; i < all.size(); ++i) fresh.push_back(all[i]);
            relayed = all.size();
        }
        for (const auto& e : fresh) {
            json call{{"code", e["code"]}, {"payload", e["payload"]}};
            if (e["to"].is_null()) {
                call["from"] = "v1";
                call["fromUser"] = "ayse";
            }
            (void)h.call("p2p_signal_in", call.dump());
        }
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));  // polling the recorded events
    }
    return false;
}

std::vector<json> viewer_states(AppHarness& h, const std::string& state) {
    std::vector<json> out;
    for (const auto& e : h.shell().emitted_named("p2p:state")) {
        if (e.window != "main") continue;
        json p = json::parse(e.payload);
        if (p["role"] == "viewer" && p["state"] == state) out.push_back(p);
    }
    return out;
}

const std::string k_view =
    R"({"code":"oda","title":"Site","owner":"ay\"se","iceServersIn":[],"relayOnly":false})";

// The last viewer window built for the gateway on `port`.
std::optional<shell::WindowSpec> window_for(AppHarness& h, int port) {
    const std::string origin = "http://127.0.0.1:" + std::to_string(port) + "/";
    std::optional<shell::WindowSpec> found;
    for (const auto& spec : h.shell().window_specs())
        if (spec.label.starts_with("p2p-") && spec.url.starts_with(origin)) found = spec;
    return found;
}

// A site on loopback and what keeps its port: the test's socket, bound to the port before the server
// and beside it (both reuse addresses), so that no other program takes the port while the server starts.
struct Site {
    velorn::test::HeldTcpPort holder;
    std::unique_ptr<velorn::test::ChildProcess> server;
};

// A site on loopback that answers "merhaba", served from `home` until the returned one goes.
std::unique_ptr<Site> serve_site(velorn::test::TempHome& home, std::uint16_t& site_port) {
    const auto site = home.root() / "site";
    std::filesystem::create_directories(site);
    std::ofstream(site / "index.html") << "merhaba";
    auto held = std::make_unique<Site>();
    site_port = held->holder.port();
    boost::asio::io_context io;
    auto server =
        velorn::test::ChildProcess::spawn({"/usr/bin/python3", "-m", "http.server", "--bind", "127.0.0.1",
                                           "--directory", site.string(), std::to_string(site_port)});
    if (!server) return nullptr;
    held->server = std::move(*server);
    bool up = false;
    for (int i = 0; i < 200 && !up; ++i) {
        boost::asio::ip::tcp::socket s(io);
        boost::system::error_code ec;
        s.connect({boost::asio::ip::address_v4::loopback(), site_port}, ec);
        up = !ec;
        if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(25));  // polling the child's port
    }
    return up ? std::move(held) : nullptr;
}

TEST(ShareViewCommands, RefusalsRegisterNothing) {
    AppHarness h;
    Engines engines;
    EXPECT_EQ(h.call("p2p_view_start", k_view, "viewer-oda").json, "\"forbidden\"");
    EXPECT_EQ(h.call("p2p_view_stop", R"({"code":"oda"})", "viewer-oda").json, "\"forbidden\"");
    json bad = json::parse(k_view);
    bad["kind"] = " httpx ";
    EXPECT_EQ(h.call("p2p_view_start", bad.dump()).json, "\"Geçersiz oda türü\"");

    // A port already taken: its text, and nothing registered or reported.
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::address_v4::loopback(), 0});
    const auto port = taken.local_endpoint().port();
    json tcp = json::parse(k_view);
    tcp["kind"] = "TCP";
    tcp["localPort"] = port;
    auto refused = h.call("p2p_view_start", tcp.dump());
    EXPECT_FALSE(refused.resolved);
    EXPECT_TRUE(json::parse(refused.json)
                    .get<std::string>()
                    .starts_with("127.0.0.1:" + std::to_string(port) + " dinlenemedi: "))
        << refused.json;
    EXPECT_EQ(h.call("p2p_view_stop", R"({"code":"oda"})").json, "null");
    EXPECT_TRUE(h.shell().emitted_named("p2p:state").empty());
    EXPECT_TRUE(h.shell().emitted_named("p2p:signal-out").empty());
}

// Signed out, no share or view starts (nothing registered, nothing sent), whatever the page asks;
// signed in again, both start.
TEST(ShareViewCommands, NothingStartsWhileSignedOut) {
    AppHarness h(signing_in());
    Engines engines;
    const std::pair<const char*, std::string> starts[] = {
        {"p2p_host_start",
         R"({"code":"oda","target":"127.0.0.1:8080","iceServersIn":[],"maxViewers":1,"relayOnly":false})"},
        {"p2p_view_start", k_view},
    };
    ASSERT_TRUE(h.call("auth_token_clear").resolved);
    const auto signals = h.shell().emitted_named("p2p:signal-out").size();
    for (const auto& [command, body] : starts) {
        SCOPED_TRACE(command);
        const auto refused = h.call(command, body);
        EXPECT_FALSE(refused.resolved);
        EXPECT_EQ(refused.json, "\"not_ready\"");
    }
    EXPECT_EQ(h.shell().emitted_named("p2p:signal-out").size(), signals) << "an offer went out";
    EXPECT_EQ(h.call("p2p_host_peers", R"({"code":"oda"})").json, "[]");

    ASSERT_EQ(h.call("auth_token_set", R"({"token":"token-again"})").json, "\"stored\"");
    for (const auto& [command, body] : starts) {
        SCOPED_TRACE(command);
        const auto started = h.call(command, body);
        EXPECT_TRUE(started.resolved) << started.json;
    }
    EXPECT_EQ(h.call("p2p_view_stop", R"({"code":"oda"})").json, "null");
    EXPECT_EQ(h.call("p2p_host_stop", R"({"code":"oda"})").json, "null");
}

// The live view service, its starts held at a gate the test opens: a stop can come while one runs.
class HeldViews final : public ViewService {
  public:
    explicit HeldViews(std::shared_ptr<ViewService> inner) : m_inner(std::move(inner)) {}
    boost::asio::awaitable<Result<nlohmann::ordered_json>> start(ViewStart start) override {
        auto gate = std::make_shared<ctx::Completer<void>>();
        auto opened = gate->pending();
        {
            std::lock_guard lock(m_mutex);
            m_gates.push_back(std::move(gate));
        }
        m_started.notify_all();
        co_await ctx::async_join(std::move(opened));
        {
            std::lock_guard lock(m_mutex);
            ++m_entered;
        }
        m_started.notify_all();
        auto started = co_await m_inner->start(std::move(start));
        {
            std::lock_guard lock(m_mutex);
            ++m_finished;
        }
        co_return started;
    }
    boost::asio::awaitable<void> close(std::string code, std::string reason,
                                       std::optional<std::string> session) override {
        co_await m_inner->close(std::move(code), std::move(reason), std::move(session));
    }
    bool has_view(const std::string& code) const override { return m_inner->has_view(code); }
    boost::asio::awaitable<Result<void>> signal(std::string code, nlohmann::json payload,
                                                std::optional<std::string> from) override {
        co_return co_await m_inner->signal(std::move(code), std::move(payload), std::move(from));
    }
    void stop_all(const std::string& reason) override { m_inner->stop_all(reason); }

    // Waits for a start to reach the gate and lets it through (`newest`: the last one that came).
    bool open_next(bool newest = false) {
        std::unique_lock lock(m_mutex);
        if (!m_started.wait_for(lock, std::chrono::seconds(30), [&] { return !m_gates.empty(); })) return false;
        const auto at = newest ? std::prev(m_gates.end()) : m_gates.begin();
        auto gate = std::move(*at);
        m_gates.erase(at);
        lock.unlock();
        gate->set();
        return true;
    }
    bool wait_held(std::size_t count = 1) {
        std::unique_lock lock(m_mutex);
        return m_started.wait_for(lock, std::chrono::seconds(30), [&] { return m_gates.size() >= count; });
    }
    // Waits until `count` starts passed the gate into the live service.
    bool wait_entered(std::size_t count) {
        std::unique_lock lock(m_mutex);
        return m_started.wait_for(lock, std::chrono::seconds(30), [&] { return m_entered >= count; });
    }

    // Starts that came back from the live service.
    std::size_t finished() {
        std::lock_guard lock(m_mutex);
        return m_finished;
    }

  private:
    std::shared_ptr<ViewService> m_inner;
    std::mutex m_mutex;
    std::condition_variable m_started;
    std::vector<std::shared_ptr<ctx::Completer<void>>> m_gates;  // m_mutex
    std::size_t m_entered = 0;                                     // m_mutex
    std::size_t m_finished = 0;                                    // m_mutex
};

// The application with its view service held at the gate above, and the main page's start of a tcp
// view of the code "oda".
struct HeldViewCase {
    std::unique_ptr<tr::Devices> devices = tr::Devices::start();
    std::atomic<HeldViews*> held{nullptr};  // the service the application built, kept alive by it
    struct FactoryReset {
        explicit FactoryReset(HeldViewCase& c) {
            set_view_service_factory([&held = c.held, engine = c.devices->b.get()](ViewHooks hooks) {
                auto service = std::make_shared<HeldViews>(p2p_live_view_service(*engine, std::move(hooks)));
                held = service.get();
                return std::shared_ptr<ViewService>(std::move(service));
            });
        }
        ~FactoryReset() { set_view_service_factory(nullptr); }
    } reset{*this};
    AppHarness h;

    velorn::test::SentCall begin_tcp_view() {
        json tcp = json::parse(k_view);
        tcp["kind"] = "tcp";
        shell::InvokeCall call;
        call.command = "p2p_view_start";
        call.window_label = "main";
        call.page_url = "velorn-app://localhost/index.html";
        call.headers = {{"origin", "velorn-app://localhost"}};
        call.body = tcp.dump();
        return h.shell().begin(std::move(call));
    }
    // The service is built and `count` starts wait at its gate.
    bool wait_held(std::size_t count = 1) {
        return velorn::test::core_task::eventually([&] { return held.load() != nullptr; }, std::chrono::seconds(30)) &&
               held.load()->wait_held(count);
    }
};

// A view stopped while it was starting does not come up afterwards: the start answers "cancelled"
// and no view of the code is left.
TEST(ShareViewCommands, AViewStoppedWhileItStartsIsNotLeftOpen) {
    HeldViewCase c;
    auto& [devices, held, reset, h] = c;
    auto starting = c.begin_tcp_view();
    ASSERT_TRUE(c.wait_held());
    EXPECT_EQ(h.call("p2p_view_stop", R"({"code":"oda"})").json, "null");
    ASSERT_TRUE(held.load()->open_next());
    const auto answer = starting.wait();
    EXPECT_FALSE(answer.resolved) << answer.json;
    EXPECT_EQ(answer.json, "\"cancelled\"");
    EXPECT_FALSE(held.load()->has_view("oda"));
}

// Two starts of one code, the older finishing last: it ends only its own view and answers
// "cancelled", the newer view keeps listening; no turn of the code is kept once both are done.
TEST(ShareViewCommands, AnOlderStartFinishingLastLeavesTheNewerView) {
    HeldViewCase c;
    auto& [devices, held, reset, h] = c;
    auto older = c.begin_tcp_view();
    ASSERT_TRUE(c.wait_held(1));
    auto newer = c.begin_tcp_view();
    ASSERT_TRUE(held.load()->wait_held(2));
    EXPECT_EQ(velorn::app::share::share_turns_kept(h.app()), 1u);

    ASSERT_TRUE(held.load()->open_next(true));
    const auto first = newer.wait();
    ASSERT_TRUE(first.resolved) << first.json;
    const auto port = json::parse(first.json).at("port").get<std::uint16_t>();
    ASSERT_TRUE(held.load()->open_next());
    const auto last = older.wait();
    EXPECT_FALSE(last.resolved) << last.json;
    EXPECT_EQ(last.json, "\"cancelled\"");

    EXPECT_TRUE(held.load()->has_view("oda"));
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect({boost::asio::ip::address_v4::loopback(), port}, ec);
    EXPECT_FALSE(ec) << "the newer view's port: " << ec.message();
    EXPECT_EQ(velorn::app::share::share_turns_kept(h.app()), 0u);
    EXPECT_EQ(h.call("p2p_view_stop", R"({"code":"oda"})").json, "null");
    EXPECT_EQ(velorn::app::share::share_turns_kept(h.app()), 0u) << "a stop with no start under way keeps nothing";
}

// Two starts of one code asking for one local port, the newer coming while the older holds the port
// and is still setting up: the older answers "cancelled" and lets the port go, the newer gets it.
TEST(ShareViewCommands, ANewerStartOfACodeGetsThePortTheOlderHeld) {
    for (const std::string kind : {"tcp", "udp"}) {
        SCOPED_TRACE(kind);
        std::unique_ptr<tr::Devices> devices = tr::Devices::start();
        std::atomic<HeldViews*> held{nullptr};
        std::promise<void> older_inside;
        auto inside = older_inside.get_future();
        // A udp port is picked by a first view of the code (see below), whose start comes before the older.
        const int older_call = kind == "udp" ? 1 : 0;
        // The older start, its port bound, waits inside the service until the newer one entered it.
        set_view_service_factory([&held, &older_inside, older_call, engine = devices->b.get()](ViewHooks hooks) {
            hooks.own_user = [&held, &older_inside, older_call, own = hooks.own_user,
                              calls = std::make_shared<int>(0)] {
                if ((*calls)++ == older_call) {
                    older_inside.set_value();
                    EXPECT_TRUE(held.load()->wait_entered(older_call + 2));
                }
                return own ? own() : OwnUserCheck{};
            };
            auto service = std::make_shared<HeldViews>(p2p_live_view_service(*engine, std::move(hooks)));
            held = service.get();
            return std::shared_ptr<ViewService>(std::move(service));
        });
        struct FactoryReset {
            ~FactoryReset() { set_view_service_factory(nullptr); }
        } reset;
        AppHarness h;
        json body = json::parse(k_view);
        body["kind"] = kind;
        auto begin = [&] {
            shell::InvokeCall call;
            call.command = "p2p_view_start";
            call.window_label = "main";
            call.page_url = "velorn-app://localhost/index.html";
            call.headers = {{"origin", "velorn-app://localhost"}};
            call.body = body.dump();
            return h.shell().begin(std::move(call));
        };
        // The port both starts ask for stays out of everyone else's reach for the whole case (a port
        // found free and let go can be taken by any other program before the view binds it). A tcp one
        // is held by a socket of the test's own, beside which the views' listeners, reusing addresses,
        // bind. A udp port is never shared: a first view of the code takes one of the system's choice,
        // and the older start, ending that view, binds it as soon as it is let go.
        std::optional<velorn::test::HeldTcpPort> holder;
        std::uint16_t port = 0;
        if (kind == "tcp") {
            port = holder.emplace().port();
        } else {
            auto first = begin();
            ASSERT_TRUE(velorn::test::core_task::eventually([&] { return held.load() != nullptr; },
                                                            std::chrono::seconds(30)));
            ASSERT_TRUE(held.load()->open_next());
            const auto picked = first.wait();
            ASSERT_TRUE(picked.resolved) << picked.json;
            port = json::parse(picked.json).at("port").get<std::uint16_t>();
        }
        body["localPort"] = port;
        auto older = begin();
        ASSERT_TRUE(velorn::test::core_task::eventually([&] { return held.load() != nullptr; },
                                                        std::chrono::seconds(30)));
        ASSERT_TRUE(held.load()->open_next());
        ASSERT_EQ(inside.wait_for(std::chrono::seconds(30)), std::future_status::ready)
            << "the older start answered: " << older.wait(std::chrono::seconds(1)).json;
        auto newer = begin();
        ASSERT_TRUE(held.load()->open_next());

        const auto last = older.wait();
        EXPECT_EQ(last.json, "\"cancelled\"");
        const auto first = newer.wait();
        ASSERT_TRUE(first.resolved) << first.json;
        EXPECT_EQ(json::parse(first.json).at("port"), port);
        EXPECT_TRUE(held.load()->has_view("oda"));

        // Started again while that view is open: it ends, and the port passes to the new view.
        auto again = begin();
        ASSERT_TRUE(held.load()->open_next());
        const auto reopened = again.wait();
        ASSERT_TRUE(reopened.resolved) << reopened.json;
        EXPECT_EQ(json::parse(reopened.json).at("port"), port);
        EXPECT_EQ(h.call("p2p_view_stop", R"({"code":"oda"})").json, "null");
    }
}

TEST(ShareViewCommands, ViewerWindowAndItsEndAfterARestart) {
    velorn::test::TempHome home;
    std::uint16_t site_port = 0;
    auto server = serve_site(home, site_port);
    ASSERT_TRUE(server);

    AppHarness h;
    Engines engines;
    h.shell().answer_dialogs_with("ok");
    json share{{"code", "oda"},
               {"target", "127.0.0.1:" + std::to_string(site_port)},
               {"iceServersIn", json::array()},
               {"maxViewers", 2},
               {"relayOnly", false}};
    ASSERT_TRUE(h.call("p2p_host_start", share.dump()).resolved);
    auto started = h.call("p2p_view_start", k_view);
    ASSERT_TRUE(started.resolved) << started.json;
    EXPECT_EQ(json::parse(started.json), (json{{"port", nullptr}, {"proto", "http"}}));
    std::size_t relayed = 0;
    ASSERT_TRUE(relay_until(h, relayed, [&] { return viewer_states(h, "open").size() == 1; }));

    const auto open = viewer_states(h, "open")[0];
    const std::string origin = "http://127.0.0.1:" + std::to_string(open["port"].get<int>());
    auto spec = window_for(h, open["port"].get<int>());
    ASSERT_TRUE(spec);
    EXPECT_TRUE(spec->label.starts_with("p2p-oda-")) << spec->label;
    EXPECT_TRUE(spec->isolated);
    EXPECT_EQ(spec->width, 1100);
    EXPECT_EQ(spec->height, 780);
    EXPECT_EQ(spec->title, "Site · ay\"se (P2P)");
    EXPECT_TRUE(spec->url.starts_with(origin + "/__velorn/auth?k=")) << spec->url;
    // The warning is the window's own, above the page; nothing of ours is put into the site's page.
    EXPECT_EQ(spec->banner, "Bu sayfa ay\"se kullanıcısının ağından doğrudan geliyor. Şifre girme.");
    EXPECT_EQ(spec->init_script, "");
    const std::string jar = (home.root() / "jar").string();
    EXPECT_EQ(curl("-c " + jar + " -b " + jar + " -L '" + spec->url + "'"), "merhaba");

    // Restarted while its window is open: the old view ends with an empty reason, the old window goes,
    // and its going does not end the new view.
    auto again = h.call("p2p_view_start", k_view);
    ASSERT_TRUE(again.resolved) << again.json;
    ASSERT_TRUE(relay_until(h, relayed, [&] { return viewer_states(h, "open").size() == 2; }));
    ASSERT_EQ(viewer_states(h, "closed").size(), 1u);
    EXPECT_EQ(viewer_states(h, "closed")[0]["reason"], "");
    const auto first_label = spec->label;
    spec = window_for(h, viewer_states(h, "open")[1]["port"].get<int>());
    ASSERT_TRUE(spec);
    EXPECT_NE(spec->label, first_label);
    EXPECT_FALSE(h.shell().has_window(first_label));
    const std::string jar2 = (home.root() / "jar2").string();
    EXPECT_EQ(curl("-c " + jar2 + " -b " + jar2 + " -L '" + spec->url + "'"), "merhaba");
    EXPECT_EQ(viewer_states(h, "closed").size(), 1u);

    // The user closes the window: its view ends, once, with an empty reason.
    ASSERT_TRUE(h.shell().destroy_window(spec->label));
    ASSERT_TRUE(relay_until(h, relayed, [&] { return viewer_states(h, "closed").size() == 2; }));
    EXPECT_EQ(viewer_states(h, "closed")[1]["reason"], "");
    EXPECT_EQ(h.call("p2p_view_stop", R"({"code":"oda"})").json, "null");
    h.shell().drain();
    EXPECT_EQ(viewer_states(h, "closed").size(), 2u);

    // A reason shows in the closing page as text: markup in it is written out, never parsed.
    ASSERT_TRUE(h.call("p2p_view_start", k_view).resolved);
    ASSERT_TRUE(relay_until(h, relayed, [&] { return viewer_states(h, "open").size() == 3; }));
    spec = window_for(h, viewer_states(h, "open")[2]["port"].get<int>());
    ASSERT_TRUE(spec);
    const json stop{{"code", "oda"}, {"reason", "<img src=x onerror=\"alert(1)\"> & bitti"}};
    EXPECT_EQ(h.call("p2p_view_stop", stop.dump()).json, "null");
    h.shell().drain();
    const auto scripts = h.shell().scripts(spec->label);
    ASSERT_FALSE(scripts.empty());
    EXPECT_EQ(scripts.back().find("<img"), std::string::npos) << scripts.back();
    EXPECT_NE(scripts.back().find("&lt;img src=x onerror=&quot;alert(1)&quot;&gt; &amp; bitti"), std::string::npos)
        << scripts.back();
}

// Two codes with the same letters and digits ("oda", "o-da"): each view has its window, the closing
// text of one never lands in the other's, and closing one window ends only its own view.
TEST(ShareViewCommands, CodesAlikeInTheirLettersKeepTheirWindowsApart) {
    velorn::test::TempHome home;
    std::uint16_t site_port = 0;
    auto server = serve_site(home, site_port);
    ASSERT_TRUE(server);

    AppHarness h;
    Engines engines;
    std::map<std::string, shell::WindowSpec> windows;
    std::size_t relayed = 0;
    for (const std::string code : {"oda", "o-da"}) {
        json share{{"code", code},
                   {"target", "127.0.0.1:" + std::to_string(site_port)},
                   {"iceServersIn", json::array()},
                   {"maxViewers", 2},
                   {"relayOnly", false}};
        ASSERT_TRUE(h.call("p2p_host_start", share.dump()).resolved);
        h.shell().answer_dialogs_with("ok");  // the share's admission of the viewer
        json view = json::parse(k_view);
        view["code"] = code;
        ASSERT_TRUE(h.call("p2p_view_start", view.dump()).resolved);
        const std::size_t opened = windows.size() + 1;
        ASSERT_TRUE(relay_until(h, relayed, [&] { return viewer_states(h, "open").size() == opened; }));
        const auto open = viewer_states(h, "open").back();
        ASSERT_EQ(open["code"], code);
        auto spec = window_for(h, open["port"].get<int>());
        ASSERT_TRUE(spec);
        windows[code] = *spec;
    }
    EXPECT_NE(windows["oda"].label, windows["o-da"].label);
    EXPECT_TRUE(h.shell().has_window(windows["oda"].label));
    EXPECT_TRUE(h.shell().has_window(windows["o-da"].label));
    EXPECT_TRUE(viewer_states(h, "closed").empty());

    EXPECT_EQ(h.call("p2p_view_stop", R"({"code":"o-da","reason":"bitti"})").json, "null");
    h.shell().drain();
    EXPECT_TRUE(h.shell().scripts(windows["oda"].label).empty());
    EXPECT_FALSE(h.shell().scripts(windows["o-da"].label).empty());

    ASSERT_EQ(viewer_states(h, "closed").size(), 1u);
    EXPECT_EQ(viewer_states(h, "closed")[0]["code"], "o-da");

    // Its window goes; the other view goes on until its own window goes.
    ASSERT_TRUE(h.shell().destroy_window(windows["o-da"].label));
    h.shell().drain();
    EXPECT_EQ(viewer_states(h, "closed").size(), 1u);
    const std::string jar = (home.root() / "jar").string();
    EXPECT_EQ(curl("-c " + jar + " -b " + jar + " -L '" + windows["oda"].url + "'"), "merhaba");
    ASSERT_TRUE(h.shell().destroy_window(windows["oda"].label));
    ASSERT_TRUE(relay_until(h, relayed, [&] { return viewer_states(h, "closed").size() == 2; }));
    EXPECT_EQ(viewer_states(h, "closed")[1]["code"], "oda");
}

TEST(ShareViewCommands, ViewerWindowJobRefusesAnAddressThatIsNotAbsolute) {
    AppHarness h;
    shell::WindowSpec earlier;
    earlier.label = "p2p-oda";
    earlier.url = "http://127.0.0.1:9/";
    ASSERT_TRUE(h.shell().open_window(earlier));

    for (const std::string url : {"/__velorn/auth?k=00", "127.0.0.1:9/", ""}) {
        SCOPED_TRACE(url);
        ViewerWindow window{.label = "p2p-oda",
                            .url = url,
                            .origin = "http://127.0.0.1:9",
                            .title = "Site",
                            .banner = "",
                            .code = "oda",
                            .session = "s1"};
        auto opened = ctx::core_spawn(app::share::share_view_hooks(h.app()).open_window(window));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!opened.is_ready() && std::chrono::steady_clock::now() < deadline) {
            h.shell().drain();  // the job runs on the shell's thread
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_TRUE(opened.is_ready());
        auto answer = opened.join();
        ASSERT_TRUE(answer);
        ASSERT_FALSE(*answer);
        EXPECT_TRUE(answer->error().text().starts_with("invalid_url")) << answer->error().text();
        // The earlier window of the label was asked to go all the same; no window was built.
        EXPECT_FALSE(h.shell().has_window("p2p-oda"));
        for (const auto& spec : h.shell().window_specs()) EXPECT_NE(spec.url, url);
    }
}

// A view start under way when the exit begins ends what it made, and the exit waits for it: it answers
// "not_ready", no view is left and no offer went out. A view the service still starts afterwards
// reaches nothing of the application (no offer, no report), with the engine running on, as the
// process's engine does.
TEST(ShareViewCommands, AViewStartUnderWayAtTheExitLeavesNothing) {
    HeldViewCase c;
    auto& [devices, held, reset, h] = c;
    auto starting = c.begin_tcp_view();
    ASSERT_TRUE(c.wait_held());

    // The start goes on once the exit has begun; the exit runs on the test's thread, as on the GTK thread.
    std::atomic<bool> exit_seen{false};
    std::thread opener([&] {
        exit_seen = velorn::test::core_task::eventually([&] { return !app::share::share_session(h.app()); },
                                                        std::chrono::seconds(30));
        (void)held.load()->open_next();
    });
    h.application().stop();
    EXPECT_EQ(held.load()->finished(), 1u) << "the exit did not wait for the start";
    opener.join();
    EXPECT_TRUE(exit_seen.load()) << "the exit left the session open";
    const auto answer = starting.wait();
    EXPECT_FALSE(answer.resolved) << answer.json;
    EXPECT_EQ(answer.json, "\"not_ready\"");
    EXPECT_FALSE(held.load()->has_view("oda"));
    EXPECT_TRUE(h.shell().emitted_named("p2p:signal-out").empty());

    ViewStart late;
    late.code = "oda-2";
    late.kind = ViewKind::Tcp;
    auto late_start = ctx::spawn_on(devices->rt(), held.load()->start(std::move(late)));
    ASSERT_TRUE(held.load()->open_next());
    const auto late_started = late_start.join();
    ASSERT_TRUE(late_started);
    EXPECT_TRUE(*late_started) << late_started->error().text();
    h.shell().drain();
    EXPECT_TRUE(h.shell().emitted_named("p2p:signal-out").empty()) << "an offer reached the application";
    EXPECT_TRUE(h.shell().emitted_named("p2p:state").empty());
}

}  // namespace view_commands_test
}  // namespace velorn::core::share
