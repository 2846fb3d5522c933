#include <gtest/gtest.h>

// g++ 12 at -O2 pairs the coroutine frame's recycling allocator with the wrong delete (false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fstream>
#include <chrono>
#include <future>
#include <mutex>
#include <memory>
#include <nlohmann/json.hpp>

#include "app/src/link/app_env.hpp"
#include "core/src/ctx/spawn.hpp"
#include "core/src/grants/api_context.hpp"
#include "core/src/grants/store.hpp"
#include "core/src/grants/key_forms.hpp"
#include "core/src/grants/server_push.hpp"
#include "core/src/grants/server_sync.hpp"
#include "core/src/grants/device_directory.hpp"
#include "core/src/grants/hooks.hpp"
#include "core/src/net/service_http.hpp"
#include "tests/support/app_harness.hpp"
#include "tests/support/service_fixture.hpp"
#include "tests/support/test_clock.hpp"

namespace {

using namespace velorn;
using nlohmann::json;
using test::AppHarness;

class GrantsService : public test::ServiceTest {
  protected:
    void SetUp() override {
        ServiceTest::SetUp();
        if (IsSkipped()) return;
        core::net::set_service_http_options(
            {.extra_ca_file = service().ca_file(), .resolve = {service().curl_resolve_entry()}});
        h = std::make_unique<AppHarness>();
        service().add_users({{"token", "tok"}, {"device", "1"}, {"key", "dkey"}, {"userId", 5}});
        peer_key.fill(3);
        service().call(
            "POST", "/__test/grants/devices",
            json::array({{{"deviceId", 1}, {"publicKey", core::grants::key_text(own_key())}, {"name", "Me"}},
                         {{"deviceId", 42},
                          {"publicKey", core::grants::key_text(peer_key)},
                          {"name", "Laptop"},
                          {"fp16", core::grants::key_fp16(peer_key)}}})
                .dump());
        auto env = std::dynamic_pointer_cast<app::link::AppEnvironment>(core::ctx::core_host());
        ASSERT_TRUE(env);
        const std::string base = service().base_url();
        env->update_providers([base](app::link::AppEnvironment::Providers& p) {
            p.service_access = [base] {
                return std::optional<core::ctx::ServiceAccess>({base, "tok", "1", "dkey"});
            };
        });
    }
    static core::ctx::Key32 own_key() {
        core::ctx::Key32 k;
        k.fill(1);
        return k;
    }

    std::unique_ptr<AppHarness> h;  // after the service options: setup builds the service client
    core::ctx::Key32 peer_key{};
};

core::ctx::Joined<Result<>> cycle() {
    return core::ctx::core_spawn(core::grants::grants_sync_cycle()).join();
}

TEST_F(GrantsService, GrantAskedPushedAndPublished) {
    h->shell().answer_dialogs_with("ok");
    auto answer =
        h->call("grant_set", R"({"deviceId":42,"feature":"screen","on":true})");  // drains the dialog
    ASSERT_TRUE(answer.resolved) << answer.json;
    auto view = json::parse(answer.json);
    EXPECT_EQ(view["mine"][0]["granteeName"], "Laptop");
    EXPECT_EQ(view["mine"][0]["granteeFp16"], core::grants::key_fp16(peer_key));

    // The background push reaches the service; a sync cycle then finds it held and marks it published.
    const json items = json::parse(service().call("GET", "/__test/grants/items?count=1&waitMs=60000")->body);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0]["features"], json::parse(R"(["screen"])"));
    auto done = cycle();
    ASSERT_TRUE(done && *done) << (done && !*done ? done->error().text() : "");
    auto state = json::parse(h->call("grants_state").json);
    EXPECT_TRUE(state["mine"][0]["published"].get<bool>());
    EXPECT_EQ(state["server"], "ok");
}

