// The manager's pass, app events, dependency calls and the trigger scheduler, with real hosts.

#include <cstdlib>
#include <ctime>

#include "app/src/ext/background/host.hpp"
#include "app/src/ext/background/slots.hpp"
#include "tests/ext/bg/bg_fixture.hpp"

namespace velorn::test_ext_bg {
namespace {

core::ctx::Joined<app::ext::BridgeOutcome> call_deps(app::lib::App& app, const std::string& target, const std::string& name, OJson arg) {
    return app::ext::ext_deps_call(app, target, name, std::move(arg)).join();
}

const std::string k_listener = "velorn.on('app.focused', (p) => console.log('focused', JSON.stringify(p)));\n"
                               "velorn.on('data.changed', (p) => console.log('data', JSON.stringify(p)));\n"
                               "velorn.on('schedule', (p) => console.log('schedule', JSON.stringify(p)));\n"
                               "velorn.on('notes.changed', () => console.log('notes'));\n";

TEST_F(BgTest, MaximaAndRankingDecideWhichHostsRun) {
    for (const auto& [given, stored] : std::vector<std::pair<std::string, std::string>>{
             {"0", "1"}, {"51", "50"}, {"4000000000", "50"}, {"2", "2"}}) {
        ASSERT_TRUE(harness->call("ext_set_bg_max", "{\"max\":" + given + "}").resolved);
        EXPECT_EQ(std::to_string(app().states().get<app::ext::BgManagerState>()->max.load()), stored) << given;
    }
    for (const std::string bad : {R"({"max":-1})", R"({"max":1.5})", R"({"max":"2"})", "{}"})
        EXPECT_FALSE(harness->call("ext_set_bg_max", bad).resolved) << bad;
    {
        std::lock_guard lock(state->mutex);
        state->opened_at["acme.r-b"] = 1000;
        state->opened_at["acme.r-c"] = 2000;
        state->opened.insert({"acme.r-b", "acme.r-c"});
    }
    const std::string idle = "console.log('up');";
    install({{.id = "acme.r-a", .script = idle},
             {.id = "acme.r-b", .script = idle, .start_on_launch = false},
             {.id = "acme.r-c", .script = idle, .start_on_launch = false},
             {.id = "acme.r-none", .script = idle, .start_on_launch = false}});
    OJson s = status();
    EXPECT_TRUE(s.contains("acme.r-b") && s.contains("acme.r-c")) << s.dump();
    EXPECT_FALSE(s.contains("acme.r-a") || s.contains("acme.r-none")) << s.dump();
    EXPECT_TRUE(wait_log("[ext acme.r-a] arka plan sınırı (2) nedeniyle durduruldu"));
    // A third host fits once the maximum grows; setting the same value again changes nothing.
    ASSERT_TRUE(harness->call("ext_set_bg_max", R"({"max":3})").resolved);
    EXPECT_TRUE(status().contains("acme.r-a"));
    const auto started = status()["acme.r-a"]["startedAt"];
    ASSERT_TRUE(harness->call("ext_set_bg_max", R"({"max":3})").resolved);
    EXPECT_EQ(status()["acme.r-a"]["startedAt"], started);
    // A blocked extension's host stops.
    {
        std::lock_guard lock(state->mutex);
        state->registry["acme.r-a"].blocked = "kötü";
    }
    app::ext::ext_bg_reconcile(app());
    EXPECT_FALSE(status().contains("acme.r-a"));
    EXPECT_TRUE(wait_log("[ext acme.r-a] arka plan durduruldu"));
}

TEST_F(BgTest, ANewVersionStartsOnlyAfterTheOldHostEnded) {
    // The old host waits for a promise that never settles and still takes its stop.
    install({{.id = "acme.v-hang", .script = "console.log('v1'); await new Promise(() => {});"}});
    ASSERT_TRUE(wait_log("[ext acme.v-hang] v1"));
    EXPECT_TRUE(status()["acme.v-hang"]["running"].get<bool>());
    install({{.id = "acme.v-hang", .script = "console.log('v2');", .version = "1.0.1"}});
    ASSERT_TRUE(wait_log("[ext acme.v-hang] v2"));
    EXPECT_EQ(test::count_in(test::logged_text(), "[ext acme.v-hang] arka plan durduruldu"), 1u);
    // An old host that runs code past a stop ends through the watchdog first.
    install({{.id = "acme.v-busy", .script = "velorn.on('spin', () => { for (;;) {} });"}});
    ASSERT_TRUE(wait_log("[ext acme.v-busy] arka plan başladı"));
    app::ext::ext_bg_emit(app(), "acme.v-busy", "spin", nullptr);
    install({{.id = "acme.v-busy", .script = "console.log('busy v2');", .version = "2.0.0"}});
    ASSERT_TRUE(wait_log("[ext acme.v-busy] busy v2", k_budget_used_up));
    EXPECT_TRUE(wait_log("[ext acme.v-busy] uzantı olayı hata verdi: InternalError: interrupted"));
}

TEST_F(BgTest, EventsReachOnlyTheHostsThatListAndMayHaveThem) {
    OJson focus = OJson::array({{{"event", "app.focused"}}, {{"event", "notes.changed"}}});
    install({{.id = "acme.e-listens", .script = k_listener, .triggers = focus},
             {.id = "acme.e-deaf", .script = k_listener},
             {.id = "acme.e-dep~acme.e-listens", .script = k_listener, .triggers = focus,
              .copy_of = std::string("acme.e-listens")}});
    {
        std::lock_guard lock(state->mutex);
        state->opened.insert("acme.e-dep~acme.e-listens");
    }
    app::ext::ext_bg_reconcile(app());
    ASSERT_TRUE(wait_log("[ext acme.e-listens] arka plan başladı"));
    ASSERT_TRUE(wait_log("[ext acme.e-dep~acme.e-listens] arka plan başladı"));
    auto event = [&](OJson body, const std::string& label = "main") {
        EXPECT_EQ(harness->call("ext_event", body.dump(), label).json, "null");
    };
    event({{"name", "app.focused"}, {"payload", {{"n", 1}}}});
    event({{"name", "App.Focused"}, {"payload", 2}});
    event({{"name", "app.focused"}, {"payload", 3}, {"extId", "acme.e-listens"}});
    event({{"name", "notes.changed"}});  // without velorn.notes read
    event({{"name", "data.changed"}, {"payload", 4}});
    // Another extension's window never reaches this background.
    EXPECT_EQ(harness->call("ext_event", OJson{{"name", "data.changed"}, {"payload", 5}, {"extId", "acme.e-listens"}}.dump(),
                            "pip-acme_e-deaf").json, "\"forbidden\"");
    event({{"name", "data.changed"}, {"payload", 6}, {"extId", "acme.e-dep~acme.e-listens"}});
    // A payload past 1 MiB of JSON text is refused, not dropped behind a success; one at the bound
    // arrives.
    const std::size_t mib = 1024 * 1024;
    for (const auto& [chars, answer] : std::vector<std::pair<std::size_t, std::string>>{
             {mib - 2, "null"}, {mib - 1, R"("too_large: olay verisi 1 MB'tan büyük")"}, {2 * mib, R"("too_large: olay verisi 1 MB'tan büyük")"}}) {
        for (const auto& body : {OJson{{"name", "data.changed"}, {"payload", std::string(chars, 'x')}, {"extId", "acme.e-listens"}},
                                 OJson{{"name", "app.focused"}, {"payload", std::string(chars, 'x')}}})
            EXPECT_EQ(harness->call("ext_event", body.dump()).json, answer) << chars;
    }
    event({{"name", "data.changed"}, {"payload", 7}, {"extId", "acme.e-listens"}});
    EXPECT_FALSE(harness->call("ext_event", R"({"payload":1})").resolved);
    ASSERT_TRUE(wait_log("[ext acme.e-listens] data 7"));
    ASSERT_TRUE(wait_log("[ext acme.e-dep~acme.e-listens] data 6"));
    const std::string log = test::logged_text();
    EXPECT_EQ(test::count_in(log, "[ext acme.e-listens] focused {\"n\":1}\n"), 1u);
    // With the payloads at the bound (their lines cut to 2,000 characters).
    EXPECT_EQ(test::count_in(log, "focused"), 2u);
    EXPECT_EQ(test::count_in(log, "[ext acme.e-listens] focused \"xxx"), 1u);
    EXPECT_EQ(test::count_in(log, "[ext acme.e-listens] data \"xxx"), 1u);
    EXPECT_EQ(test::count_in(log, "] notes\n"), 0u);
    EXPECT_EQ(test::count_in(log, "] data "), 3u);
    // A burst past the inbox's bound drops events with a warning per burst, not per event, and the host
    // goes on.
    for (int i = 0; i < 2000; ++i) app::ext::ext_bg_emit(app(), "acme.e-deaf", "burst", i);
    app::ext::ext_bg_emit(app(), "acme.e-deaf", "app.focused", nullptr);
    EXPECT_LE(test::count_in(test::logged_text(), "[ext acme.e-deaf] arka plan kuyruğu dolu"), 8u);
    EXPECT_TRUE(status()["acme.e-deaf"]["running"].get<bool>());
}

TEST_F(BgTest, DependencyCallsStartTheTargetAndKeepTheirBounds) {
    const std::string target = R"js(
velorn.expose("double", (x) => x * 2);
velorn.expose("later", async (x) => { await __vl_sleep(50); return { got: x }; });
velorn.expose("fails", () => { const e = new Error("nope"); e.code = "my_code"; throw e; });
velorn.expose("big", () => 10n);
velorn.expose("spin", () => { for (;;) {} });
velorn.expose("never", () => new Promise(() => {}));
velorn.expose("nothing", () => undefined);
)js";
    put({.id = "acme.d-lib~acme.d-app", .script = target, .copy_of = std::string("acme.d-app")});
    put({.id = "acme.d-app", .script = "console.log('app');"});
    put({.id = "acme.d-broken~acme.d-app", .script = "", .entry = "x/../y.js", .copy_of = std::string("acme.d-app")});
    put({.id = "acme.d-nobg~acme.d-app", .script = target, .copy_of = std::string("acme.d-app")});
    {
        std::lock_guard lock(state->mutex);
        state->registry["acme.d-nobg~acme.d-app"].grants = OJson::object();
    }
    const std::string lib = "acme.d-lib~acme.d-app";
    EXPECT_FALSE(status().contains(lib));
    struct Case {
        std::string name;
        OJson arg;
        std::string outcome;  // the result's JSON, or the error's
    };
    const std::vector<Case> cases = {
        {"double", 21, "42"},
        {"later", {{"a", 1}}, R"({"got":{"a":1}})"},
        {"nothing", nullptr, "null"},
        {"fails", nullptr, R"({"code":"my_code","message":"nope"})"},
        {"missing", nullptr, R"({"code":"not_exposed","message":"expose edilmemiş işlev: missing"})"},
        {std::string(64, 'n'), nullptr, R"({"code":"not_exposed","message":"expose edilmemiş işlev: )" + std::string(64, 'n') + "\"}"},
        {std::string(65, 'n'), nullptr, R"({"code":"bad_request","message":"geçersiz işlev adı"})"},
        {"", nullptr, R"({"code":"bad_request","message":"geçersiz işlev adı"})"},
    };
    for (const auto& c : cases) {
        auto joined = call_deps(app(), lib, c.name, c.arg);
        ASSERT_TRUE(joined);
        EXPECT_EQ(*joined ? joined->value().dump() : joined->error().to_json().dump(), c.outcome) << c.name;
    }
    EXPECT_TRUE(status()[lib]["running"].get<bool>());
    auto big = call_deps(app(), lib, "big", nullptr);
    ASSERT_TRUE(big && !*big);
    EXPECT_EQ(big->error().code, "dependency_error");
    auto spin = call_deps(app(), lib, "spin", nullptr);
    ASSERT_TRUE(spin && !*spin);
    EXPECT_EQ(spin->error().to_json().dump(), R"({"code":"dependency_error","message":"InternalError: interrupted"})");
    // A target that failed at start-up answers with its failure; one without the permission has no host.
    auto broken = call_deps(app(), "acme.d-broken~acme.d-app", "x", nullptr);
    ASSERT_TRUE(broken && !*broken);
    EXPECT_EQ(broken->error().code, "dependency_unavailable");
    auto again = call_deps(app(), "acme.d-broken~acme.d-app", "x", nullptr);
    ASSERT_TRUE(again && !*again);
    EXPECT_EQ(again->error().to_json().dump(), R"({"code":"dependency_unavailable","message":"geçersiz background yolu"})");
    auto nobg = call_deps(app(), "acme.d-nobg~acme.d-app", "double", 1);
    ASSERT_TRUE(nobg && !*nobg);
    EXPECT_EQ(nobg->error().message, "Kopyanın arka planı başlatılamadı (background izni ya da arka plan dosyası yok)");
    // A call that never settles holds its own caller only: the calls behind it are answered meanwhile.
    auto never = app::ext::ext_deps_call(app(), lib, "never", nullptr);
    auto queued = app::ext::ext_deps_call(app(), lib, "double", 2);
    ASSERT_TRUE(wait_for([&] { return queued.is_ready(); })) << "a call waited behind one that never settles";
    auto behind = queued.join();
    ASSERT_TRUE(behind && *behind);
    EXPECT_EQ(behind->value().dump(), "4");
    EXPECT_FALSE(never.is_ready());
    // At most 64 invocations are pending at once; calls behind them wait in the inbox with their
    // argument texts, and past 64 MiB of those a new one is refused.
    std::vector<core::ctx::Pending<app::ext::BridgeOutcome>> nevers;
    for (std::size_t i = 1; i < app::ext::k_bg_invokes_pending_max; ++i)
        nevers.push_back(app::ext::ext_deps_call(app(), lib, "never", nullptr));
    const OJson pad = std::string(20 * 1024 * 1024, 'x');
    std::vector<core::ctx::Pending<app::ext::BridgeOutcome>> held;
    for (int i = 0; i < 3; ++i) held.push_back(app::ext::ext_deps_call(app(), lib, "double", pad));
    auto over = app::ext::ext_deps_call(app(), lib, "double", pad).join();
    ASSERT_TRUE(over && !*over);
    EXPECT_EQ(over->error().to_json().dump(),
              R"({"code":"busy","message":"Bağımlılığın bekleyen çağrıları çok büyük; öncekiler bitince yeniden dene"})");
    {
        std::lock_guard lock(state->mutex);
        state->registry.erase("acme.d-app");
    }
    // The stop answers every pending and every queued call at once.
    app::ext::ext_bg_reconcile(app());
    nevers.push_back(never);
    for (auto* list : {&nevers, &held}) {
        for (auto& h : *list) {
            auto r = h.join();
            ASSERT_TRUE(r && !*r);
            EXPECT_EQ(r->error().to_json().dump(),
                      R"({"code":"dependency_unavailable","message":"Kopyanın arka planı durdu"})");
        }
    }
    // The copy's only caller went: it leaves `opened` and its host stops.
    EXPECT_FALSE(status().contains(lib));
    std::lock_guard lock(state->mutex);
    EXPECT_FALSE(state->opened.contains(lib));
}

