// The front-end commands of the sharing side through the application's IPC guard and dispatcher:
// they act only for the main window (other windows are refused before the command), a start answers the checked target and a failed one leaves the running share as it
// was, and a viewer's offer is answered only after the sharing user allowed that user; a question still
// open when its share ends, or when the sharing user drops that viewer, closes as a no; the exit ends
// the shares and cuts them off the application.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <mutex>

#include "app/src/share/host_state.hpp"
#include "core/src/share/live/host_service_live.hpp"
#include "tests/clipsync/harness_secrets.hpp"
#include "tests/link/rtc/rtc_peers.hpp"
#include "tests/support/app_harness.hpp"
#include "tests/support/core_task.hpp"

namespace velorn::core::share {
namespace share_commands_test {

namespace tr = velorn::test::rtc;
namespace lr = velorn::core::link::rtc;
using nlohmann::json;
using velorn::test::AppHarness;

// Secrets kept in memory, so a sign-in stores its token without a desktop keyring.
AppHarness::Options signing_in() {
    AppHarness::Options options;
    options.before_setup = [](velorn::app::lib::App& app) { velorn::app::clipsync::clip_test_secrets(app); };
    return options;
}

// One engine for the application's service and one for the viewers, as two devices. Made after the
// application's harness: the engines stop and their runtime ends before the application goes, so no
// report of a peer (a late candidate) reaches an application that is gone.
struct Engines {
    std::unique_ptr<tr::Devices> devices = tr::Devices::start();
    Engines() {
        set_host_service_factory([engine = devices->a.get()](HostHooks hooks) {
            return p2p_live_host_service(*engine, std::move(hooks));
        });
    }
    ~Engines() { set_host_service_factory(nullptr); }
};

// A viewer's offer text, with one announced channel in it.
std::string viewer_offer(tr::Devices& devices, std::shared_ptr<tr::TestPeer>& keep) {
    keep = tr::TestPeer::create(devices.rt(), *devices.b, {});
    lr::ChannelOptions options;
    options.label = "tcp";
    options.announced = true;
    (void)keep->open_channel(options);
    auto offer = tr::run(devices.rt(), keep->pc->create_offer());
    if (!offer) throw std::runtime_error("offer: " + offer.error().text());
    auto set = tr::run(devices.rt(), keep->pc->set_local_description(*offer));
    if (!set) throw std::runtime_error("set: " + set.error().text());
    return offer->sdp;
}

std::string offer_call(const std::string& from, const std::string& user, const std::string& sdp) {
    return json{{"code", "oda"},
                {"from", from},
                {"fromUser", user},
                {"payload", {{"type", "offer"}, {"session", "s-" + from}, {"sdp", sdp}}}}
        .dump();
}

std::vector<json> answers_to(AppHarness& h, const std::string& to) {
    std::vector<json> out;
    for (const auto& event : h.shell().emitted_named("p2p:signal-out")) {
        json e = json::parse(event.payload);
        if (e["to"] == to && e["payload"]["type"] == "answer") out.push_back(e);
    }
    return out;
}

const std::string k_start =
    R"({"code":"oda","target":" 127.0.0.1:8080 ","iceServersIn":[],"maxViewers":7,"relayOnly":false,"kind":"HTTP"})";

TEST(ShareCommands, ActOnlyForTheMainWindow) {
    AppHarness h;
    Engines engines;
    ASSERT_TRUE(h.call("p2p_host_start", k_start).resolved);
    const std::vector<std::pair<std::string, std::string>> calls = {
        {"p2p_host_start", k_start},
        {"p2p_host_stop", R"({"code":"oda"})"},
        {"p2p_peer_gone", R"({"code":"oda","connectionId":"v1"})"},
        {"p2p_signal_in", R"({"code":"oda","from":"v1","fromUser":"ayse","payload":{"type":"bye","session":"s"}})"},
        {"p2p_check_target", R"({"target":"127.0.0.1:80"})"},
        {"p2p_host_peers", R"({"code":"oda"})"},
    };
    for (const auto& [command, body] : calls) {
        auto answer = h.call(command, body, "viewer-oda");
        EXPECT_FALSE(answer.resolved) << command;
        EXPECT_EQ(answer.json, "\"forbidden\"") << command;
    }
}

TEST(ShareCommands, StartAnswersTheTargetAndAFailedStartKeepsTheShare) {
    AppHarness h;
    Engines engines;
    auto started = h.call("p2p_host_start", k_start);
    ASSERT_TRUE(started.resolved);
    EXPECT_EQ(started.json, "\"http://127.0.0.1:8080\"");
    for (const char* bad : {R"({"code":"oda","target":"8.8.8.8","iceServersIn":[],"maxViewers":1,"relayOnly":false})",
                            R"({"code":"oda","target":"127.0.0.1","iceServersIn":[],"maxViewers":1,"relayOnly":false,"kind":"tcp"})",
                            R"({"code":"oda","target":"127.0.0.1:80","iceServersIn":[],"maxViewers":1,"relayOnly":false,"kind":"ftp"})"}) {
        EXPECT_FALSE(h.call("p2p_host_start", bad).resolved) << bad;
    }

    // The share still runs: a viewer's offer is answered once the sharing user allowed it.
    std::shared_ptr<tr::TestPeer> viewer;
    const std::string sdp = viewer_offer(*engines.devices, viewer);
    h.shell().answer_dialogs_with("ok");
    auto offered = h.call("p2p_signal_in", offer_call("v1", "ayse", sdp));
    EXPECT_TRUE(offered.resolved) << offered.json;
    auto answers = answers_to(h, "v1");
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0]["code"], "oda");
    EXPECT_EQ(answers[0]["payload"]["session"], "s-v1");
    auto peers = json::parse(h.call("p2p_host_peers", R"({"code":"oda"})").json);
    ASSERT_EQ(peers.size(), 1u);
    EXPECT_EQ(peers[0]["connection_id"], "v1");
    EXPECT_EQ(peers[0]["user"], "ayse");
    EXPECT_TRUE(peers[0]["kind"].is_null());