TEST_F(GrantsService, MalformedAnswerRevokesNothing) {
    auto store = core::grants::grants_store();
    ASSERT_TRUE(store);
    store->with_grants([&](core::grants::GrantsFile& g) {
        core::grants::Grant grant;
        grant.grantee = 42;
        grant.grantee_pk = core::grants::key_text(peer_key);
        grant.grantee_fp16 = core::grants::key_fp16(peer_key);
        grant.features.add(core::grants::GrantFeature::Screen);
        grant.version = 5;
        grant.published = true;
        g.mine.push_back(grant);
    });
    service().set_faults(
        {{"path", "/api/link/grants"}, {"method", "GET"}, {"status", 200}, {"body", json::object()}});
    const auto status = [] {
        return core::grants::device_directory().with(
            [](const core::grants::DirectoryData& d) { return d.server_status; });
    };
    core::grants::device_directory().with([](core::grants::DirectoryData& d) { d.server_status = "unknown"; });
    auto done = cycle();
    ASSERT_TRUE(done);
    ASSERT_FALSE(*done);
    EXPECT_EQ(done->error().code, "bad_answer");
    EXPECT_TRUE(store->grants_copy().mine[0].features.has(core::grants::GrantFeature::Screen));
    EXPECT_EQ(status(), "unknown");  // an unreadable answer is no sign that the service is fine

    // A well-formed answer that no longer lists the confirmed grant withdraws it.
    service().clear_faults();
    done = cycle();
    ASSERT_TRUE(done && *done);
    EXPECT_TRUE(store->grants_copy().mine[0].features.empty());
    EXPECT_EQ(status(), "ok");
}

TEST_F(GrantsService, RetryAfterOfA429HoldsLaterRequestsBack) {
    test::TestClock clock;
    auto limiter = std::make_shared<core::link::api::RateLimiter>();
    auto client = core::net::service_http_client();
    ASSERT_TRUE(client);
    auto ctx = core::grants::api_context_new(service().base_url(), "tok", 1, "dkey", *client);
    ASSERT_TRUE(ctx);
    ctx->clock = &clock;
    ctx->limiter = limiter;
    const auto fetch = [&] {
        return core::ctx::core_spawn(core::grants::api_request(*ctx, "GET", "/api/link/grants", std::nullopt))
            .join();
    };
    // The application's own background requests (the device list) may arrive meanwhile: count these.
    const auto grants_requests = [&] {
        json out = json::array();
        for (const auto& r : service().requests())
            if (r.at("path") == "/api/link/grants") out.push_back(r);
        return out;
    };
    service().set_faults({{"path", "/api/link/grants"}, {"status", 429}, {"retryAfter", 30}, {"times", 1}});
    auto first = fetch();
    ASSERT_TRUE(first && !*first);
    EXPECT_EQ(first->error().code, "rate_limited");

    // Within the 30 seconds nothing reaches the service; after them the request goes out again.
    service().clear_requests();
    clock.advance(std::chrono::seconds(29));
    auto held = fetch();
    ASSERT_TRUE(held && !*held);
    EXPECT_EQ(held->error().code, "rate_limited");
    EXPECT_TRUE(grants_requests().empty()) << service().requests().dump();
    clock.advance(std::chrono::seconds(2));
    auto later = fetch();
    ASSERT_TRUE(later);
    EXPECT_TRUE(*later) << later->error().code;
    EXPECT_EQ(grants_requests().size(), 1u) << service().requests().dump();
}