TEST_F(BgTest, CallsPastThePendingLimitAreRefusedAtOnce) {
    service().set_faults(nlohmann::json{{"path", "/api/ext/v1/x/slow"}, {"delayMs", 3000}});
    const std::string script = R"js(
const one = () => __vl_call("server", JSON.stringify({ method: "GET", path: "slow" })).then((t) => JSON.parse(t));
const first = [];
for (let i = 0; i < 64; i++) first.push(one());
// Past the limit nothing of a call is read, not even argument text past its own bound.
const huge = "x".repeat(32 * 1024 * 1024 + 1);
const refused = await Promise.all([one(), __vl_call("server", huge).then((t) => JSON.parse(t))]);
console.log("refused", refused.map((r) => r.error.code).join(","), refused[0].error.message);
const done = await Promise.all(first);
console.log("answered", done.filter((r) => r.ok !== undefined && (r.error || {}).code !== "too_many_calls").length);
const after = await one();
console.log("after", (after.error || {}).code !== "too_many_calls");
)js";
    const auto began = std::chrono::steady_clock::now();
    install({{.id = "acme.c-limit", .script = script}});
    ASSERT_TRUE(wait_log("[ext acme.c-limit] refused too_many_calls,too_many_calls Aynı anda en çok 64 çağrı bekleyebilir"));
    // Waiting for the slow answers is no script time: the watchdog leaves the host alone.
    ASSERT_TRUE(wait_log("[ext acme.c-limit] answered 64", 60s));
    ASSERT_TRUE(wait_log("[ext acme.c-limit] after true", 30s));
    EXPECT_GE(std::chrono::steady_clock::now() - began, 3s);
    EXPECT_TRUE(status()["acme.c-limit"]["running"].get<bool>());
    service().clear_faults();
}