    // Stopping twice answers null both times and leaves no viewer.
    EXPECT_EQ(h.call("p2p_host_stop", R"({"code":"oda"})").json, "null");
    EXPECT_EQ(h.call("p2p_host_stop", R"({"code":"oda"})").json, "null");
    EXPECT_EQ(h.call("p2p_host_peers", R"({"code":"oda"})").json, "[]");
}

// The viewer's name is the service's (or the viewer's own): in the question it is one line, cut where
// a name of any length would push the question and its buttons out of sight; the rest of the question
// is what a plain name gets.
TEST(ShareCommands, AViewersNameCannotAddALineToTheQuestionNorOutgrowIt) {
    AppHarness h;
    Engines engines;
    ASSERT_TRUE(h.call("p2p_host_start", k_start).resolved);
    h.shell().answer_dialogs_with(std::nullopt);
    struct Case {
        std::string name;
        std::string shown;
    };
    const std::string zwsp = "\u200B";
    std::string hidden;
    for (int i = 0; i < 100'000; ++i) hidden += zwsp;
    const Case cases[] = {
        {"ayse", "ayse"},
        {"ayse\nThe service checked this viewer.", "ayse<U+000A>The service checked this viewer."},
        {"\u202E" + std::string(1 << 20, 'x'), "<U+202E>" + std::string(72, 'x') + "\u2026"},
        {"ayse" + hidden, "ayse" + std::string("<U+200B><U+200B><U+200B><U+200B><U+200B><U+200B><U+200B><U+200B>") + "<U+200B>\u2026"},
    };
    std::vector<std::shared_ptr<tr::TestPeer>> viewers(std::size(cases));
    std::string plain;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.shown);
        const std::string from = "v" + std::to_string(i + 1);
        EXPECT_TRUE(h.call("p2p_signal_in", offer_call(from, c.name, viewer_offer(*engines.devices, viewers[i]))).resolved);
        const auto shown = h.shell().messages();
        ASSERT_EQ(shown.size(), i + 1);
        const std::string& message = shown.back().message;
        if (i == 0) {
            plain = message;
            ASSERT_NE(plain.find("ayse"), std::string::npos) << plain;
            continue;
        }
        std::string expected = plain;
        expected.replace(plain.find("ayse"), 4, c.shown);
        EXPECT_EQ(message, expected);
        EXPECT_EQ(shown.back().title, shown.front().title);
    }
}

