#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "tests/ext_bridge/bridge_fixture.hpp"

namespace velorn::test_ext_bridge {
namespace hosts_test {

class Hosts : public BridgeTest {
  protected:
    bool question_waiting() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            {
                std::lock_guard lock(state->mutex);
                if (state->pending_host_requests.contains("acme.hosts")) return true;
            }
            std::this_thread::yield();
        }
        return false;
    }
    std::future<test::CallAnswer> later(const std::string& host) {
        return std::async(std::launch::async,
                          [this, host] { return ext_call("acme.hosts", "net.requestHost", OJson{{"host", host}}); });
    }
};

TEST_F(Hosts, TheUserApprovesHostsForFetches) {
    const std::string no_hosts =
        R"j({"code":"permission_required","message":"Bu işlem için net.user izni gerekli","permission":"net.user"})j";
    EXPECT_EQ(ext_call("acme.hosts", "net.fetch", OJson{{"url", "https://api.example.com/"}}).json, no_hosts);
    EXPECT_EQ(ext_call("acme.plain", "net.requestHost", OJson{{"host", "api.example.com"}}).json, no_hosts);
    EXPECT_EQ(ext_call("acme.hosts", "net.requestHost", OJson{{"host", "127.0.0.1"}}).json,
              R"j({"code":"bad_request","message":"geçersiz alan adı (tam ad; IP, localhost, yerel ağ yok)"})j");

    auto declined = later("other.example.com");
    ASSERT_TRUE(question_waiting());
    call("ext_host_answer", OJson{{"extId", "acme.hosts"}, {"allow", false}});
    EXPECT_EQ(declined.get().json, "false");

    auto approved = later(" Api.Example.COM. ");
    ASSERT_TRUE(question_waiting());
    EXPECT_EQ(ext_call("acme.hosts", "net.requestHost", OJson{{"host", "x.example.com"}}).json,
              R"j({"code":"busy","message":"başka bir alan adı onayı bekleniyor"})j");
    EXPECT_EQ(harness->shell().emitted_named("ext:host-request").back().payload,
              R"({"extId":"acme.hosts","name":"Bridge Test","host":"api.example.com"})");
    call("ext_host_answer", OJson{{"extId", "acme.hosts"}, {"allow", true}});
    EXPECT_EQ(approved.get().json, "true");
    const auto patches = nlohmann::json::parse(service().call("GET", "/__test/ext/patches")->body);
    ASSERT_FALSE(patches.empty());
    EXPECT_EQ(patches.back()["id"], "acme.hosts");
    EXPECT_EQ(patches.back()["body"], nlohmann::json::parse(R"({"grants":{"net.user":{"hosts":["api.example.com"]}}})"));
    // Approved once: no second question, and fetches may go there now.
    const auto asked = harness->shell().emitted_named("ext:host-request").size();
    EXPECT_EQ(ext_call("acme.hosts", "net.requestHost", OJson{{"host", "api.example.com"}}).json, "true");
    EXPECT_EQ(harness->shell().emitted_named("ext:host-request").size(), asked);
    EXPECT_EQ(ext_call("acme.hosts", "net.fetch", OJson{{"url", "https://api.example.com:8443/"}}).json,
              R"j({"code":"net_error","message":"yalnız 443 bağlantı noktası"})j");
    EXPECT_EQ(harness->shell().emitted_named("ext:host-request-done").size(), 2u);
}

}  // namespace hosts_test
}  // namespace velorn::test_ext_bridge
