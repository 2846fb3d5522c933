// The layout store against the stand-in: the load's plans acted on (adopt, seed, quiet upload, keep),
// the upload of a new layout with its one retry, and the unpublished edit that a newer layout of the
// service neither replaces nor is written over.

#include <gtest/gtest.h>

// g++ 12 at -O2 pairs the coroutine frame's recycling allocator with the wrong delete (false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <nlohmann/json.hpp>

#include <fstream>
#include <limits>

#include "core/src/kvm/layout/layout_store.hpp"
#include "core/src/link/api/rate_limit.hpp"
#include "tests/support/core_task.hpp"
#include "tests/support/service_fixture.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/test_clock.hpp"

namespace layout_store_test {
namespace {

using namespace velorn;
using namespace velorn::core::kvm::layout;
using nlohmann::json;
using ojson = nlohmann::ordered_json;

constexpr std::int64_t k_self = 11;
constexpr const char* k_self_path = "/api/kvm/devices/self/layout";

ojson with_devices(const char* id = "11") { return ojson{{"devices", {{id, {{"x", 0}, {"y", 0}}}}}}; }

class LayoutStore : public test::ServiceTest {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        service().add_users({{"token", "tok-l"}, {"device", std::to_string(k_self)}, {"key", "key-l"}, {"userId", 3}});
        auto http = service().client();
        ASSERT_TRUE(http);
        auto made = core::grants::api_context_new(service().base_url(), "tok-l", k_self, "key-l", *http);
        ASSERT_TRUE(made);
        made->clock = &clock;
        made->limiter = std::make_shared<core::link::api::RateLimiter>();
        client = *made;
        server_layout_absent() = false;
    }

    // The service's layout of a device, as it stands there.
    void service_layout(std::int64_t device, std::int64_t version, const ojson& layout) const {
        const ojson body{{"deviceId", device}, {"version", version}, {"layout", layout}};
        auto reply = service().call("POST", "/__test/kvm/layouts", body.dump());
        ASSERT_TRUE(reply && reply->status == 200);
    }
    json service_self() const {
        auto got = test::core_task::run(core::kvm::session::kvm_api_request(client, "GET", k_self_path, std::nullopt));
        EXPECT_TRUE(got);
        return got ? *got : json();
    }
    std::vector<std::pair<std::string, std::string>> layout_calls() const {
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& e : service().requests()) {
            const std::string path = e["path"];
            if (path.starts_with("/api/kvm/") && path.find("layout") != std::string::npos)
                out.emplace_back(e["method"].get<std::string>(), path);
        }
        return out;
    }

    LoadOutcome load() {
        auto got = test::core_task::run(kvm_layout_load(home.path(), client));
        EXPECT_TRUE(got) << (got ? "" : got.error().code);
        return got ? *got : LoadOutcome{};
    }
    Result<LayoutRecord> upload(const ojson& layout) {
        UploadBase base{kvm_layout_store_read(home.path(), k_self), std::nullopt};
        return test::core_task::run(kvm_layout_upload(layout, base, client, home.path()));
    }
    std::optional<LayoutRecord> record() const { return kvm_layout_store_read(home.path(), k_self); }
    void keep(const LayoutRecord& r) const { ASSERT_TRUE(kvm_layout_store_write(home.path(), r)); }

    test::TempDir home;
    test::TestClock clock;
    core::kvm::session::KvmApiClient client;
};

TEST_F(LayoutStore, NoRecordAdoptsTheServiceLayoutWithDevices) {
    service_layout(k_self, 4, with_devices());
    const auto out = load();
    EXPECT_EQ(out.reply.dump(), ojson({{"version", 4}, {"layout", with_devices()}}).dump());
    auto r = record();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->version, 4);
    EXPECT_TRUE(r->published);
    EXPECT_FALSE(r->seeded);
    EXPECT_EQ(r->device_id, k_self);
    // Loaded again: the same layout is kept, nothing written.
    const auto stamp = r->updated_at;
    clock.advance(std::chrono::seconds(5));
    (void)load();
    EXPECT_EQ(record()->updated_at, stamp);
}

TEST_F(LayoutStore, NoRecordIsSeededFromTheAccountThenPublished) {
    // The device's own record is there but empty; another device's newer layout is the account's.
    service_layout(k_self, 2, ojson{{"devices", ojson::object()}});
    service_layout(77, 7, with_devices("77"));
    const auto out = load();
    auto r = record();
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->seeded);
    EXPECT_TRUE(r->published);
    EXPECT_EQ(r->version, 3);  // PUT on 2, stored by the service as 3
    EXPECT_TRUE(kvm_layout_equal(r->layout, with_devices("77")));
    EXPECT_EQ(out.reply["version"], 3);
    EXPECT_EQ(service_self()["version"], 3);
}

