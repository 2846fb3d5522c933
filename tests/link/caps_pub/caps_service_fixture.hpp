#pragma once
// The capability registry against the stand-in service: this device is 7 (its sync credentials
// registered), its key store gives a fixed key, events are recorded, and the registry runs on a test
// clock. Each case runs in its own process (the registry is process-wide).

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <mutex>

#include "core/src/ctx/app_env.hpp"
#include "core/src/ctx/spawn.hpp"
#include "core/src/link/caps_registry/core_probes.hpp"
#include "core/src/link/caps_registry/publisher.hpp"
#include "core/src/link/session/registry.hpp"
#include "core/src/net/service_address.hpp"
#include "core/src/net/service_http.hpp"
#include "tests/support/service_fixture.hpp"
#include "tests/support/test_clock.hpp"

namespace caps_pub_test {

using namespace velorn::core::link::caps_registry;
using nlohmann::json;
namespace ctx = velorn::core::ctx;

inline constexpr std::int64_t k_self = 7;
inline constexpr const char* k_own_key = "T3duS2V5T3duS2V5T3duS2V5T3duS2V5T3duS2V5T3c=";

struct Event {
    std::string name;
    json payload;
    std::string text;  // the payload as the page receives it, members in their sent order
};

class RecordingEnv final : public ctx::AppEnv {
public:
    explicit RecordingEnv(ctx::ServiceAccess access) : m_access(std::move(access)) {
        m_emitter = std::make_shared<const ctx::Emitter>(
            [this](std::string_view name, const nlohmann::ordered_json& payload) {
                std::lock_guard lock(m_mutex);
                m_events.push_back({std::string(name), json(payload), payload.dump()});
            });
    }
    std::vector<Event> take() {
        std::lock_guard lock(m_mutex);
        return std::exchange(m_events, {});
    }

    std::shared_ptr<const ctx::Emitter> env_emitter() override { return m_emitter; }
    std::optional<ctx::ServiceAccess> env_service_access() override { return m_access; }
    std::filesystem::path velorn_data_dir() override { return {}; }
    std::filesystem::path velorn_config_dir() override { return {}; }
    std::optional<ctx::Key32> env_kvm_key() override { return std::nullopt; }
    velorn::Result<ctx::Key32> env_kvm_identity_key(std::int64_t) override { return velorn::fail("not_ready"); }
    bool env_ui_english() override { return false; }
    ctx::Pending<bool> env_confirm(ctx::ConfirmPrompt) override { return ctx::Pending<bool>::ready(false); }
    std::filesystem::path env_download_dir() override { return {}; }
    void env_secure_lock() override {}
    void env_indicator_start() override {}
    std::vector<std::uint8_t> env_feature_list() override { return ctx::default_feature_list(); }
    bool env_caps_flag() override { return true; }
    std::shared_ptr<void> env_as_any() override { return nullptr; }

private:
    ctx::ServiceAccess m_access;
    std::shared_ptr<const ctx::Emitter> m_emitter;
    std::mutex m_mutex;
    std::vector<Event> m_events;
};

template <class T>
T run(boost::asio::awaitable<T> task) {
    auto joined = ctx::core_spawn(std::move(task)).join();
    if (!joined) throw std::runtime_error(joined.error().what);
    return std::move(*joined);
}

inline void run_void(boost::asio::awaitable<void> task) {
    auto joined = ctx::core_spawn(std::move(task)).join();
    if (!joined) throw std::runtime_error(joined.error().what);
}

class CapsServiceTest : public velorn::test::ServiceTest {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        velorn::core::net::HttpClientOptions o;
        o.extra_ca_file = service().ca_file();
        o.resolve = {service().curl_resolve_entry()};
        velorn::core::net::set_service_http_options(o);
        velorn::core::net::set_service_address({service().base_url(), "velorn.test"});
        service().add_users(json{{"device", "7"}, {"key", "key-7"}, {"userId", 1}});
        env = std::make_shared<RecordingEnv>(ctx::ServiceAccess{service().base_url(), std::nullopt, "7", "key-7"});
        ctx::set_core_host(env);
        auto link = velorn::core::link::session::session_registry();
        link->add_probe(std::make_shared<FixedCapProbe>(CapSupported{{{"order", "host"}}}, CapKey::TransportRtc));
        link->add_probe(std::make_shared<FixedCapProbe>(not_in_build_cap(), CapKey::DriveMount));
        ASSERT_TRUE(caps_registry_start(clock));
        state = caps_registry_state();
    }

    PublisherEnv publisher_env() const {
        PublisherEnv e;
        e.client = [] { return caps_api_client(); };
        e.public_key = [](std::int64_t) { return std::string(k_own_key); };
        return e;
    }

    void set_devices(const json& devices) const {
        auto reply = service().call("POST", "/__test/grants/devices", devices.dump());
        ASSERT_TRUE(reply && reply->status == 200);
    }

    std::vector<json> logged(const std::string& method, const std::string& path) const {
        std::vector<json> out;
        for (const auto& e : service().requests())
            if (e["method"] == method && e["path"] == path) out.push_back(e);
        return out;
    }

    std::vector<json> caps_events(const std::vector<Event>& events) const {
        std::vector<json> out;
        for (const auto& e : events)
            if (e.name == "link:caps") out.push_back(e.payload);
        return out;
    }

    static json self_item() {
        return {{"deviceId", k_self}, {"name", "me"}, {"publicKey", "SERVICE-COPY"},
                {"caps", {{"platform", "linux"}, {"viewable", true}, {"grants", 0}}}};
    }
    static json peer_item(std::int64_t id, const json& link = nullptr) {
        json item = {{"deviceId", id}, {"name", "peer"}, {"platform", "linux"}, {"caps", {{"grants", 1}}}};
        if (!link.is_null()) item["link"] = link;
        return item;
    }

    velorn::test::TestClock clock;
    std::shared_ptr<RecordingEnv> env;
    std::shared_ptr<RegistryState> state;
};

}  // namespace caps_pub_test
