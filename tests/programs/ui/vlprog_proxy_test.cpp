// The vlprog scheme's rules and a view's requests relayed to a real UI server.

#include <gtest/gtest.h>

#include <cstring>
#include <signal.h>

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "app/src/lib/app.hpp"
#include "app/src/programs/ui/bg_parts.hpp"
#include "app/src/programs/ui/port_file.hpp"
#include "app/src/programs/ui/program_launch.hpp"
#include "app/src/programs/ui/ui_runner.hpp"
#include "app/src/programs/ui/vlprog_proxy.hpp"
#include "app/src/programs/installed/programs_state.hpp"
#include "tests/programs/ui/fake_program.hpp"
#include "tests/programs/ui/runtime_dir.hpp"
#include "core/src/transfer/digest.hpp"
#include "tests/support/app_harness.hpp"
#include "tests/support/appimage_build.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/core_task.hpp"
#include "tests/support/log_capture.hpp"

namespace velorn::test {
namespace vlprog_proxy_test {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace app::programs::ui;

TEST(VlprogRules, LabelsAndPaths) {
    EXPECT_EQ(program_view_label("acme.notes"), "prog-acme:notes");
    EXPECT_EQ(program_id_from_label("prog-acme:notes"), "acme.notes");
    for (const char* bad : {"main", "prog-", "prog-Acme:Notes", "ext-acme:notes"})
        EXPECT_FALSE(program_id_from_label(bad)) << bad;
    struct Case {
        std::string host, path;
        std::optional<std::string> out;
    };
    const Case cases[] = {
        {"localhost", "/acme.notes/index.html", "/index.html"},
        {"localhost", "/acme.notes", "/"},
        {"localhost", "/acme.notes?x=1", "/?x=1"},
        {"localhost", "/assets/app.js", "/assets/app.js"},
        {"localhost", "/other.tool/x", std::nullopt},
        {"localhost", "/acme.notes2/x", std::nullopt},
        {"acme.notes", "/a/b?c", "/a/b?c"},
        {"acme.notes", "/../x", "/../x"},  // the server sees it as sent; the host pins the program
        {"other.tool", "/", std::nullopt},
        {"acme.notes", "x", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(vlprog_upstream_path(c.host, c.path, "acme.notes"), c.out) << c.host << c.path;
    EXPECT_TRUE(is_remote_api_path("/.well-known/velorn-remote?x"));
    EXPECT_TRUE(is_login_api_path("/.well-known/velorn-login/client"));
    EXPECT_FALSE(is_login_api_path("/.well-known/velorn-loginx"));
}

TEST(VlprogRules, Headers) {
    const HeaderPairs in = {{"Origin", "vlprog://acme.notes"}, {"Referer", "vlprog://acme.notes/a"}, {"Cookie", "a=1"},
                            {"Authorization", "Basic x"}, {"X-Forwarded-For", "1.2.3.4"}, {"Sec-WebSocket-Key", "k"},
                            {"Sec-Fetch-Mode", "cors"}, {"Connection", "keep-alive"}};
    EXPECT_EQ(ui_proxy_request_headers(in, "127.0.0.1:8080", std::string("tok"), "http://127.0.0.1:8080"),
              (HeaderPairs{{"origin", "http://127.0.0.1:8080"}, {"cookie", "a=1"}, {"sec-fetch-mode", "cors"},
                           {"host", "127.0.0.1:8080"}, {"authorization", "Bearer tok"}}));
    const HeaderPairs out = {{"Set-Cookie", "sid=1; Domain=127.0.0.1; Path=/"}, {"set-cookie", "a=b; DOMAIN=x;"},
                             {"Location", "http://127.0.0.1:8080/login"}, {"location", "http://127.0.0.1:9090/x"},
                             {"content-location", "http://localhost"}, {"Strict-Transport-Security", "max-age=1"},
                             {"content-type", "text/html"}};
    const auto filtered = ui_proxy_response_headers(out, "vlprog://acme.notes", "127.0.0.1:8080");
    ASSERT_EQ(filtered.size(), 9u);
    EXPECT_EQ(filtered[0], (std::pair<std::string, std::string>{"set-cookie", "sid=1; Path=/"}));
    EXPECT_EQ(filtered[1].second, "a=b; ");
    EXPECT_EQ(filtered[2].second, "/login");
    EXPECT_EQ(filtered[3].second, "http://127.0.0.1:9090/x");
    EXPECT_EQ(filtered[4].second, "/");
    EXPECT_EQ(filtered[5].first, "content-type");
    EXPECT_EQ(filtered[6].first, "content-security-policy");
    EXPECT_NE(filtered[6].second.find("default-src 'self' vlprog://acme.notes;"), std::string::npos);
    EXPECT_NE(filtered[6].second.find("frame-ancestors 'self' velorn-app://localhost"), std::string::npos);
    EXPECT_EQ(filtered[7], (std::pair<std::string, std::string>{"referrer-policy", "no-referrer"}));
    EXPECT_EQ(filtered[8], (std::pair<std::string, std::string>{"x-dns-prefetch-control", "off"}));
}

// A request body handed over piece by piece, as the engine streams one.
class PieceReader final : public shell::SchemeBodyReader {
  public:
    explicit PieceReader(std::uint64_t total) : m_left(total) {}
    std::optional<std::size_t> read(char* out, std::size_t n) override {
        const auto k = static_cast<std::size_t>(std::min<std::uint64_t>({n, m_left, 65'536}));
        std::memset(out, 'p', k);
        m_left -= k;
        return k;
    }

  private:
    std::uint64_t m_left;
};

// The view's side of one request: the answer as the page would see it, and whether its body failed.
class RecordingResponder final : public shell::SchemeResponder {
  public:
    shell::SchemeResponse answer;
    bool streamed = false;
    bool failed = false;
    void respond(shell::SchemeResponse r) override { answer = std::move(r); }
    std::unique_ptr<shell::SchemeStream> stream(int status, std::string content_type,
                                                std::vector<shell::Header> headers) override {
        answer = {status, std::move(content_type), std::move(headers), {}};
        streamed = true;
        return std::make_unique<Body>(*this);
    }

  private:
    struct Body final : shell::SchemeStream {
        explicit Body(RecordingResponder& o) : out(o) {}
        void write(std::string_view bytes) override { out.answer.body.append(bytes); }
        void finish() override {}
        void fail() override { out.failed = true; }
        RecordingResponder& out;
    };
};

// An answer awaited from another thread: set once the status is known and, for a streamed body, once it ended.
class AwaitedResponder final : public shell::SchemeResponder {
  public:
    void respond(shell::SchemeResponse r) override {
        std::lock_guard lock(m_mutex);
        m_answer = std::move(r);
        m_done = true;
        m_cv.notify_all();
    }
    std::unique_ptr<shell::SchemeStream> stream(int status, std::string content_type,
                                                std::vector<shell::Header> headers) override {
        std::lock_guard lock(m_mutex);
        m_answer = {status, std::move(content_type), std::move(headers), {}};
        return std::make_unique<Body>(*this);
    }
    std::optional<shell::SchemeResponse> wait(std::chrono::seconds limit) {
        std::unique_lock lock(m_mutex);
        if (!m_cv.wait_for(lock, limit, [&] { return m_done; })) return std::nullopt;
        return m_answer;
    }

  private:
    struct Body final : shell::SchemeStream {
        explicit Body(AwaitedResponder& o) : out(o) {}
        ~Body() override { finish(); }
        void write(std::string_view bytes) override {
            std::lock_guard lock(out.m_mutex);
            out.m_answer.body.append(bytes);
        }
        void finish() override {
            std::lock_guard lock(out.m_mutex);
            out.m_done = true;
            out.m_cv.notify_all();
        }
        AwaitedResponder& out;
    };
    std::mutex m_mutex;
    std::condition_variable m_cv;
    shell::SchemeResponse m_answer;
    bool m_done = false;
};

class VlprogRelay : public ::testing::Test {
  protected:
    VlprogRelay() : prog("acme.web", FakeProgram::Kind::PythonUi) {
        const json endpoint = {{"transport", "http"}, {"portFile", "acme.json"}, {"handshake", "env"}};
        FakeProgram::write_installed(h.app().dirs().data / "programs",
                                     {{prog.id(), prog.ui_record(endpoint, std::vector<std::string>{"--port-file", "acme.json"})}});
    }
    shell::SchemeResponse get(const std::string& uri, const std::string& label = "prog-acme:web",
                              std::vector<shell::Header> headers = {}, std::string method = "GET", std::string body = {},
                              std::shared_ptr<shell::SchemeBodyReader> reader = nullptr) {
        shell::SchemeRequest r;
        r.body_reader = std::move(reader);
        r.scheme = "vlprog";
        r.uri = uri;
        r.method = std::move(method);
        r.headers = std::move(headers);
        r.body = std::move(body);
        r.window_label = label;
        RecordingResponder out;
        vlprog_request(h.app(), r, out);
        last_failed = out.failed;
        return out.answer;
    }
    static std::string header(const shell::SchemeResponse& r, const std::string& name) {
        for (const auto& hd : r.headers)
            if (hd.name == name) return hd.value;
        return {};
    }

    TempDir m_runtime;
    RuntimeDirVariable m_runtime_variable{m_runtime.path()};
    FakeProgram prog;
    AppHarness h;
    bool last_failed = false;
};

TEST_F(VlprogRelay, BodiesStreamWithinTheLimit) {
    capture_log();
    auto shown = program_ui_show(h.app(), *app::programs::installed::programs_list(h.app()).get(prog.id()));
    ASSERT_TRUE(shown) << shown.error().text();
    const auto limit = std::to_string(k_proxy_response_limit);
    const auto over = std::to_string(k_proxy_response_limit + 1);
    auto exact = get("vlprog://acme.web/big?n=" + limit);
    EXPECT_EQ(exact.status, 200);
    EXPECT_EQ(exact.body.size(), k_proxy_response_limit);
    EXPECT_FALSE(last_failed);
    exact = {};
    // Announced too large: refused before anything reaches the view.
    auto announced = get("vlprog://acme.web/big?n=" + over);
    EXPECT_EQ(announced.status, 502);
    EXPECT_EQ(announced.body, "Yanıt çok büyük");
    // Found too large on the way: the view's body fails, it never looks complete.
    auto unsized = get("vlprog://acme.web/unsized?n=" + over);
    EXPECT_EQ(unsized.status, 200);
    EXPECT_TRUE(last_failed);
    EXPECT_LE(unsized.body.size(), k_proxy_response_limit);
    unsized = {};
    auto cut = get("vlprog://acme.web/cut");
    EXPECT_EQ(cut.status, 200);
    EXPECT_EQ(cut.body, "0123456789");
    EXPECT_TRUE(last_failed);
    EXPECT_FALSE(get("vlprog://acme.web/unsized?n=10").body.empty());
    EXPECT_FALSE(last_failed);
}

TEST_F(VlprogRelay, RelaysOpenInterfacesOnly) {
    capture_log();
    EXPECT_EQ(get("vlprog://acme.web/").status, 503);  // not open: no connection is tried
    EXPECT_EQ(get("vlprog://acme.web/", "main").status, 403);
    auto shown = program_ui_show(h.app(), *app::programs::installed::programs_list(h.app()).get(prog.id()));
    ASSERT_TRUE(shown) << shown.error().text();

    auto page = get("vlprog://acme.web/page?x=1", "prog-acme:web",
                    {{"origin", "vlprog://acme.web"}, {"referer", "vlprog://acme.web/"}, {"authorization", "Basic evil"}});
    ASSERT_EQ(page.status, 200) << page.body;
    const auto echo = json::parse(page.body);
    EXPECT_EQ(echo["path"], "/page?x=1");
    EXPECT_EQ(echo["headers"]["authorization"], "Bearer " + ui_token_for(prog.id()));
    EXPECT_FALSE(echo["headers"].contains("referer"));
    const auto port = program_tables(h.app()).ui_endpoint(prog.id())->port;
    EXPECT_EQ(echo["headers"]["origin"], "http://127.0.0.1:" + std::to_string(*port));
    EXPECT_EQ(page.content_type, "application/json");
    EXPECT_NE(header(page, "content-security-policy").find("'self' vlprog://acme.web"), std::string::npos);

    auto redirect = get("vlprog://acme.web/redirect");
    EXPECT_EQ(redirect.status, 302);
    EXPECT_EQ(header(redirect, "location"), "/login");
    EXPECT_EQ(header(redirect, "set-cookie"), "sid=1; Path=/");
    EXPECT_EQ(header(redirect, "strict-transport-security"), "");

    EXPECT_EQ(get("vlprog://other.tool/").status, 403);
    EXPECT_EQ(get("vlprog://acme.web/a", "prog-acme:web", {{"x-bad", "a\r\nb: c"}}).status, 400);
    EXPECT_EQ(get("vlprog://acme.web/.well-known/velorn-remote/call").status, 405);  // the remote API's answer
    auto posted = get("vlprog://acme.web/up", "prog-acme:web", {}, "POST", std::string(1000, 'b'));
    EXPECT_EQ(json::parse(posted.body)["received"], 1000);
    EXPECT_EQ(get("vlprog://acme.web/up", "prog-acme:web", {}, "POST", std::string(k_proxy_request_limit + 1, 'b')).status, 413);
    // Bodies the engine streams: sent as they are read, the limit counted on the way.
    auto streamed = get("vlprog://acme.web/up", "prog-acme:web", {{"content-length", "300000"}}, "POST", {},
                        std::make_shared<PieceReader>(300'000));
    EXPECT_EQ(json::parse(streamed.body)["received"], 300'000);
    EXPECT_EQ(get("vlprog://acme.web/up", "prog-acme:web", {{"content-length", std::to_string(k_proxy_request_limit + 1)}},
                  "POST", {}, std::make_shared<PieceReader>(10))
                  .status,
              413);
    EXPECT_EQ(get("vlprog://acme.web/up", "prog-acme:web", {}, "POST", {}, std::make_shared<PieceReader>(k_proxy_request_limit + 1))
                  .status,
              413);

    // The server died: the request heals it once and is answered by the new one.
    const auto dead = static_cast<pid_t>(program_tables(h.app()).ui_pid(prog.id()));
    ::kill(dead, SIGKILL);
    ASSERT_TRUE(core_task::eventually([&] { return !process_alive(dead); }));
    auto healed = get("vlprog://acme.web/again");
    EXPECT_EQ(healed.status, 200) << healed.body;
    ui_runner_stop(h.app(), prog.id());
    EXPECT_EQ(get("vlprog://acme.web/").status, 503);
}

TEST_F(VlprogRelay, AViewHasSixRequestsInFlightAndABoundedRestInTurn) {
    capture_log();
    auto shown = program_ui_show(h.app(), *app::programs::installed::programs_list(h.app()).get(prog.id()));
    ASSERT_TRUE(shown) << shown.error().text();
    auto handler = vlprog_handler(h.application().app_handle());
    auto request = [](const std::string& path, const std::string& label) {
        shell::SchemeRequest r;
        r.scheme = "vlprog";
        r.uri = "vlprog://acme.web" + path;
        r.method = "GET";
        r.window_label = label;
        return r;
    };
    // Held requests of the view: six reach the server, the others wait for a place, as many as the
    // queue holds; the next one is refused at once.
    std::vector<std::shared_ptr<AwaitedResponder>> held;
    for (std::size_t i = 0; i < 6 + k_proxy_view_waiting_limit; ++i) {
        held.push_back(std::make_shared<AwaitedResponder>());
        handler(request("/hold", "prog-acme:web"), held.back());
    }
    auto refused = std::make_shared<AwaitedResponder>();
    handler(request("/hold", "prog-acme:web"), refused);
    const auto refused_answer = refused->wait(std::chrono::seconds(30));
    ASSERT_TRUE(refused_answer);
    EXPECT_EQ(refused_answer->status, 429);
    EXPECT_EQ(refused_answer->body, "rate_limited");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int now = 0;
    while (now < 6 && std::chrono::steady_clock::now() < deadline) {
        now = json::parse(get("vlprog://acme.web/held").body)["now"].get<int>();
        if (now < 6) std::this_thread::yield();
    }
    ASSERT_EQ(now, 6);
    // Another window's requests do not wait for this view's.
    auto other = std::make_shared<AwaitedResponder>();
    handler(request("/held", "main"), other);
    const auto other_answer = other->wait(std::chrono::seconds(30));
    ASSERT_TRUE(other_answer);
    EXPECT_EQ(other_answer->status, 403);  // not a program's view: refused, and answered meanwhile
    EXPECT_EQ(get("vlprog://acme.web/release").status, 200);
    for (auto& r : held) {
        const auto answer = r->wait(std::chrono::seconds(30));
        ASSERT_TRUE(answer);
        ASSERT_EQ(answer->status, 200) << answer->body;
        EXPECT_EQ(json::parse(answer->body)["peak"], 6);
    }
}

// An update installed over a version that runs: the interface server and the background part the
// application started run the new image afterwards, and what it did not start is reported.
class UpdateOverARunningVersion : public VlprogRelay {
  protected:
    UpdateOverARunningVersion() {
        const json endpoint = {{"transport", "http"}, {"portFile", "acme.json"}, {"handshake", "env"}};
        auto rec = prog.ui_record(endpoint, std::vector<std::string>{"--port-file", "acme.json"});
        rec["background"] = {{"args", part_args()}, {"persist", false}};
        FakeProgram::write_installed(h.app().dirs().data / "programs", {{prog.id(), rec}});
    }
    // The part reports its pid and the image it runs from, then waits to be ended.
    std::vector<std::string> part_args() const {
        return {"-c", "import os,signal\nwith open(" + json((m_work / "part-report").string()).dump() +
                          ",'a') as f: f.write('%d %s\\n' % (os.getpid(), os.environ.get('APPIMAGE')))\nsignal.pause()"};
    }
    std::vector<std::string> part_reports() const {
        std::ifstream in(m_work / "part-report");
        std::vector<std::string> out;
        for (std::string l; std::getline(in, l);) out.push_back(l);
        return out;
    }
    // Version 1.1 as the service delivers it: a real AppImage of the same program, downloaded and
    // verified in this run, whose signed record describes its interface and background part.
    fs::path package_1_1() {
        const auto app_dir = m_work / "AppDir-1.1";
        fs::create_directories(app_dir / "usr/bin");
        fs::copy_file(fs::canonical("/usr/bin/python3"), app_dir / "usr/bin/fakeprog");
        fs::copy_file(fs::path(VELORN_SOURCE_DIR) / "tests/programs/ui/fake_ui.py", app_dir / "fake_ui.py");
        fs::create_symlink("usr/bin/fakeprog", app_dir / "AppRun");
        const auto image = m_work / "Web.AppImage";
        appimage_build(app_dir, image);
        std::ifstream in(image, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const nlohmann::ordered_json raw = {
            {"kind", "program-package"},
            {"id", prog.id()},
            {"version", "1.1"},
            {"platform", "linux-appimage"},
            {"fileName", "Web.AppImage"},
            {"size", bytes.size()},
            {"sha256", core::transfer::sha256_hex(bytes)},
            {"compat",
             {{"processName", "fakeprog"},
              {"ui",
               {{"transport", "http"},
                {"portFile", "acme.json"},
                {"handshake", "env"},
                {"args", FakeProgram::ui_args({"--port-file", "acme.json"})}}},
              {"background", {{"args", part_args()}}}}}};
        app::programs::installed::PackageRecord pkg;
        pkg.kind = "program-package";
        pkg.id = prog.id();
        pkg.version = "1.1";
        pkg.platform = "linux-appimage";
        pkg.fileName = "Web.AppImage";
        pkg.sha256 = raw["sha256"];
        pkg.size = bytes.size();
        pkg.raw = raw;
        app::programs::installed::programs_state(h.app()).add_verified(image, pkg);
        return image;
    }
    fs::path installed_1_1() { return fs::canonical(h.app().dirs().data / "programs/apps" / prog.id() / "Web.AppImage"); }
    // The image the interface server behind the view runs from, as it answers a request of the view.
    std::string served_image() {
        auto page = get("vlprog://acme.web/which");
        EXPECT_EQ(page.status, 200) << page.body;
        if (page.status != 200) return {};
        return json::parse(page.body)["image"].get<std::string>();
    }

    TempDir m_work;
};

TEST_F(UpdateOverARunningVersion, WhatTheApplicationStartedRunsTheNewImage) {
    capture_log();
    const auto record = app::programs::installed::programs_list(h.app()).get(prog.id());
    ASSERT_TRUE(record);
    auto shown = program_ui_show(h.app(), *record);
    ASSERT_TRUE(shown) << shown.error().text();
    ASSERT_TRUE(bg_start(h.app(), *record));
    ASSERT_TRUE(core_task::eventually([&] { return part_reports().size() == 1; }));
    const auto old_part = std::stoi(part_reports()[0]);
    EXPECT_EQ(part_reports()[0], std::to_string(old_part) + " " + fs::canonical(prog.exe()).string());
    EXPECT_EQ(served_image(), fs::canonical(prog.exe()).string());

    const auto package = package_1_1();
    auto a = h.call("program_launch", json{{"path", package.string()}}.dump());
    ASSERT_TRUE(a.resolved) << a.json;
    const auto answer = json::parse(a.json);
    EXPECT_EQ(answer["ok"], true) << a.json;
    EXPECT_EQ(answer["details"], json({{"restarted", {"background", "ui"}}, {"restartNeeded", false}})) << a.json;

    // The part: the old one ended, a new one runs from the installed 1.1 image.
    EXPECT_TRUE(core_task::eventually([&] { return !process_alive(old_part); }));
    ASSERT_TRUE(core_task::eventually([&] { return part_reports().size() == 2; }));
    const auto new_part = std::stoi(part_reports()[1]);
    EXPECT_EQ(part_reports()[1], std::to_string(new_part) + " " + installed_1_1().string());
    EXPECT_TRUE(process_alive(new_part));
    // The view: its requests reach the 1.1 server, and a reload does not find the old one again.
    EXPECT_EQ(served_image(), installed_1_1().string());
    EXPECT_EQ(json::parse(h.call("program_view_reload", json{{"id", prog.id()}}.dump()).json), nullptr);
    EXPECT_EQ(served_image(), installed_1_1().string());
    bg_stop_program(h.app(), prog.id());
}

// The user's own copy of the program serves the interface the application only reuses: the
// application does not end it, and the answer says a restart is needed.
TEST_F(UpdateOverARunningVersion, AServerTheApplicationDidNotStartNeedsARestart) {
    capture_log();
    ASSERT_TRUE(program_run_dir());  // as an earlier start left it
    std::vector<std::string> args{prog.exe().string()};
    for (auto& arg : FakeProgram::ui_args({"--port-file", "acme.json", "--token=" + ui_token_for(prog.id())}))
        args.push_back(arg);
    auto own = ChildProcess::spawn(args);
    ASSERT_TRUE(own) << own.error().text();
    ASSERT_TRUE((*own)->read_line(std::chrono::seconds(20)));
    const auto record = app::programs::installed::programs_list(h.app()).get(prog.id());
    ASSERT_TRUE(record);
    auto shown = program_ui_show(h.app(), *record);
    ASSERT_TRUE(shown) << shown.error().text();
    ASSERT_FALSE(program_tables(h.app()).has_ui(prog.id()));  // reused, not started
    EXPECT_EQ(served_image(), fs::canonical(prog.exe()).string());

    auto a = h.call("program_launch", json{{"path", package_1_1().string()}}.dump());
    ASSERT_TRUE(a.resolved) << a.json;
    EXPECT_EQ(json::parse(a.json)["details"], json({{"restarted", json::array()}, {"restartNeeded", true}})) << a.json;
    EXPECT_TRUE(process_alive((*own)->pid()));
    EXPECT_NE(logged_text().find("acme.web 1.1 kuruldu; çalışan eski sürüm yeniden başlatılmalı"), std::string::npos);
}

}  // namespace vlprog_proxy_test
}  // namespace velorn::test
