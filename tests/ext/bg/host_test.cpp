// Start-up of a background host: what ends it, what it runs, the engine's limits.

#include <sched.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "tests/ext/bg/bg_fixture.hpp"

namespace velorn::test_ext_bg {
namespace {

TEST_F(BgTest, StartUpFailuresEndTheHostWithTheirText) {
    struct Case {
        BgExt ext;
        std::string error;  // a part of the status error
    };
    std::vector<Case> cases = {
        {{.id = "acme.f-dots", .script = "", .entry = "a/../bg.js"}, "geçersiz background yolu"},
        {{.id = "acme.f-abs", .script = "", .entry = "/bg.js"}, "geçersiz background yolu"},
        {{.id = "acme.f-colon", .script = "", .entry = "c:bg.js"}, "geçersiz background yolu"},
        {{.id = "acme.f-empty", .script = "", .entry = ""}, "geçersiz background yolu"},
        {{.id = "acme.f-long", .script = "", .entry = std::string(201, 'a')}, "geçersiz background yolu"},
        {{.id = "acme.f-missing", .script = "", .entry = "nope.js"}, "nope.js okunamadı: Böyle bir dosya ya da klasör yok (os error 2)"},
        {{.id = "acme.f-utf8", .script = "", .entry = "bad.js", .files = {{"bad.js", "let a = '\xff';"}}},
         "bad.js okunamadı: geçerli UTF-8 değil"},
        {{.id = "acme.f-syntax", .script = "let a = ;"}, "bg.js:1:"},
        {{.id = "acme.f-import", .script = "import './x.js';"}, "modül bulunamadı: ./x.js"},
        {{.id = "acme.f-throw5", .script = "throw 5;"}, "int: 5"},
        {{.id = "acme.f-throwobj", .script = "throw {};"}, "object"},
        {{.id = "acme.f-error", .script = "function boom() { throw new Error('x'); }\nboom();"}, "x\nboom@bg.js:1:"},
        {{.id = "acme.f-reject", .script = "await Promise.reject('no');"}, "string: no"},
        {{.id = "acme.f-recursion", .script = "function f() { return f() + 1; }\nf();"}, "too much recursion"},
    };
    std::vector<BgExt> exts;
    for (const auto& c : cases) exts.push_back(c.ext);
    install(exts);
    for (const auto& c : cases) {
        auto error = ended(c.ext.id);
        ASSERT_TRUE(error);
        EXPECT_NE(error->find(c.error), std::string::npos) << c.ext.id << ": " << *error;
        EXPECT_TRUE(wait_log("[ext " + c.ext.id + "] arka plan durdu: ")) << c.ext.id;
    }
    // A syntax error ends the host before anything of the script ran.
    EXPECT_EQ(test::count_in(test::logged_text(), "[ext acme.f-syntax] arka plan başladı"), 0u);
}

TEST_F(BgTest, ScriptsReachTheDispatcherAndTheLog) {
    const std::string script = R"js(
import "velorn:sdk";
const info = await velorn.info();
console.log("info", info.id, velorn.background);
try { await velorn.call("no.such.method"); } catch (e) { console.log("refused", e.name, e.code); }
const raw = await __vl_call("info", "{");
console.log("raw", typeof raw, JSON.parse(raw).ok);
try { __vl_call(5, "{}"); } catch (e) { console.log("number method throws"); }
try { __vl_call("info"); } catch (e) { console.log("one argument throws"); }
try { __vl_log(1); } catch (e) { console.log("log of a number throws"); }
try { __vl_sleep("1"); } catch (e) { console.log("sleep of a string throws"); }
console.log([typeof Intl, typeof WebAssembly, typeof SharedArrayBuffer, typeof Atomics].join(","));
console.log([typeof WeakRef, typeof Proxy, typeof Map, typeof eval, typeof Date, typeof RegExp].join(","));
console.log("a", 1, { b: 2 });
console.warn("careful");
console.debug("never");
console.log("x".repeat(3000));
console.log("ş".repeat(2000) + "!");
console.log(__vl_call.length, __vl_sleep.length, __vl_log.length);
)js";
    install({{.id = "acme.b-calls", .script = script}});
    const std::string p = "[ext acme.b-calls] ";
    // The start line follows the entry's last line once its evaluation has settled.
    ASSERT_TRUE(wait_log(p + "arka plan başladı")) << test::logged_text();
    const std::string log = test::logged_text();
    for (const std::string line :
         {"info acme.b-calls true", "refused VelornError unknown_method", "raw string true", "number method throws",
          "one argument throws", "log of a number throws", "sleep of a string throws",
          "undefined,undefined,undefined,undefined", "function,function,function,function,function,function",
          "a 1 {\"b\":2}", "[warn] careful", "2 1 1", "arka plan başladı"})
        EXPECT_EQ(test::count_in(log, p + line + "\n"), 1u) << line;
    EXPECT_EQ(test::count_in(log, p + std::string(2000, 'x') + "\n"), 1u);
    std::string turkish;
    for (int i = 0; i < 2000; ++i) turkish += "ş";
    EXPECT_EQ(test::count_in(log, p + turkish + "\n"), 1u);
    EXPECT_EQ(test::count_in(log, "never"), 0u);
    EXPECT_TRUE(status()["acme.b-calls"]["running"].get<bool>());
}

TEST_F(BgTest, TimersFollowTheirIdsAndPeriods) {
    const std::string script = R"js(
const a = setTimeout((x, y) => console.log("timeout", x, y), 50, 1, 2);
const b = setTimeout(() => console.log("cleared ran"), 20);
clearTimeout(b);
let n = 0;
const started = Date.now();
const c = setInterval(() => {
  n += 1;
  if (n === 2) throw new Error("tick");
  if (n === 4) { clearInterval(c); console.log("interval", n, Date.now() - started >= 40); }
}, 1);
console.log("ids", a, b, c);
setTimeout(() => console.log("negative"), -5);
)js";
    install({{.id = "acme.t-timers", .script = script}});
    const std::string p = "[ext acme.t-timers] ";
    ASSERT_TRUE(wait_log(p + "interval 4 true")) << test::logged_text();
    ASSERT_TRUE(wait_log(p + "timeout 1 2"));
    const std::string log = test::logged_text();
    EXPECT_EQ(test::count_in(log, p + "ids 1 2 3\n"), 1u);
    EXPECT_EQ(test::count_in(log, p + "negative\n"), 1u);
    EXPECT_EQ(test::count_in(log, "cleared ran"), 0u);
}