TEST_F(BgTest, SleepsPastThePendingLimitThrow) {
    const std::string script = R"js(
import "velorn:sdk";
const short = __vl_sleep(10);
for (let i = 1; i < 4096; i++) setTimeout(() => {}, 2147483647);
try { __vl_sleep(0); console.log("taken"); } catch (e) { console.log("refused", e.code, e.message); }
try { setTimeout(() => {}, 0); console.log("taken"); } catch (e) { console.log("refused", e.code); }
await short;
await __vl_sleep(0);
console.log("room again");
)js";
    install({{.id = "acme.s-limit", .script = script}});
    ASSERT_TRUE(wait_log("[ext acme.s-limit] room again")) << test::logged_text();
    const std::string log = test::logged_text();
    EXPECT_EQ(test::count_in(log, "[ext acme.s-limit] refused too_many_timers Aynı anda en çok 4096 zamanlayıcı bekleyebilir\n"), 1u);
    EXPECT_EQ(test::count_in(log, "[ext acme.s-limit] refused too_many_timers\n"), 1u);
    EXPECT_EQ(test::count_in(log, "[ext acme.s-limit] taken"), 0u);
    EXPECT_TRUE(status()["acme.s-limit"]["running"].get<bool>());
}

// A cleared timer gives its place back once its sleep has settled, after the running step: steps that
// each clear fewer timers than the limit go on without end, one step that clears more is refused.
TEST_F(BgTest, ClearedTimersFreeTheirPlace) {
    const std::string script = R"js(
import "velorn:sdk";
const step = () => new Promise((resolve) => setTimeout(resolve, 0));
for (let round = 0; round < 3; round++) {
  for (let i = 0; i < 2000; i++) clearTimeout(setTimeout(() => console.log("cleared ran"), 2147483647));
  for (let i = 0; i < 2000; i++) clearInterval(setInterval(() => console.log("cleared ran"), 2147483647));
  await step();
}
console.log("rounds done");
let made = 0;
try {
  for (; made < 5000; made++) clearTimeout(setTimeout(() => console.log("cleared ran"), 2147483647));
  console.log("end taken");
} catch (e) { console.log("end refused", e.code, made); }
)js";
    install({{.id = "acme.s-clear", .script = script}});
    ASSERT_TRUE(wait_log("[ext acme.s-clear] end")) << test::logged_text();
    const std::string log = test::logged_text();
    EXPECT_EQ(test::count_in(log, "[ext acme.s-clear] rounds done"), 1u);
    EXPECT_EQ(test::count_in(log, "[ext acme.s-clear] end refused too_many_timers"), 1u) << log;
    EXPECT_EQ(test::count_in(log, "[ext acme.s-clear] cleared ran"), 0u);
}