TEST_F(GrantsService, PushResolvesConflictsAndDropsVanishedDevices) {
    namespace cg = core::grants;
    auto store = cg::grants_store();
    ASSERT_TRUE(store);
    auto grant = [&](std::int64_t id, cg::GrantFeature f, std::uint64_t version) {
        cg::Grant g;
        g.grantee = id;
        g.grantee_pk = cg::key_text(peer_key);
        g.grantee_fp16 = cg::key_fp16(peer_key);
        g.features.add(f);
        g.version = version;
        return g;
    };
    store->with_grants([&](cg::GrantsFile& g) {
        g.mine = {grant(42, cg::GrantFeature::Screen, 5), grant(9, cg::GrantFeature::Input, 3)};
    });
    // The service holds a newer version of the grant to 42 than this device and the clock; 9 is gone.
    const std::uint64_t held = 10'000'000'000'000;
    service().call("POST", "/__test/grants/items",
                   json::array({{{"granterDeviceId", 1}, {"granteeDeviceId", 42}, {"granteeName", "Laptop"},
                                 {"features", json::array()}, {"granteeKeyFingerprint", ""}, {"version", held}}})
                       .dump());
    auto push = [&] {
        auto ctx = cg::grants_api_context();
        ASSERT_TRUE(ctx);
        std::vector<cg::ServerGrantRow> rows;
        for (const auto& g : store->grants_copy().mine) rows.push_back(cg::push_row(g));
        ASSERT_TRUE(core::ctx::core_spawn(cg::grants_server_push(*ctx, rows)).join());
    };
    push();
    auto mine = store->grants_copy().mine;
    ASSERT_EQ(mine.size(), 1u);  // no_device removed the grant to 9
    EXPECT_EQ(mine[0].version, held + 1);
    EXPECT_TRUE(mine[0].published);
    auto items = json::parse(service().call("GET", "/__test/grants/items")->body);
    EXPECT_EQ(items[0]["version"], held + 1);
    EXPECT_EQ(items[0]["features"], json::parse(R"(["screen"])"));
    EXPECT_EQ(h->shell().emitted_named("grants:changed").back().payload, R"({"deviceId":9})");

    // An unavailable service stops the push at the first row and marks the server missing.
    store->with_grants([&](cg::GrantsFile& g) {
        g.mine = {grant(42, cg::GrantFeature::Input, held + 5), grant(43, cg::GrantFeature::Input, 1)};
    });
    service().set_faults({{"path", "/api/link/grants/42"}, {"method", "PUT"}, {"status", 404}, {"body", ""}});
    push();
    EXPECT_EQ(cg::device_directory().copy().server_status, "missing");
    EXPECT_EQ(json::parse(service().call("GET", "/__test/grants/items")->body).size(), 1u);
    EXPECT_FALSE(store->grants_copy().mine[0].published);
}

// A withdrawal the service's answer brings takes effect at once: the grants-change listeners (which
// close the channels of withdrawn grants) run before the cycle's pushes, however long those take.
TEST_F(GrantsService, AWithdrawalFromTheServiceActsBeforeThePush) {
    namespace cg = core::grants;
    auto store = cg::grants_store();
    ASSERT_TRUE(store);
    store->with_grants([&](cg::GrantsFile& g) {
        cg::Grant held;  // confirmed before, no longer listed: withdrawn
        held.grantee = 42;
        held.grantee_pk = cg::key_text(peer_key);
        held.grantee_fp16 = cg::key_fp16(peer_key);
        held.features.add(cg::GrantFeature::Screen);
        held.version = 5;
        held.published = true;
        cg::Grant fresh = held;  // not yet on the service: pushed
        fresh.grantee = 43;
        fresh.published = false;
        g.mine = {held, fresh};
    });
    service().set_faults({{"path", "/api/link/grants/43"}, {"method", "PUT"}, {"delayMs", 600000}});
    // What the listeners meet first: whether the push of 43 had reached the service by then.
    auto heard = std::make_shared<std::promise<bool>>();
    auto once = std::make_shared<std::once_flag>();
    auto listener = cg::add_grants_change_listener(std::make_shared<const cg::GrantsChangeListener>(
        [this, heard, once](std::int64_t) {
            std::call_once(*once, [&] {
                bool pushed = false;
                for (const auto& r : service().requests())
                    pushed = pushed || (r.value("method", "") == "PUT" && r.value("path", "") == "/api/link/grants/43");
                heard->set_value(pushed);
            });
        }));
    auto running = core::ctx::core_spawn(cg::grants_sync_cycle());
    auto first = heard->get_future();
    if (first.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        service().clear_faults();
        service().release_delays();
        FAIL() << "no grants change was heard";
    }
    EXPECT_FALSE(first.get());
    EXPECT_TRUE(store->grants_copy().mine[0].features.empty());
    // The faults go before the delays end: a push that reaches the service after the release would
    // be held again, until the client's own 20 s limit.
    service().clear_faults();
    service().release_delays();
    auto done = std::move(running).join();
    ASSERT_TRUE(done && *done);
}

}  // namespace
