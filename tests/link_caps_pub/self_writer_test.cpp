// This device's registry entry has two writers, the KVM registration and the capability publisher:
// each sends its body under one lock and keeps the other's members, so neither drops what the other
// published, whichever order their requests meet the service in.

#include "tests/link_caps_pub/caps_service_fixture.hpp"

#include "core/src/grants/api_context.hpp"
#include "core/src/kvm/session/registration.hpp"
#include "core/src/kvm/session/self_record.hpp"
#include "core/src/link/caps_registry/record_json.hpp"
#include "tests/support/core_task.hpp"

namespace caps_pub_test {
namespace {

namespace kvm = velorn::core::kvm;

velorn::core::ctx::Key32 registration_key() {
    velorn::core::ctx::Key32 key{};
    key.fill(0x4f);
    return key;
}

class SelfRecordWriters : public CapsServiceTest {
protected:
    void SetUp() override {
        CapsServiceTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        service().add_users(json{{"token", "tok-7"}, {"userId", 1}});
        auto http = service().client();
        ASSERT_TRUE(http);
        auto made = velorn::core::grants::api_context_new(service().base_url(), "tok-7", k_self, "key-7", *http);
        ASSERT_TRUE(made);
        made->limiter = std::make_shared<velorn::core::link::api::RateLimiter>();
        kvm_client = *made;
    }

    kvm::session::RegistrationEnv registration_env() const {
        kvm::session::RegistrationEnv e = kvm::session::kvm_registration_env();
        e.client = [c = kvm_client] { return velorn::Result<kvm::session::KvmApiClient>(c); };
        e.public_key = [] { return std::optional<velorn::core::ctx::Key32>(registration_key()); };
        e.switches = [] { return kvm::session::RegistrationSwitches{true, true}; };
        e.monitors = [] { return std::vector<kvm::session::ScreenDto>{{"HDMI-1", std::nullopt, 0, 0, 1920, 1080, 1.0}}; };
        return e;
    }

    json self_entry() const {
        auto list = velorn::test::core_task::run(kvm::session::kvm_api_list_devices(kvm_client));
        EXPECT_TRUE(list);
        if (!list) return nullptr;
        for (const auto& item : *list)
            if (item.value("deviceId", 0) == k_self) return item;
        return nullptr;
    }

    kvm::session::KvmApiClient kvm_client;
};

TEST_F(SelfRecordWriters, ARegistrationDuringAPublicationKeepsBothMembers) {
    set_devices(json::array({self_item()}));
    // The publisher reads the device list (the service's copy from before the registration) and its
    // answer is held on the way while the registration starts.
    service().set_faults({{"method", "GET"}, {"path", "/api/kvm/devices"}, {"delayMs", 60'000}, {"status", 200},
                          {"body", json::array({self_item()})}, {"times", 1}});
    Publisher publisher(state, publisher_env());
    auto publishing = ctx::core_spawn(publisher.attempt());
    ASSERT_TRUE(velorn::test::core_task::eventually([&] { return !logged("GET", "/api/kvm/devices").empty(); }));
    auto registering = ctx::core_spawn(kvm::session::kvm_register_device(registration_env()));
    // A registration that did not wait for the publication lands now, before the publisher's stale
    // body would; one that waits is still waiting when the bound ends (nothing is asserted on it).
    (void)velorn::test::core_task::eventually([&] { return registering.is_ready(); }, std::chrono::seconds(2));
    service().release_delays();
    auto published = publishing.join();
    auto registered = registering.join();
    ASSERT_TRUE(published && *published);
    ASSERT_TRUE(registered && registered->done) << (registered ? registered->done.error().code : "");

    const auto puts = logged("PUT", "/api/kvm/devices/self");
    ASSERT_EQ(puts.size(), 2u);
    EXPECT_EQ(puts[1]["json"]["caps"]["control"], true);
    const json entry = self_entry();
    EXPECT_EQ(entry["caps"]["control"], true);
    EXPECT_EQ(entry["caps"]["controllable"], true);
    EXPECT_EQ(entry["screens"][0]["id"], "HDMI-1");
    EXPECT_EQ(entry["link"], json::parse(caps_record_json_fitted(caps_local_snapshot()).value()));
}

TEST_F(SelfRecordWriters, APublicationAfterARegistrationSendsTheRegisteredMembers) {
    set_devices(json::array({self_item()}));
    auto registered = velorn::test::core_task::run(kvm::session::kvm_register_device(registration_env()));
    ASSERT_TRUE(registered.done);
    // The service's copy is stale again (another replica answered): the publisher still sends what the
    // registration sent, with its own record.
    set_devices(json::array({self_item()}));
    caps_apply_change(CapKey::MicSend, CapUnsupported{{"mic_no_input_device", {}}, std::nullopt}, std::nullopt, false);
    Publisher publisher(state, publisher_env());
    auto published = velorn::test::core_task::run(publisher.attempt());
    ASSERT_TRUE(published);
    const auto puts = logged("PUT", "/api/kvm/devices/self");
    ASSERT_EQ(puts.size(), 2u);
    const json& body = puts[1]["json"];
    EXPECT_EQ(body["publicKey"], puts[0]["json"]["publicKey"]);
    EXPECT_EQ(body["caps"], puts[0]["json"]["caps"]);
    EXPECT_EQ(body["screens"], puts[0]["json"]["screens"]);
    EXPECT_EQ(body["link"], json::parse(caps_record_json_fitted(caps_local_snapshot()).value()));
    EXPECT_NE(body["link"], puts[0]["json"]["link"]);
}

}  // namespace
}  // namespace caps_pub_test