TEST_F(LayoutStore, AbsentServiceSeedsWithoutUploadAndDoesNotRewriteAnUnchangedSeed) {
    service_layout(77, 7, with_devices("77"));
    service().set_faults({{"method", "GET"}, {"path", k_self_path}, {"status", 404}});
    const auto out = load();
    EXPECT_TRUE(server_layout_absent());
    auto r = record();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->version, 7);
    EXPECT_FALSE(r->published);
    EXPECT_TRUE(r->seeded);
    EXPECT_EQ(out.reply["version"], 7);
    for (const auto& [method, path] : layout_calls()) EXPECT_NE(method, "PUT");
    const auto stamp = r->updated_at;
    clock.advance(std::chrono::seconds(5));
    (void)load();
    EXPECT_EQ(record()->updated_at, stamp);
}

TEST_F(LayoutStore, NothingToSeedFromFailsTheLoadWithTheRequestsCode) {
    service().set_faults(json::array({{{"method", "GET"}, {"path", k_self_path}, {"status", 500}},
                                      {{"method", "GET"}, {"path", "/api/kvm/layout"}, {"status", 500}}}));
    auto got = test::core_task::run(kvm_layout_load(home.path(), client));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, "server_error");
    EXPECT_FALSE(record());
}

// A layout past the store's size bound is never taken from the service, neither this device's own
// nor the account's to seed from: nothing of it is stored here, and nothing is written over it there.
TEST_F(LayoutStore, AServiceLayoutPastTheSizeBoundIsNotTaken) {
    ojson big = with_devices();
    big["note"] = std::string(k_layout_max_bytes, 'x');
    service_layout(k_self, 4, big);
    auto got = test::core_task::run(kvm_layout_load(home.path(), client));
    ASSERT_FALSE(got) << got->reply.dump().size();
    EXPECT_EQ(got.error().code, "layout_too_large");
    EXPECT_FALSE(record());

    // With a record of its own the device keeps it.
    keep(LayoutRecord{k_self, 3, with_devices("12"), true, false, 1, std::nullopt});
    const auto out = load();
    EXPECT_EQ(out.reply.dump(), ojson({{"version", 3}, {"layout", with_devices("12")}}).dump());
    EXPECT_TRUE(kvm_layout_equal(record()->layout, with_devices("12")));
    for (const auto& [method, path] : layout_calls()) EXPECT_NE(method, "PUT");
    EXPECT_EQ(service_self()["version"], 4);
}

// An answer longer than any layout's is cut off as it arrives, unparsed, and counts as one past the
// bound: of this device's layout and of the account's alike.
TEST_F(LayoutStore, AServiceAnswerPastTheBoundIsNotRead) {
    service().set_faults(json::array({{{"method", "GET"}, {"path", k_self_path}, {"flood", 1 << 20}},
                                      {{"method", "GET"}, {"path", "/api/kvm/layout"}, {"flood", 1 << 20}}}));
    auto got = test::core_task::run(kvm_layout_load(home.path(), client));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, "layout_too_large");
    EXPECT_FALSE(record());
}

TEST_F(LayoutStore, UploadsPublishOrStayLocalUntilALoadUploadsThem) {
    auto first = upload(with_devices());
    ASSERT_TRUE(first) << first.error().code;
    EXPECT_EQ(first->version, 1);
    EXPECT_TRUE(first->published);
    EXPECT_EQ(layout_calls().front(), (std::pair<std::string, std::string>{"PUT", k_self_path}));

    // The service is away: stored here on top of version 1 and reported done, not published.
    service().set_faults({{"method", "PUT"}, {"path", k_self_path}, {"status", 500}});
    auto offline = upload(with_devices("12"));
    ASSERT_TRUE(offline);
    EXPECT_EQ(offline->version, 2);
    EXPECT_FALSE(offline->published);
    EXPECT_EQ(record()->base_version, 1);
    EXPECT_EQ(service_self()["version"], 1);

    // Back again, still at the version the edit was built on: the load uploads it.
    service().clear_faults();
    const auto out = load();
    EXPECT_FALSE(out.conflict);
    auto r = record();
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->published);
    EXPECT_EQ(r->version, 2);
    EXPECT_TRUE(kvm_layout_equal(service_self()["layout"], with_devices("12")));
}