TEST_F(BgTest, TheWatchdogEndsOnlyCodeThatRunsTooLong) {
    const std::string busy = "const spin = (ms) => { const end = Date.now() + ms; while (Date.now() < end) {} };\n";
    // Code stuck in a promise job ends its host as a stuck top level does: the script lost that
    // continuation, so it must not go on looking healthy.
    const std::vector<std::pair<std::string, std::string>> stuck_jobs = {
        {"acme.w-top", "for (;;) {}"},
        {"acme.w-timer", "setTimeout(() => { for (;;) {} }, 0);"},
        {"acme.w-interval", "let runs = 0; setInterval(() => { console.log('run ' + ++runs); for (;;) {} }, 100);"},
        {"acme.w-job", "velorn.on('go', async () => { await null; for (;;) {} });"},
        {"acme.w-answer", "velorn.on('go', () => __vl_call('log', JSON.stringify({ msg: 'x' })).then(() => { for (;;) {} }));"},
    };
    std::vector<BgExt> exts;
    for (const auto& [id, script] : stuck_jobs)
        exts.push_back({.id = id, .script = script + "\nvelorn.on('ping', () => console.log('pong'));"});
    exts.push_back({.id = "acme.w-resumed",
                    .script = busy + "spin(4000); await __vl_sleep(10); spin(4000); console.log('not interrupted');"});
    exts.push_back({.id = "acme.w-event",
                    .script = "velorn.on('spin', () => { for (;;) {} });\nvelorn.on('ping', () => console.log('pong'));"});
    const auto began = std::chrono::steady_clock::now();
    install(exts);
    ASSERT_TRUE(wait_log("[ext acme.w-job] arka plan başladı"));
    ASSERT_TRUE(wait_log("[ext acme.w-answer] arka plan başladı"));
    ASSERT_TRUE(wait_log("[ext acme.w-event] arka plan başladı"));
    for (const char* id : {"acme.w-job", "acme.w-answer", "acme.w-event"}) app::ext::ext_bg_emit(app(), id, "go", nullptr);
    app::ext::ext_bg_emit(app(), "acme.w-event", "spin", nullptr);
    for (const auto& [id, script] : stuck_jobs) {
        auto error = ended(id, k_budget_used_up);
        ASSERT_TRUE(error) << id;
        EXPECT_EQ(*error, "InternalError: interrupted") << id;
        EXPECT_EQ(test::count_in(test::logged_text(), "[ext " + id + "] arka plan durdu: InternalError: interrupted\n"), 1u)
            << id;
    }
    EXPECT_GE(std::chrono::steady_clock::now() - began, 5s);
    const std::string log = test::logged_text();
    EXPECT_EQ(test::count_in(log, "[ext acme.w-top] arka plan başladı"), 0u);
    EXPECT_EQ(test::count_in(log, "[ext acme.w-interval] run "), 1u);
    // A handler stuck inside the event's own call loses that event only: the host goes on.
    ASSERT_TRUE(wait_log("[ext acme.w-event] uzantı olayı hata verdi: InternalError: interrupted", k_budget_used_up));
    ASSERT_TRUE(wait_log("[ext acme.w-resumed] not interrupted", k_budget_used_up));
    app::ext::ext_bg_emit(app(), "acme.w-event", "ping", nullptr);
    EXPECT_TRUE(wait_log("[ext acme.w-event] pong"));
    const OJson s = status();
    EXPECT_TRUE(s["acme.w-event"]["running"].get<bool>());
    EXPECT_TRUE(s["acme.w-event"]["error"].is_null());
    // A failed host stays failed: the next pass leaves it as it is.
    app::ext::ext_bg_reconcile(app());
    EXPECT_EQ(status()["acme.w-interval"]["error"], "InternalError: interrupted");
}