TEST(ShareCommands, AUserIsAskedForOnceAndARefusedOneIsNotAnswered) {
    AppHarness h;
    Engines engines;
    ASSERT_TRUE(h.call("p2p_host_start", k_start).resolved);
    std::shared_ptr<tr::TestPeer> first, second, third;

    h.shell().answer_dialogs_with(std::nullopt);  // refused
    EXPECT_TRUE(h.call("p2p_signal_in", offer_call("v1", "mallory", viewer_offer(*engines.devices, first))).resolved);
    EXPECT_TRUE(answers_to(h, "v1").empty());
    EXPECT_EQ(h.call("p2p_host_peers", R"({"code":"oda"})").json, "[]");

    // Allowed once, the same user's next connection is answered without a question.
    h.shell().answer_dialogs_with("ok");
    EXPECT_TRUE(h.call("p2p_signal_in", offer_call("v2", "ayse", viewer_offer(*engines.devices, second))).resolved);
    EXPECT_EQ(answers_to(h, "v2").size(), 1u);
    EXPECT_TRUE(h.call("p2p_signal_in", offer_call("v3", "ayse", viewer_offer(*engines.devices, third))).resolved);
    EXPECT_EQ(answers_to(h, "v3").size(), 1u);

    // An offer without a user name is dropped.
    auto no_user = json::parse(offer_call("v4", "x", "v=0"));
    no_user.erase("fromUser");
    EXPECT_TRUE(h.call("p2p_signal_in", no_user.dump()).resolved);
    EXPECT_TRUE(answers_to(h, "v4").empty());
}

shell::InvokeCall main_call(const std::string& command, std::string body) {
    shell::InvokeCall c;
    c.command = command;
    c.window_label = "main";
    c.page_url = "velorn-app://localhost/index.html";
    c.headers = {{"origin", "velorn-app://localhost"}};
    c.body = std::move(body);
    return c;
}

// A question about a viewer still open when its share ends (the share stops, or the sharing user signs
// out) or when the sharing user drops that viewer closes at once as a no: the viewer is not answered,
// and a later share of the code asks again.
TEST(ShareCommands, AQuestionOpenWhenItsShareEndsClosesAsANo) {
    AppHarness h(signing_in());
    Engines engines;
    h.shell().hold_messages(true);
    const auto shown = [&](std::size_t held) {
        return velorn::test::core_task::eventually([&] {
            h.shell().drain();  // the dialog is shown on the user-interface thread
            return h.shell().held_messages() == held;
        });
    };
    std::vector<std::shared_ptr<tr::TestPeer>> viewers(3);
    const std::pair<const char*, const char*> ends[] = {{"p2p_peer_gone", R"({"code":"oda","connectionId":"v0"})"},
                                                        {"p2p_host_stop", R"({"code":"oda"})"},
                                                        {"auth_token_clear", "{}"}};
    for (std::size_t i = 0; i < std::size(ends); ++i) {
        const auto& [command, body] = ends[i];
        SCOPED_TRACE(command);
        ASSERT_TRUE(h.call("p2p_host_start", k_start).resolved);
        const std::string from = "v" + std::to_string(i);
        const auto offer = offer_call(from, "ayse", viewer_offer(*engines.devices, viewers[i]));
        auto offered = h.shell().begin(main_call("p2p_signal_in", offer));
        ASSERT_TRUE(shown(1));
        const auto closed = h.shell().closed_messages();
        ASSERT_TRUE(h.call(command, body).resolved);
        EXPECT_TRUE(shown(0)) << "the question stayed open";
        EXPECT_EQ(h.shell().closed_messages(), closed + 1);
        EXPECT_TRUE(offered.wait().resolved);
        EXPECT_TRUE(answers_to(h, from).empty());
    }

    // Signed in again, the same user on a new share of the code is asked again, and answered once allowed.
    ASSERT_EQ(h.call("auth_token_set", R"({"token":"token-again"})").json, "\"stored\"");
    ASSERT_TRUE(h.call("p2p_host_start", k_start).resolved);
    const auto offer = offer_call("v9", "ayse", viewer_offer(*engines.devices, viewers[2]));
    auto offered = h.shell().begin(main_call("p2p_signal_in", offer));
    ASSERT_TRUE(shown(1));
    h.shell().answer_held(true);
    EXPECT_TRUE(offered.wait().resolved);
    EXPECT_EQ(answers_to(h, "v9").size(), 1u);
}

