#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <future>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "app/src/pathguard/path_guard.hpp"
#include "app/src/ssh/key_file.hpp"
#include "core/src/ssh/terminal.hpp"
#include "tests/support/app_harness.hpp"
#include "tests/support/holding_proxy.hpp"
#include "tests/support/link_swap.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/silent_server.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/ssh/app/sshd_env.hpp"

namespace terminal_test {
namespace {

using namespace velorn;
using namespace std::chrono_literals;
using nlohmann::json;
namespace sshd = test::sshd;

// All output bytes of one session so far, and how many "ssh://closed" it got.
struct Seen {
    std::string output;
    int closed = 0;
};

Seen seen(test::AppHarness& h, const std::string& id) {
    Seen s;
    for (const auto& e : h.shell().emitted_named("ssh://output")) {
        const auto p = json::parse(e.payload);
        if (p.at("session_id") != id) continue;
        EXPECT_TRUE(e.payload.starts_with(R"({"session_id":)")) << e.payload;  // the event's member order
        for (const auto& b : p.at("data")) s.output.push_back(static_cast<char>(b.get<int>()));
    }
    for (const auto& e : h.shell().emitted_named("ssh://closed")) {
        if (json::parse(e.payload) == id) ++s.closed;
    }
    return s;
}

// The arguments of ssh_connect for an 80 x 24 terminal.
json terminal_login(const std::string& session_id) {
    auto args = sshd::login(session_id);
    args["cols"] = 80;
    args["rows"] = 24;
    return args;
}

template <class P>
bool wait_for(test::AppHarness& h, P done) {
    for (int i = 0; i < 1000; ++i) {
        h.shell().drain();
        if (done()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

TEST(SshTerminal, EchoesACommandAndClosesOnce) {
    VELORN_NEED_SSHD();
    test::AppHarness h;
    h.shell().answer_dialogs_with("ok");  // the new server's key
    auto args = terminal_login("t1");
    auto r = h.call("ssh_connect", args.dump());
    ASSERT_TRUE(r.resolved) << r.json;
    EXPECT_EQ(r.json, "null");
    const auto store = json::parse(sshd::read_text((h.app().dirs().data / "known_hosts.json").string()));
    EXPECT_EQ("SHA256:" + store.at("127.0.0.1:" + sshd::env("VELORN_SSHD_PORT")).get<std::string>(),
              sshd::env("VELORN_SSHD_FINGERPRINT"));

    ASSERT_TRUE(h.call("ssh_resize", R"({"sessionId":"t1","cols":120,"rows":40})").resolved);
    ASSERT_TRUE(h.call("ssh_write", R"({"sessionId":"t1","data":"stty size; echo marker-$((6*7)) >&2\n"})").resolved);
    ASSERT_TRUE(wait_for(h, [&] { return seen(h, "t1").output.find("marker-42") != std::string::npos; }));
    EXPECT_NE(seen(h, "t1").output.find("40 120"), std::string::npos);

    // The server ends the shell: one "ssh://closed", and the id is gone.
    ASSERT_TRUE(h.call("ssh_write", R"({"sessionId":"t1","data":"exit\n"})").resolved);
    ASSERT_TRUE(wait_for(h, [&] { return seen(h, "t1").closed == 1; }));
    std::this_thread::sleep_for(100ms);
    h.shell().drain();
    EXPECT_EQ(seen(h, "t1").closed, 1);
    const auto gone = h.call("ssh_write", R"({"sessionId":"t1","data":"x"})");
    EXPECT_FALSE(gone.resolved);
    EXPECT_EQ(gone.json, "\"Oturum bulunamadı\"");
}

TEST(SshTerminal, CloseReplaceAndUnknownIds) {
    VELORN_NEED_SSHD();
    test::AppHarness h;
    h.shell().answer_dialogs_with("ok");
    ASSERT_TRUE(h.call("ssh_connect", terminal_login("t2").dump()).resolved);
    // Known now: no question the second time. A new session under the same id ends the older one.
    ASSERT_TRUE(h.call("ssh_connect", terminal_login("t2").dump()).resolved);
    ASSERT_TRUE(wait_for(h, [&] { return seen(h, "t2").closed == 1; }));
    ASSERT_TRUE(h.call("ssh_write", R"({"sessionId":"t2","data":"echo still-$((1+1))\n"})").resolved);
    ASSERT_TRUE(wait_for(h, [&] { return seen(h, "t2").output.find("still-2") != std::string::npos; }));

    EXPECT_EQ(h.call("ssh_close", R"({"sessionId":"t2"})").json, "null");
    ASSERT_TRUE(wait_for(h, [&] { return seen(h, "t2").closed == 2; }));

    for (const char* cmd : {"ssh_close", "ssh_resize"}) {
        const auto r = h.call(cmd, R"({"sessionId":"never","cols":1,"rows":1})");
        EXPECT_TRUE(r.resolved) << cmd;
        EXPECT_EQ(r.json, "null") << cmd;
    }
    h.shell().drain();
    EXPECT_EQ(seen(h, "never").closed, 0);
}

// How many "ssh://closed" one session got; cheaper than seen() once much output has arrived.
int closed_count(test::AppHarness& h, const std::string& id) {
    int n = 0;
    for (const auto& e : h.shell().emitted_named("ssh://closed")) n += json::parse(e.payload) == id;
    return n;
}

// The output events of one session, in order.
std::vector<json> outputs(test::AppHarness& h, const std::string& id, std::size_t from = 0) {
    std::vector<json> out;
    const auto events = h.shell().emitted_named("ssh://output");
    for (std::size_t i = from; i < events.size(); ++i) {
        auto p = json::parse(events[i].payload);
        if (p.at("session_id") == id) out.push_back(std::move(p));
    }
    return out;
}

TEST(SshTerminal, OutputWaitsForThePagesAndACloseStopsAtOnce) {
    VELORN_NEED_SSHD();
    test::AppHarness h;
    h.shell().answer_dialogs_with("ok");
    h.shell().hold_event_acks(true);  // a page that takes its time over every event
    ASSERT_TRUE(h.call("ssh_connect", terminal_login("t4").dump()).resolved);
    // 64 MiB, then a mark on the server's disk once all of it has been written.
    const test::TempDir marks;
    ::chmod(marks.path().c_str(), 0777);
    const auto done = marks / "done";
    ASSERT_TRUE(h.call("ssh_write", json{{"sessionId", "t4"},
                                         {"data", "head -c 67108864 /dev/zero; touch " + done.string() + "\n"}}
                                            .dump())
                    .resolved);

    // Never more than one event on its way to the page: the next comes only once the last was taken.
    std::size_t released = 0;
    std::size_t total = 0;
    std::size_t largest = 0;
    while (released < 40) {
        ASSERT_TRUE(wait_for(h, [&] { return h.shell().held_event_acks() == 1; })) << "after " << released;
        ASSERT_EQ(h.shell().emitted_named("ssh://output").size(), released + 1);
        const auto last = outputs(h, "t4", released);
        ASSERT_EQ(last.size(), 1u);
        const std::size_t size = last[0].at("data").size();
        EXPECT_LE(size, core::ssh::k_terminal_output_batch);
        largest = std::max(largest, size);
        total += size;
        h.shell().release_held_event_acks();
        ++released;
    }
    // Output that arrived meanwhile went out together: more than one data message (32 KiB) per event.
    EXPECT_GT(largest, std::size_t{32 * 1024});
    EXPECT_LT(total, std::size_t{64} << 20);
    // The server was held back: its command has not finished.
    EXPECT_FALSE(std::filesystem::exists(done));

    // Closing while the page still holds an event ends the session at once.
    ASSERT_TRUE(wait_for(h, [&] { return h.shell().held_event_acks() == 1; }));
    EXPECT_EQ(h.call("ssh_close", R"({"sessionId":"t4"})").json, "null");
    ASSERT_TRUE(wait_for(h, [&] { return closed_count(h, "t4") == 1; }));
    EXPECT_EQ(h.shell().emitted_named("ssh://output").size(), released + 1);
    h.shell().hold_event_acks(false);
}

// The output of one session counted as it arrives: each event is read once.
struct Tally {
    std::size_t events = 0;  // of every session, read so far
    std::size_t pieces = 0;  // of this session
    std::size_t ones = 0;    // bytes 0x01, which the typed line does not hold
    std::string text;        // the other bytes
    void update(test::AppHarness& h, const std::string& id) {
        const auto all = h.shell().emitted_named("ssh://output");
        for (; events < all.size(); ++events) {
            const auto p = json::parse(all[events].payload);
            if (p.at("session_id") != id) continue;
            ++pieces;
            for (const auto& b : p.at("data")) {
                const char c = static_cast<char>(b.get<int>());
                if (c == '\x01') ++ones;
                else text.push_back(c);
            }
        }
    }
};

// A page that takes every event at once but shows its output later holds the session back by pausing
// it: at most the piece already on its way arrives after the pause, the server is held, and once the
// page lets it go on every byte arrives.
TEST(SshTerminal, APausedSessionHoldsTheServerUntilThePageLetsItGoOn) {
    VELORN_NEED_SSHD();
    test::AppHarness h;
    h.shell().answer_dialogs_with("ok");
    ASSERT_TRUE(h.call("ssh_connect", terminal_login("tp").dump()).resolved);
    const test::TempDir marks;
    ::chmod(marks.path().c_str(), 0777);
    const auto done = marks / "done";
    constexpr std::size_t k_total = 16 << 20;
    ASSERT_TRUE(h.call("ssh_pause_output", R"({"sessionId":"tp","paused":true})").resolved);
    Tally tally;
    tally.update(h, "tp");
    const std::size_t before_pause = tally.pieces;  // the greeting and prompt, in as many pieces as they came
    ASSERT_TRUE(h.call("ssh_write", json{{"sessionId", "tp"},
                                         {"data", "head -c " + std::to_string(k_total) +
                                                       " /dev/zero | tr '\\0' '\\001'; touch " + done.string() +
                                                      "; echo; echo end-$((3+4))\n"}}
                                            .dump())
                    .resolved);
    // Paused before the command went out: at most one more piece reaches the page (one given before the
    // pause, on its way), whatever the server has to send.
    const auto held = [&] {
        tally.update(h, "tp");
        return tally.pieces <= before_pause + 1 && !std::filesystem::exists(done);
    };
    // A second session on the same server sends as much meanwhile, unpaused, to its end: time enough
    // for the first to have sent all it has, had it not been held.
    ASSERT_TRUE(h.call("ssh_connect", terminal_login("tq").dump()).resolved);
    ASSERT_TRUE(h.call("ssh_write", json{{"sessionId", "tq"},
                                         {"data", "head -c " + std::to_string(k_total) +
                                                      " /dev/zero | tr '\\0' '\\001'; exit\n"}}
                                            .dump())
                    .resolved);
    ASSERT_TRUE(wait_for(h, [&] { return closed_count(h, "tq") == 1; }));
    Tally other;
    other.update(h, "tq");
    EXPECT_EQ(other.ones, k_total);
    EXPECT_TRUE(held()) << tally.pieces - before_pause << " pieces, " << tally.ones << " bytes arrived while paused";

    // A pause of an id without a session does nothing and says nothing.
    EXPECT_EQ(h.call("ssh_pause_output", R"({"sessionId":"never","paused":true})").json, "null");

    EXPECT_EQ(h.call("ssh_pause_output", R"({"sessionId":"tp","paused":false})").json, "null");
    ASSERT_TRUE(wait_for(h, [&] {
        tally.update(h, "tp");
        return tally.text.find("end-7") != std::string::npos;
    }));
    EXPECT_EQ(tally.ones, k_total);
    EXPECT_TRUE(std::filesystem::exists(done));
    for (const auto& e : outputs(h, "tp")) EXPECT_LE(e.at("data").size(), core::ssh::k_terminal_output_batch);
    EXPECT_EQ(h.call("ssh_close", R"({"sessionId":"tp"})").json, "null");
    ASSERT_TRUE(wait_for(h, [&] { return closed_count(h, "tp") == 1; }));
}

TEST(SshTerminal, ACloseEndsTheSessionWhileTheServerTakesNoInput) {
    VELORN_NEED_SSHD();
    test::AppHarness h;
    h.shell().answer_dialogs_with("ok");
    ASSERT_TRUE(h.call("ssh_connect", terminal_login("t6").dump()).resolved);
    // The shell becomes a command that never reads its input: the server stops taking what is written,
    // long before 16 MiB.
    ASSERT_TRUE(h.call("ssh_write", R"({"sessionId":"t6","data":"stty raw -echo; exec sleep 600\n"})").resolved);
    ASSERT_TRUE(h.call("ssh_write", json{{"sessionId", "t6"}, {"data", std::string(16 << 20, 'x')}}.dump()).resolved);
    EXPECT_EQ(h.call("ssh_close", R"({"sessionId":"t6"})").json, "null");
    ASSERT_TRUE(wait_for(h, [&] { return closed_count(h, "t6") == 1; }));
}

// Input a server never takes is held only up to its bound: a page answering what the server sends
// (a terminal answers its queries) cannot grow the queue without end. The session goes on.
TEST(SshTerminal, InputTheServerNeverTakesIsHeldOnlyUpToItsBound) {
    VELORN_NEED_SSHD();
    test::AppHarness h;
    h.shell().answer_dialogs_with("ok");
    ASSERT_TRUE(h.call("ssh_connect", terminal_login("t10").dump()).resolved);
    ASSERT_TRUE(h.call("ssh_write", R"({"sessionId":"t10","data":"stty raw -echo; exec sleep 600\n"})").resolved);
    // The server takes its window's worth (a few MiB) and no more: four pieces fit, the fifth does not.
    const std::string piece = json{{"sessionId", "t10"}, {"data", std::string(16 << 20, 'x')}}.dump();
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(h.call("ssh_write", piece).resolved) << "piece " << i;
    const auto refused = h.call("ssh_write", piece);
    EXPECT_FALSE(refused.resolved);
    EXPECT_NE(refused.json.find("Sunucu girdiyi almıyor"), std::string::npos) << refused.json;
    // A small write still fits, and the session ends as ever.
    EXPECT_TRUE(h.call("ssh_write", R"({"sessionId":"t10","data":"y"})").resolved);
    EXPECT_EQ(h.call("ssh_close", R"({"sessionId":"t10"})").json, "null");
    ASSERT_TRUE(wait_for(h, [&] { return closed_count(h, "t10") == 1; }));
}

// A close of an id whose connect is under way gives that connect up, for a terminal and for SFTP: the
// question about the server's key closes as a no, and a connection that opens all the same is not
// kept (the connect answers "cancelled").
TEST(SshTerminal, ACloseWhileTheSessionConnectsKeepsNoSession) {
    VELORN_NEED_SSHD();
    struct Kind {
        const char* connect;
        const char* close;
        const char* probe;  // a command on the session, with the answer of an unknown id
        const char* unknown;
    };
    const Kind kinds[] = {{"ssh_connect", "ssh_close", R"({"sessionId":"c1","data":"x"})", "Oturum bulunamadı"},
                          {"sftp_connect", "sftp_close", R"({"sessionId":"c1","path":"/"})", "SFTP oturumu bulunamadı"}};
    for (const auto& kind : kinds) {
        for (const bool key_known : {false, true}) {
            SCOPED_TRACE(std::string(kind.connect) + (key_known ? ", the connection under way" : ", the key asked"));
            test::AppHarness h;
            // The key question stays open; with the key known, the connection stalls in the key exchange.
            h.shell().hold_messages(true);
            test::HoldingProxy proxy(static_cast<std::uint16_t>(std::stoi(sshd::env("VELORN_SSHD_PORT"))));
            if (key_known) {
                const json hosts{{"127.0.0.1:" + std::to_string(proxy.port()),
                                  sshd::env("VELORN_SSHD_FINGERPRINT").substr(7)}};
                std::ofstream(h.app().dirs().data / "known_hosts.json") << hosts.dump();
                proxy.hold(true);
            }
            auto args = terminal_login("c1");
            args["port"] = proxy.port();
            shell::InvokeCall call;
            call.command = kind.connect;
            call.window_label = "main";
            call.page_url = "velorn-app://localhost/index.html";
            call.headers = {{"origin", "velorn-app://localhost"}};
            call.body = args.dump();
            auto connecting = h.shell().begin(std::move(call));
            ASSERT_TRUE(wait_for(h, [&] { return key_known ? proxy.accepted() : h.shell().held_messages() == 1; }));

            EXPECT_EQ(h.call(kind.close, R"({"sessionId":"c1"})").json, "null");
            proxy.hold(false);
            EXPECT_TRUE(wait_for(h, [&] { return h.shell().held_messages() == 0; })) << "the question stayed open";
            h.shell().answer_held(true);  // too late for a question given up
            const bool terminal = kind.connect == std::string("ssh_connect");
            const auto connected = connecting.wait();
            // A connection that opened answers "cancelled"; a key question given up, its no.
            EXPECT_FALSE(connected.resolved) << connected.json;
            if (key_known) {
                EXPECT_NE(connected.json.find("cancelled"), std::string::npos) << connected.json;
            }
            const auto probe = h.call(terminal ? "ssh_write" : "sftp_realpath", kind.probe);
            EXPECT_FALSE(probe.resolved) << "a session was kept";
            EXPECT_NE(probe.json.find(kind.unknown), std::string::npos) << probe.json;
        }
    }
}

// A close while the connection is being made, here to a server that takes it and never says a word,
// ends the connect at once as "cancelled", for a terminal and for SFTP, not at the connect's 30 s limit.
TEST(SshTerminal, ACloseWhileConnectingToASilentServerEndsTheConnectAtOnce) {
    test::SilentServer server;
    ASSERT_NE(server.port(), 0);
    const json login{{"sessionId", "q1"}, {"host", "127.0.0.1"}, {"port", server.port()},
                     {"username", "nobody"}, {"password", "x"}, {"cols", 80}, {"rows", 24}};
    for (const auto& [connect, close] : {std::pair{"ssh_connect", "ssh_close"}, std::pair{"sftp_connect", "sftp_close"}}) {
        SCOPED_TRACE(connect);
        test::AppHarness h;
        shell::InvokeCall call;
        call.command = connect;
        call.window_label = "main";
        call.page_url = "velorn-app://localhost/index.html";
        call.headers = {{"origin", "velorn-app://localhost"}};
        call.body = login.dump();
        auto connecting = h.shell().begin(std::move(call));
        // The connection reached the silent server.
        ASSERT_TRUE(server.take(30s, [&] { h.shell().drain(); })) << "no connection came";
        EXPECT_EQ(h.call(close, R"({"sessionId":"q1"})").json, "null");
        const auto connected = connecting.wait(10s);
        EXPECT_FALSE(connected.resolved) << connected.json;
        EXPECT_NE(connected.json.find("cancelled"), std::string::npos) << "the connect waited for its limit: "
                                                                      << connected.json;
    }
}

// A call from the main page, answered later.
test::SentCall begin_call(test::AppHarness& h, const char* command, const json& args) {
    shell::InvokeCall call;
    call.command = command;
    call.window_label = "main";
    call.page_url = "velorn-app://localhost/index.html";
    call.headers = {{"origin", "velorn-app://localhost"}};
    call.body = args.dump();
    return h.shell().begin(std::move(call));
}

// Two connects to one new server share its key question: a close of the first leaves the question to
// the second, whose user can still accept the key.
TEST(SshTerminal, AKeyQuestionTwoConnectsShareStaysForTheOneLeft) {
    VELORN_NEED_SSHD();
    test::capture_log();
    for (const auto& [connect, close] : {std::pair{"ssh_connect", "ssh_close"}, std::pair{"sftp_connect", "sftp_close"}}) {
        SCOPED_TRACE(connect);
        test::AppHarness h;
        h.shell().hold_messages(true);
        const bool terminal = connect == std::string("ssh_connect");
        auto first = begin_call(h, connect, terminal ? terminal_login("k1") : sshd::login("k1"));
        ASSERT_TRUE(wait_for(h, [&] { return h.shell().held_messages() == 1; }));
        const auto joined = [] { return test::count_in(test::logged_text(), "onay: açık soruya katıldı"); };
        const auto joined_before = joined();
        auto second = begin_call(h, "ssh_connect", terminal_login("k2"));
        ASSERT_TRUE(wait_for(h, [&] { return joined() > joined_before; }));

        EXPECT_EQ(h.call(close, R"({"sessionId":"k1"})").json, "null");
        EXPECT_FALSE(first.wait().resolved);
        h.shell().drain();
        EXPECT_EQ(h.shell().held_messages(), 1u) << "the question closed under the second connect";
        EXPECT_EQ(h.shell().closed_messages(), 0u);
        h.shell().answer_held(true);
        const auto connected = second.wait();
        ASSERT_TRUE(connected.resolved) << connected.json;
        EXPECT_EQ(h.call("ssh_write", R"({"sessionId":"k2","data":"exit\n"})").json, "null");
        ASSERT_TRUE(wait_for(h, [&] { return closed_count(h, "k2") == 1; }));
    }
}

// A page that closes an id while its terminal connects and opens it again keeps the new session: the
// old connect, opening after all, answers "cancelled" and sends nothing under the id.
TEST(SshTerminal, AConnectGivenUpLeavesTheSessionOpenedAgainUnderItsId) {
    VELORN_NEED_SSHD();
    test::AppHarness h;
    const std::string sshd_port = sshd::env("VELORN_SSHD_PORT");
    test::HoldingProxy proxy(static_cast<std::uint16_t>(std::stoi(sshd_port)));
    const std::string key = sshd::env("VELORN_SSHD_FINGERPRINT").substr(7);
    const json hosts{{"127.0.0.1:" + std::to_string(proxy.port()), key}, {"127.0.0.1:" + sshd_port, key}};
    std::ofstream(h.app().dirs().data / "known_hosts.json") << hosts.dump();
    proxy.hold(true);  // the old connect stalls in the key exchange
    auto old_args = terminal_login("c1");
    old_args["port"] = proxy.port();
    auto old_connect = begin_call(h, "ssh_connect", old_args);
    ASSERT_TRUE(wait_for(h, [&] { return proxy.accepted(); }));
    EXPECT_EQ(h.call("ssh_close", R"({"sessionId":"c1"})").json, "null");
    const auto reopened = h.call("ssh_connect", terminal_login("c1").dump());
    ASSERT_TRUE(reopened.resolved) << reopened.json;

    proxy.hold(false);
    const auto old_answer = old_connect.wait();
    EXPECT_FALSE(old_answer.resolved) << old_answer.json;
    EXPECT_NE(old_answer.json.find("cancelled"), std::string::npos) << old_answer.json;
    // The new session still answers, and its one "ssh://closed" comes when its shell ends.
    EXPECT_EQ(h.call("ssh_write", R"({"sessionId":"c1","data":"echo still-$((40+2)); exit\n"})").json, "null");
    ASSERT_TRUE(wait_for(h, [&] { return closed_count(h, "c1") >= 1; }));
    EXPECT_NE(seen(h, "c1").output.find("still-42"), std::string::npos);
    EXPECT_EQ(closed_count(h, "c1"), 1);
}

// A server that stops reading its socket while the terminal writes to it (its window still open):
// the close ends the session at once, its sockets closed, rather than once the library's waits for
// the writes to leave have run out.
TEST(SshTerminal, ACloseEndsTheSessionWhileTheServerReadsNothingOffItsSocket) {
    VELORN_NEED_SSHD();
    test::AppHarness h;
    h.shell().answer_dialogs_with("ok");
    // A small receive buffer: the held writes back up at once.
    test::HoldingProxy proxy(static_cast<std::uint16_t>(std::stoi(sshd::env("VELORN_SSHD_PORT"))), 4096);
    auto args = terminal_login("t8");
    args["port"] = proxy.port();
    ASSERT_TRUE(h.call("ssh_connect", args.dump()).resolved);
    proxy.hold(true);
    ASSERT_TRUE(h.call("ssh_write", json{{"sessionId", "t8"}, {"data", std::string(16 << 20, 'x')}}.dump()).resolved);
    ASSERT_TRUE(h.call("ssh_resize", R"({"sessionId":"t8","cols":100,"rows":30})").resolved);
    EXPECT_EQ(h.call("ssh_close", R"({"sessionId":"t8"})").json, "null");
    ASSERT_TRUE(wait_for(h, [&] { return closed_count(h, "t8") == 1; }));
}

TEST(SshTerminal, InputPastTheServersWindowArrivesWholeAndInOrder) {
    VELORN_NEED_SSHD();
    test::AppHarness h;
    h.shell().answer_dialogs_with("ok");
    ASSERT_TRUE(h.call("ssh_connect", terminal_login("t7").dump()).resolved);
    const test::TempDir marks;
    ::chmod(marks.path().c_str(), 0777);
    const auto got = marks / "got";
    std::string pieces[2] = {std::string(3 << 20, '\0'), std::string(1 << 20, '\0')};
    for (std::size_t p = 0; p < 2; ++p)
        for (std::size_t i = 0; i < pieces[p].size(); ++i) pieces[p][i] = static_cast<char>('a' + (i * 7 + p) % 26);
    ASSERT_TRUE(h.call("ssh_write", json{{"sessionId", "t7"},
                                         {"data", "stty raw -echo; head -c 4194304 > " + got.string() +
                                                      " && echo got-$((6*7))\n"}}
                                            .dump())
                    .resolved);
    for (const auto& piece : pieces)
        ASSERT_TRUE(h.call("ssh_write", json{{"sessionId", "t7"}, {"data", piece}}.dump()).resolved);
    ASSERT_TRUE(wait_for(h, [&] { return seen(h, "t7").output.find("got-42") != std::string::npos; }));
    EXPECT_TRUE(sshd::read_text(got.string()) == pieces[0] + pieces[1]);
    EXPECT_EQ(h.call("ssh_close", R"({"sessionId":"t7"})").json, "null");
    ASSERT_TRUE(wait_for(h, [&] { return closed_count(h, "t7") == 1; }));
}

// Input still leaves while the page holds output and the connection is not read: the server's
// command reads 1 MiB of it while its output waits.
TEST(SshTerminal, InputLeavesWhileThePageHoldsOutput) {
    VELORN_NEED_SSHD();
    test::AppHarness h;
    h.shell().answer_dialogs_with("ok");
    ASSERT_TRUE(h.call("ssh_connect", terminal_login("t9").dump()).resolved);
    const test::TempDir marks;
    ::chmod(marks.path().c_str(), 0777);
    const auto done = marks / "done";
    h.shell().hold_event_acks(true);
    ASSERT_TRUE(h.call("ssh_write", json{{"sessionId", "t9"},
                                         {"data", "stty raw -echo; exec sh -c 'head -c 67108864 /dev/zero & "
                                                  "head -c 1048576 >/dev/null; touch " +
                                                      done.string() + "; wait'\n"}}
                                            .dump())
                    .resolved);
    ASSERT_TRUE(wait_for(h, [&] { return h.shell().held_event_acks() == 1; }));
    ASSERT_TRUE(h.call("ssh_write", json{{"sessionId", "t9"}, {"data", std::string(2 << 20, 'y')}}.dump()).resolved);
    EXPECT_TRUE(wait_for(h, [&] { return std::filesystem::exists(done); })) << "the input waited for the page";
    EXPECT_EQ(h.shell().held_event_acks(), 1u);
    EXPECT_EQ(h.call("ssh_close", R"({"sessionId":"t9"})").json, "null");
    ASSERT_TRUE(wait_for(h, [&] { return closed_count(h, "t9") == 1; }));
    h.shell().hold_event_acks(false);
}

TEST(SshTerminal, AllOutputArrivesBeforeTheServerEndsTheSession) {
    VELORN_NEED_SSHD();
    test::AppHarness h;
    h.shell().answer_dialogs_with("ok");
    ASSERT_TRUE(h.call("ssh_connect", terminal_login("t5").dump()).resolved);
    // 5,000,000 times "Z" (octal 132: the typed line holds none), bytes that are not UTF-8, then the
    // shell ends at once.
    ASSERT_TRUE(h.call("ssh_write", json{{"sessionId", "t5"},
                                         {"data", "head -c 5000000 /dev/zero | tr '\\0' '\\132'; printf '<\\001\\177\\200\\377>'; echo; echo end-$((2+3)); exit\n"}}
                                            .dump())
                    .resolved);
    ASSERT_TRUE(wait_for(h, [&] { return closed_count(h, "t5") == 1; }));
    const auto s = seen(h, "t5");
    EXPECT_EQ(std::count(s.output.begin(), s.output.end(), 'Z'), 5000000);
    EXPECT_NE(s.output.find("end-5"), std::string::npos);
    EXPECT_NE(s.output.find("<\x01\x7f\x80\xff>"), std::string::npos);
    for (const auto& e : outputs(h, "t5")) EXPECT_LE(e.at("data").size(), core::ssh::k_terminal_output_batch);
}

TEST(SshTerminal, HostKeyDeniedConnectsNothing) {
    VELORN_NEED_SSHD();
    test::AppHarness h;
    h.shell().answer_dialogs_with(std::nullopt);  // the user cancels
    auto args = terminal_login("t3");
    const auto r = h.call("ssh_connect", args.dump());
    EXPECT_FALSE(r.resolved);
    EXPECT_EQ(r.json, "\"Sunucu anahtarı onaylanmadı; bağlantı kurulmadı\"");
    EXPECT_FALSE(std::filesystem::exists(h.app().dirs().data / "known_hosts.json"));
    EXPECT_EQ(h.call("ssh_write", R"({"sessionId":"t3","data":"x"})").json, "\"Oturum bulunamadı\"");
}

TEST(SshTerminal, ReadKeyFileRefusals) {
    test::AppHarness h;
    const auto dir = h.root() / "keys";
    std::filesystem::create_directories(dir);
    const std::string block = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
    auto make = [&](const std::string& name, std::string text) {
        std::ofstream(dir / name, std::ios::binary) << text;
        return (dir / name).string();
    };
    std::string exact = block + std::string(65536 - block.size(), 'A');
    const auto at_limit = make("at_limit", exact);
    const auto over = make("over", exact + "A");
    const auto pub = make("id.pub", "ssh-ed25519 AAAAC3Nza test@host\n");
    const auto latin1 = make("latin1", block + "\xe9\n");
    const auto outside = (h.root() / "elsewhere").string();
    std::ofstream(outside) << block;
    h.app().states().get<app::pathguard::PathGuard>()->grant(dir.string());

    const struct {
        std::string path;
        bool ok;
        std::string json;
    } cases[] = {
        {at_limit, true, json(exact).dump()},
        {over, false, R"x("Bu bir anahtar dosyasına benzemiyor (64 KB'dan büyük)")x"},
        {pub, false,
         R"x("Dosyada özel anahtar bulunamadı (PEM/OpenSSH 'PRIVATE KEY' bloğu yok). .pub dosyasını değil, özel anahtarı seç.")x"},
        {outside, false, json(std::string(app::pathguard::k_refusal)).dump()},
        {"relative/key", false, json(std::string(app::pathguard::k_refusal)).dump()},
    };
    for (const auto& c : cases) {
        const auto r = h.call("ssh_read_key_file", json{{"path", c.path}}.dump());
        EXPECT_EQ(r.resolved, c.ok) << c.path;
        EXPECT_EQ(r.json, c.json) << c.path;
    }
    const auto bad = h.call("ssh_read_key_file", json{{"path", latin1}}.dump());
    EXPECT_FALSE(bad.resolved);
    EXPECT_TRUE(json::parse(bad.json).get<std::string>().starts_with("Dosya okunamadı: ")) << bad.json;
}

// A granted folder keeps trading places with a link to a folder outside the grant while keys are read
// from it: no read may give the file outside.
TEST(SshTerminal, AKeyFolderSwappedForALinkIsNeverReadThrough) {
    test::AppHarness h;
    const std::string block = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
    const auto granted = h.root() / "granted";
    const auto outside = h.root() / "outside";
    std::filesystem::create_directories(granted / "keys");
    std::filesystem::create_directories(outside);
    std::ofstream(granted / "keys" / "id") << block << "inside\n";
    std::ofstream(outside / "id") << block << "outside\n";
    h.app().states().get<app::pathguard::PathGuard>()->grant(granted.string());
    const json args{{"path", (granted / "keys" / "id").string()}};
    {
        auto swap = test::LinkSwap::start(granted, "keys", outside);
        ASSERT_TRUE(swap);
        for (int i = 0; i < 2000; ++i) {
            const auto r = h.call("ssh_read_key_file", args.dump());
            ASSERT_EQ(r.json.find("outside"), std::string::npos) << "attempt " << i << ": " << r.json;
        }
    }
    const auto r = h.call("ssh_read_key_file", args.dump());
    EXPECT_TRUE(r.resolved);
    EXPECT_EQ(r.json, json(block + "inside\n").dump());
}

// A pipe put at the key's path after the path guard looked: a plain open would wait for a writer and
// hold a blocking-pool thread for ever.
TEST(SshTerminal, AKeyPathThatIsAPipeFailsAtOnce) {
    test::TempDir tmp;
    const auto pipe = tmp / "id_ed25519";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    auto read = std::async(std::launch::async, [&] { return app::ssh::read_key_text(pipe); });
    if (read.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        // Lets the waiting open go on, so that the test ends.
        const int fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) ::close(fd);
        ADD_FAILURE() << "the pipe was opened and waited on";
    }
    const auto got = read.get();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "Dosya okunamadı: not a regular file");
}

}  // namespace
}  // namespace terminal_test