// The argument texts pending calls hold are copies outside the engine's caps: together they stay
// within a budget, so one string passed to many slow calls cannot make the application hold gigabytes.
TEST_F(BgTest, ArgumentTextOfPendingCallsHasABudget) {
    service().set_faults(nlohmann::json{{"path", "/api/ext/v1/x/slow"}, {"delayMs", 3000}});
    const std::string script = R"js(
const text = JSON.stringify({ method: "GET", path: "slow", pad: "x".repeat(20 * 1024 * 1024) });
const one = () => __vl_call("server", text).then((t) => JSON.parse(t));
const held = [one(), one(), one()];
const over = await one();
console.log("over", over.error.code, over.error.message);
await Promise.all(held);
const after = await one();
console.log("after", (after.error || {}).code !== "too_large");
)js";
    install({{.id = "acme.c-budget", .script = script}});
    ASSERT_TRUE(wait_log("[ext acme.c-budget] over too_large bekleyen çağrıların argümanları birlikte en çok 64 MB"));
    ASSERT_TRUE(wait_log("[ext acme.c-budget] after true", 30s));
    EXPECT_TRUE(status()["acme.c-budget"]["running"].get<bool>());
    service().clear_faults();
}

TEST_F(BgTest, TheSchedulerFiresEachNewSlotOnce) {
    ::setenv("TZ", "Europe/Berlin", 1);
    ::tzset();
    OJson triggers = OJson::array({{{"schedule", "hourly"}}, {{"schedule", "daily 09:00"}}});
    install({{.id = "acme.s-sched", .script = k_listener, .triggers = triggers}});
    ASSERT_TRUE(wait_log("[ext acme.s-sched] arka plan başladı"));
    // 2026-03-29 08:59:50 in Berlin (summer time began at 02:00 that day).
    const std::int64_t at = 1774767590;
    auto& clock = harness->clock();
    clock.advance(std::chrono::seconds(at - std::chrono::duration_cast<std::chrono::seconds>(
                                                clock.wall().time_since_epoch()).count()));
    app::ext::ext_bg_scheduler_pass(app());
    {
        std::lock_guard lock(state->mutex);
        const auto& runs = state->local.last_run["acme.s-sched"];
        EXPECT_EQ(runs.at("hourly"), 1774764000);
        EXPECT_EQ(runs.at("daily 09:00"), 1774681200);  // yesterday 09:00 (winter time)
    }
    clock.advance(30s);  // 09:00:20
    app::ext::ext_bg_scheduler_pass(app());
    ASSERT_TRUE(wait_log("[ext acme.s-sched] schedule {\"schedule\":\"daily 09:00\",\"at\":1774767600}"));
    ASSERT_TRUE(wait_log("[ext acme.s-sched] schedule {\"schedule\":\"hourly\",\"at\":1774767600}"));
    app::ext::ext_bg_scheduler_pass(app());
    // A slot stored ahead of the clock sets a new baseline instead of silencing the schedule for good.
    {
        std::lock_guard lock(state->mutex);
        state->local.last_run["acme.s-sched"]["hourly"] = 4102444800;
    }
    app::ext::ext_bg_scheduler_pass(app());
    {
        std::lock_guard lock(state->mutex);
        EXPECT_EQ(state->local.last_run["acme.s-sched"]["hourly"], 1774767600);
    }
    const std::string log = test::logged_text();
    EXPECT_EQ(test::count_in(log, "[ext acme.s-sched] schedule {\"schedule\":\"daily 09:00\",\"at\":1774767600}\n"), 1u);
    EXPECT_EQ(test::count_in(log, "[ext acme.s-sched] schedule {\"schedule\":\"hourly\",\"at\":1774767600}\n"), 1u);
    ::unsetenv("TZ");
    ::tzset();
}