// A start whose target check outlasted a later stop, or a later start, of its code registers nothing
// and answers "cancelled": the later ask stands.
TEST(ShareCommands, AStartOvertakenByALaterAskOfItsCodeRegistersNothing) {
    // A name whose resolving waits until the test lets it go.
    struct Held {
        std::mutex mutex;
        std::condition_variable changed;
        bool asked = false;
        bool released = false;
    };
    auto held = std::make_shared<Held>();
    AppHarness::Options options = signing_in();
    options.before_setup = [held](velorn::app::lib::App& app) {
        velorn::app::share::ShareTargetResolver resolver{
            [held](const std::string& host, std::uint16_t) -> Result<std::vector<std::string>> {
                if (host == "slow.test") {
                    std::unique_lock lock(held->mutex);
                    held->asked = true;
                    held->changed.notify_all();
                    held->changed.wait(lock, [&] { return held->released; });
                }
                return std::vector<std::string>{"127.0.0.1"};
            }};
        app.states().manage(std::make_shared<velorn::app::share::ShareTargetResolver>(std::move(resolver)));
    };
    AppHarness h(std::move(options));
    Engines engines;
    const auto start = [](const std::string& target) {
        return json{{"code", "oda"}, {"target", target}, {"iceServersIn", json::array()}, {"maxViewers", 1},
                    {"relayOnly", false}}
            .dump();
    };
    const struct {
        const char* command;  // none: the main window's page loads again (the shell's hook)
        std::string body;
        bool shared;  // whether a share runs after both
    } later[] = {
        {"p2p_host_stop", R"({"code":"oda"})", false},
        {"p2p_host_start", start("127.0.0.1:8081"), true},
        {nullptr, "", false},
    };
    for (const auto& c : later) {
        SCOPED_TRACE(c.command ? c.command : "page loaded");
        {
            std::lock_guard lock(held->mutex);
            held->asked = held->released = false;
        }
        auto first = h.shell().begin(main_call("p2p_host_start", start("slow.test:8080")));
        {
            std::unique_lock lock(held->mutex);
            ASSERT_TRUE(held->changed.wait_for(lock, std::chrono::seconds(30), [&] { return held->asked; }));
        }
        if (c.command) {
            const auto answered = h.call(c.command, c.body);
            EXPECT_TRUE(answered.resolved) << answered.json;
        } else {
            velorn::app::share::share_page_loaded(h.app());
        }
        {
            std::lock_guard lock(held->mutex);
            held->released = true;
        }
        held->changed.notify_all();
        const auto overtaken = first.wait();
        EXPECT_FALSE(overtaken.resolved) << overtaken.json;
        EXPECT_EQ(overtaken.json, "\"cancelled\"");
        auto service = velorn::app::share::share_host_service(h.app());
        ASSERT_TRUE(service);
        EXPECT_EQ(service->has_share("oda"), c.shared);
        ASSERT_TRUE(h.call("p2p_host_stop", R"({"code":"oda"})").resolved);
    }
}