// The thread whose name (as the system keeps it, 15 bytes at most) is `name`; 0 when there is none.
pid_t thread_named(const std::string& name) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::string comm;
        std::getline(std::ifstream(e.path() / "comm"), comm);
        if (comm == name.substr(0, 15)) return static_cast<pid_t>(std::stol(e.path().filename().string()));
    }
    return 0;
}

// The time a thread of this process has run on a core so far.
std::chrono::nanoseconds thread_run_time(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/schedstat");
    long long ns = -1;
    stat >> ns;
    return std::chrono::nanoseconds(ns);
}

// The budget counts the script's own running time: on a busy machine, where a script gets a third of
// its core, work that takes it longer than the budget by the clock on the wall goes on.
TEST_F(BgTest, TheRunBudgetCountsTheScriptsOwnTimeNotTheMachinesLoad) {
    install({{.id = "acme.w-loaded",
              .script = "velorn.on('go', () => { const end = Date.now() + 6000; while (Date.now() < end) {} "
                        "console.log('spun'); });"}});
    ASSERT_TRUE(wait_log("[ext acme.w-loaded] arka plan başladı")) << test::logged_text();
    const pid_t host = thread_named("ext-acme.w-loaded");
    ASSERT_NE(host, 0) << "no host thread";
    // The host shares one core with two threads that never wait.
    cpu_set_t all;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    int core = 0;
    while (!CPU_ISSET(core, &all)) ++core;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(core, &one);
    ASSERT_EQ(sched_setaffinity(host, sizeof one, &one), 0);
    std::vector<std::jthread> load;
    for (int i = 0; i < 2; ++i)
        load.emplace_back([one](std::stop_token stop) {
            sched_setaffinity(0, sizeof one, &one);
            while (!stop.stop_requested()) {}
        });
    const auto ran_before = thread_run_time(host);
    ASSERT_GE(ran_before.count(), 0) << "no run time of the host thread";
    const auto began = std::chrono::steady_clock::now();
    app::ext::ext_bg_emit(app(), "acme.w-loaded", "go", nullptr);
    ASSERT_TRUE(wait_log("[ext acme.w-loaded] spun", 30s)) << test::logged_text();
    const auto took = std::chrono::steady_clock::now() - began;
    const auto ran = thread_run_time(host) - ran_before;
    load.clear();
    // The case holds only if the load took the core: the script ran less than its budget in more time.
    EXPECT_GE(took, 6s);
    EXPECT_LT(ran, 5s) << "the host thread ran " << ran.count() << " ns";
    EXPECT_EQ(test::count_in(test::logged_text(), "[ext acme.w-loaded] uzantı olayı hata verdi"), 0u);
    EXPECT_TRUE(status()["acme.w-loaded"]["running"].get<bool>());
}