TEST_F(LayoutStore, AnUnpublishedEditIsNeitherReplacedNorWrittenOver) {
    keep(LayoutRecord{k_self, 5, with_devices("12"), false, false, 1, 4});
    service_layout(k_self, 6, with_devices("13"));  // the service took another layout meanwhile

    const auto out = load();
    EXPECT_TRUE(out.conflict);
    EXPECT_EQ(out.server_version, 6);
    EXPECT_TRUE(kvm_layout_equal(out.reply["layout"], with_devices("12")));
    EXPECT_TRUE(kvm_layout_equal(record()->layout, with_devices("12")));

    // A new edit on top of it: the first PUT and the retry's GET find the newer layout, no second PUT.
    service().clear_requests();
    auto edited = upload(with_devices("14"));
    ASSERT_FALSE(edited);
    EXPECT_EQ(edited.error().code, "version_conflict");
    const auto calls = layout_calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].first, "GET");
    EXPECT_TRUE(kvm_layout_equal(service_self()["layout"], with_devices("13")));
    EXPECT_TRUE(kvm_layout_equal(record()->layout, with_devices("12")));

    // Built on the service's version by choice: written over it.
    UploadBase over{record(), 6};
    auto chosen = test::core_task::run(kvm_layout_upload(with_devices("15"), over, client, home.path()));
    ASSERT_TRUE(chosen) << chosen.error().code;
    EXPECT_EQ(chosen->version, 7);
    EXPECT_TRUE(chosen->published);
}

TEST_F(LayoutStore, RetryOfAnUnpublishedEditWhileTheServiceStayedPut) {
    service_layout(k_self, 4, with_devices());
    keep(LayoutRecord{k_self, 5, with_devices("12"), false, false, 1, 4});
    auto edited = upload(with_devices("14"));  // PUT on 5 conflicts, GET says 4, PUT on 4
    ASSERT_TRUE(edited) << edited.error().code;
    EXPECT_EQ(edited->version, 5);
    EXPECT_TRUE(edited->published);
}

TEST_F(LayoutStore, APublishedRecordIsNotRetried) {
    service_layout(k_self, 6, with_devices("13"));
    keep(LayoutRecord{k_self, 5, with_devices(), true, false, 1, std::nullopt});
    service().clear_requests();
    auto edited = upload(with_devices("14"));
    ASSERT_FALSE(edited);
    EXPECT_EQ(edited.error().code, "version_conflict");
    EXPECT_EQ(layout_calls().size(), 1u);
    EXPECT_EQ(record()->version, 5);
}

TEST_F(LayoutStore, AFileThatCannotBeWrittenStillAnswers) {
    // The data folder is a plain file: every write fails, the layout still goes to the service.
    const auto folder = home.path() / "not-a-folder";
    { std::ofstream(folder) << "x"; }
    auto stored = test::core_task::run(kvm_layout_upload(with_devices(), UploadBase{}, client, folder));
    ASSERT_TRUE(stored) << stored.error().code;
    EXPECT_TRUE(stored->published);
    EXPECT_EQ(stored->version, 1);
    EXPECT_FALSE(kvm_layout_store_read(folder, k_self));
    auto loaded = test::core_task::run(kvm_layout_load(folder, client));
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->reply["version"], 1);

    // Nor does the service take it: kept nowhere, so not reported done.
    service().set_faults({{"method", "PUT"}, {"path", k_self_path}, {"status", 500}});
    auto offline = test::core_task::run(kvm_layout_upload(with_devices("12"), UploadBase{}, client, folder));
    ASSERT_FALSE(offline);
    EXPECT_EQ(offline.error().code, "io");
}

TEST_F(LayoutStore, AnEditOnTheLargestVersionKeepsItInsteadOfWrapping) {
    constexpr std::int64_t k_max = std::numeric_limits<std::int64_t>::max();
    keep(LayoutRecord{k_self, k_max, with_devices(), true, false, 1, std::nullopt});
    service().set_faults({{"method", "PUT"}, {"path", k_self_path}, {"status", 500}});
    auto offline = upload(with_devices("12"));
    ASSERT_TRUE(offline) << offline.error().code;
    EXPECT_EQ(offline->version, k_max);
    EXPECT_FALSE(offline->published);
    EXPECT_EQ(record()->base_version, k_max);
}

TEST_F(LayoutStore, LoadsTakeTurnsUnderTheLock) {
    service_layout(k_self, 4, with_devices());
    auto a = core::ctx::core_spawn(kvm_layout_load(home.path(), client));
    auto b = core::ctx::core_spawn(kvm_layout_load(home.path(), client));
    auto ja = a.join();
    auto jb = b.join();
    ASSERT_TRUE(ja && *ja && jb && *jb);
    EXPECT_EQ((*ja)->reply, (*jb)->reply);
    EXPECT_EQ(record()->version, 4);
}

}  // namespace
}  // namespace layout_store_test