TEST(BgSlots, LocalTimesAcrossClockChangesInTwoZones) {
    using core::ext::Daily;
    using core::ext::Weekly;
    struct Case {
        const char* zone;
        std::int64_t now;
        core::ext::TriggerSchedule schedule;
        std::optional<std::int64_t> slot;
    };
    const std::vector<Case> cases = {
        // Berlin, 2026-03-29: 02:30 does not exist.
        {"Europe/Berlin", 1774767590, Daily{{2, 30}}, std::nullopt},
        // Berlin, 2026-10-25: 02:30 occurs twice; the earlier (summer time) counts.
        {"Europe/Berlin", 1792900800, Daily{{2, 30}}, 1792888200},
        // New York, 2026-03-08: 02:30 does not exist; 2026-11-01 01:30 occurs twice.
        {"America/New_York", 1772982000, Daily{{2, 30}}, std::nullopt},
        {"America/New_York", 1793530800, Daily{{1, 30}}, 1793511000},
        // Monday 2026-03-30 08:00 Berlin: last Monday's 09:00.
        {"Europe/Berlin", 1774850400, Weekly{0, {9, 0}}, 1774850400 + 3600 - 604800},
        {"UTC", 1700000000, core::ext::EveryMinutes{15}, 1699999200},
    };
    for (const auto& c : cases) {
        ::setenv("TZ", c.zone, 1);
        ::tzset();
        EXPECT_EQ(app::ext::ext_bg_slot(c.schedule, c.now), c.slot) << c.zone << " " << c.now;
    }
    ::unsetenv("TZ");
    ::tzset();
}