TEST_F(BgTest, MemoryPastTheCapsEndsTheScriptNotTheProcess) {
    install({
        {.id = "acme.m-objects", .script = "const keep = []; for (;;) keep.push({ n: keep.length, s: 'x' + keep.length });"},
        {.id = "acme.m-strings",
         .script = "const s = 'x'.repeat(1 << 20); const keep = []; for (;;) keep.push((s + keep.length).toUpperCase());"},
        // One byte in each page makes the buffer's memory real; filling it all would take the
        // interpreter seconds of the budget before the cap.
        {.id = "acme.m-buffers",
         .script = "const keep = []; for (;;) { const b = new Uint8Array(4 << 20); "
                   "for (let i = 0; i < b.length; i += 4096) b[i] = 1; keep.push(b); }"},
        {.id = "acme.m-caught",
         .script = "try { const keep = []; for (;;) keep.push(new ArrayBuffer(1 << 20)); } catch (e) {}\n"
                   "console.log('survived');"},
    });
    for (const std::string id : {"acme.m-objects", "acme.m-strings", "acme.m-buffers", "acme.m-caught"}) {
        auto error = ended(id, 60s);
        ASSERT_TRUE(error) << id;
        // Each reaches its cap within a fraction of the run budget of its own time.
        EXPECT_EQ(*error, "InternalError: out of memory") << id;
    }
    EXPECT_EQ(test::count_in(test::logged_text(), "[ext acme.m-caught] survived"), 0u);
}

// The memory check sees what the engine holds only after it was allocated: one request past the cap
// is refused when it is made, in the script's own terms, and what fits is still served.
TEST_F(BgTest, OneAllocationPastTheCapIsRefusedWhenMade) {
    struct Case {
        std::string id;
        std::string make;
        bool fits;
    };
    const std::vector<Case> cases = {
        {"acme.a-buffer", "new ArrayBuffer(1 << 30).byteLength", false},
        {"acme.a-typed", "new Float64Array(1 << 26).length", false},
        {"acme.a-rope", "'x'.repeat(1 << 29).charCodeAt(12345)", false},
        {"acme.a-join", "new Array(1 << 23).join('abcdefghijklmnopqrstuvwxyz0123456789abcdefghijklmnopqrstuvwxyz01').length", false},
        // No loop over the buffer: without a JIT one takes seconds of the 5 s budget.
        {"acme.a-fits", "new Uint8Array(16 << 20).length + 'x'.repeat(8 << 20).charCodeAt(5)", true},
        // Quoting sets aside six characters for each: a passing 128 MiB for a 20 MiB string.
        {"acme.a-quoted", "JSON.stringify('x'.repeat(20 << 20)).length", true},
    };
    std::vector<BgExt> exts;
    for (const auto& c : cases)
        exts.push_back({.id = c.id,
                        .script = "let r; try { const v = " + c.make + "; r = 'got ' + v; } catch (e) { r = 'refused ' + e; }\n"
                                  "console.log(r); console.log('done');"});
    install(exts);
    for (const auto& c : cases) {
        const std::string p = "[ext " + c.id + "] ";
        ASSERT_TRUE(wait_for([&] {
            if (test::count_in(test::logged_text(), p + "done") > 0) return true;
            const OJson s = status();
            return s.contains(c.id) && !s[c.id]["running"].get<bool>();
        }, 60s)) << c.id;
        EXPECT_EQ(test::count_in(test::logged_text(), p + "got "), c.fits ? 1u : 0u)
            << c.id << ": " << status()[c.id].dump();
    }
}

}  // namespace
}  // namespace velorn::test_ext_bg