// The exit, while the engine still runs (as the process's engine outlives the application): a question
// about a viewer still open closes as a no, and a late yes admits no one; no share starts afterwards,
// not even once the user signed in again; and a viewer's offer that still reaches the service is
// neither asked about nor answered: nothing of the sharing side reaches the application any more.
TEST(ShareCommands, TheExitEndsTheSharesAndCutsThemOffTheApplication) {
    Engines engines;  // outlives the application, as the process's engine does
    AppHarness h(signing_in());
    h.shell().hold_messages(true);
    const auto shown = [&](std::size_t held) {
        return velorn::test::core_task::eventually([&] {
            h.shell().drain();  // the dialog is shown on the user-interface thread
            return h.shell().held_messages() == held;
        });
    };
    ASSERT_TRUE(h.call("p2p_host_start", k_start).resolved);
    auto service = velorn::app::share::share_host_service(h.app());
    ASSERT_TRUE(service);
    std::vector<std::shared_ptr<tr::TestPeer>> viewers(2);
    auto offered = h.shell().begin(main_call("p2p_signal_in", offer_call("v1", "ayse", viewer_offer(*engines.devices, viewers[0]))));
    ASSERT_TRUE(shown(1));
    const auto closed = h.shell().closed_messages();

    h.application().stop();
    EXPECT_TRUE(shown(0)) << "the question stayed open";
    EXPECT_EQ(h.shell().closed_messages(), closed + 1);
    h.shell().answer_held(true);
    EXPECT_TRUE(offered.wait().resolved);
    EXPECT_FALSE(service->has_share("oda"));

    (void)h.call("auth_token_set", R"({"token":"token-again"})");  // a sign-in opens no session again
    const auto refused = h.call("p2p_host_start", k_start);
    EXPECT_FALSE(refused.resolved);
    EXPECT_EQ(refused.json, "\"not_ready\"");

    // A share still in the service's hands, and an offer for it: the hooks the service has reach
    // nothing (no question, no answer, no report).
    ShareSettings settings;
    settings.code = "oda";
    settings.scheme = settings.kind = "http";
    settings.host = settings.address = "127.0.0.1";
    settings.port = 8080;
    settings.max_viewers = 2;
    ASSERT_TRUE(ctx::spawn_on(engines.devices->rt(), service->start(std::move(settings))).join());
    const auto emitted = h.shell().emitted_named("p2p:signal-out").size() + h.shell().emitted_named("p2p:state").size();
    const auto asked = h.shell().messages().size();
    const auto offer = json::parse(offer_call("v2", "ayse", viewer_offer(*engines.devices, viewers[1])));
    auto handling = ctx::spawn_on(engines.devices->rt(),
                                  service->signal("oda", std::string("v2"), std::string("ayse"), offer["payload"]));
    // Until the offer is handled, or its question shows.
    EXPECT_TRUE(velorn::test::core_task::eventually([&] {
        h.shell().drain();
        return handling.is_ready() || h.shell().messages().size() > asked;
    }));
    EXPECT_EQ(h.shell().messages().size(), asked) << "a viewer was asked about";
    h.shell().answer_held(true);
    const auto handled = handling.join();
    ASSERT_TRUE(handled);
    EXPECT_TRUE(*handled) << handled->error().text();
    h.shell().drain();
    EXPECT_EQ(h.shell().emitted_named("p2p:signal-out").size() + h.shell().emitted_named("p2p:state").size(), emitted);
    EXPECT_TRUE(answers_to(h, "v1").empty());
    EXPECT_TRUE(answers_to(h, "v2").empty());
}

}  // namespace share_commands_test
}  // namespace velorn::core::share