TEST_F(BgTest, UnloadingADeveloperCopyStopsItsBackground) {
    put({.id = "acme.u-dev", .script = "console.log('up');"});
    {
        std::lock_guard lock(state->mutex);
        state->registry["acme.u-dev"].dev = true;
        state->local.open_hosts["acme.u-dev"] = {"docs.example.org"};
    }
    install({{.id = "acme.u-store", .script = "console.log('up');"}});
    ASSERT_TRUE(wait_log("[ext acme.u-dev] up"));
    ASSERT_TRUE(wait_log("[ext acme.u-store] up"));
    const auto changed = [this] { return harness->shell().emitted_named("ext:changed"); };
    const auto before = changed().size();
    // Not a developer copy, no record, or not the main window: nothing changes and nothing is sent.
    for (const auto& [id, label] : std::vector<std::pair<std::string, std::string>>{
             {"acme.u-store", "main"}, {"acme.u-none", "main"}, {"acme.u-dev", "pip-acme.u-dev"}}) {
        const auto a = harness->call("ext_dev_unload", OJson{{"id", id}}.dump(), label);
        EXPECT_EQ(a.json, label == "main" ? "null" : R"("forbidden")") << id;
        EXPECT_EQ(changed().size(), before) << id;
    }
    EXPECT_TRUE(status().contains("acme.u-dev") && status().contains("acme.u-store"));

    const auto a = harness->call("ext_dev_unload", R"({"id":"acme.u-dev"})");
    EXPECT_TRUE(a.resolved && a.json == "null") << a.json;
    EXPECT_TRUE(wait_log("[ext acme.u-dev] arka plan durduruldu"));
    const OJson s = status();
    EXPECT_FALSE(s.contains("acme.u-dev")) << s.dump();
    EXPECT_TRUE(s.contains("acme.u-store")) << s.dump();
    const auto events = changed();
    ASSERT_EQ(events.size(), before + 1);
    EXPECT_EQ(events.back().payload, "null");
    {
        std::lock_guard lock(state->mutex);
        EXPECT_FALSE(state->registry.contains("acme.u-dev"));
        EXPECT_TRUE(state->registry.contains("acme.u-store"));
        EXPECT_EQ(state->local.open_hosts["acme.u-dev"], std::vector<std::string>{"docs.example.org"});
    }
    EXPECT_TRUE(std::filesystem::exists(packages / "acme.u-dev" / "1.0.0" / "bg.js"));
    // A second unload finds no record.
    EXPECT_EQ(harness->call("ext_dev_unload", R"({"id":"acme.u-dev"})").json, "null");
    EXPECT_EQ(changed().size(), before + 1);
}

}  // namespace
}  // namespace velorn::test_ext_bg
