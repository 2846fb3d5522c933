#pragma once
// The KVM API client of two devices of one user against the stand-in service, for the request
// step's tests.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/src/ctx/spawn.hpp"
#include "core/src/kvm/session/api.hpp"
#include "core/src/kvm/session/live_cleanup.hpp"
#include "tests/support/temp_home.hpp"
#include "core/src/net/http.hpp"
#include "tests/support/kvm_devices.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/service_fixture.hpp"
#include "tests/support/test_clock.hpp"

namespace kvm_api_test {

using namespace velorn;
using namespace std::chrono_literals;
using core::kvm::session::KvmApiClient;
using nlohmann::json;

template <class T>
T run_on_core(boost::asio::awaitable<T> task) {
    auto joined = core::ctx::core_spawn(std::move(task)).join();
    if (!joined) throw std::runtime_error(joined.error().what);
    return std::move(*joined);
}

class KvmApi : public test::ServiceTest {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        test::add_kvm_devices(service());
        a = make_client("tok-a", 11);
        b = make_client("tok-b", 22);
    }

    KvmApiClient make_client(const std::string& token, std::int64_t device) {
        core::net::HttpClientOptions o;
        o.extra_ca_file = service().ca_file();
        o.resolve = {service().curl_resolve_entry()};
        auto http = core::net::make_http_client(o);
        EXPECT_TRUE(http);
        auto made = core::grants::api_context_new(service().base_url() + "/", token, device, "key-" + token,
                                                  std::shared_ptr<core::net::HttpClient>(std::move(*http)));
        EXPECT_TRUE(made);
        made->clock = &clock;
        made->limiter = limiter;
        return *made;
    }

    Result<json> request(const KvmApiClient& c, const std::string& method, const std::string& path,
                         std::optional<json> body = std::nullopt) {
        return run_on_core(core::kvm::session::kvm_api_request(c, method, path, std::move(body)));
    }

    std::size_t logged(const std::string& path_prefix) const {
        std::size_t n = 0;
        for (const auto& r : service().requests())
            if (r["path"].get<std::string>().starts_with(path_prefix)) ++n;
        return n;
    }

    test::TestClock clock;
    std::shared_ptr<core::link::api::RateLimiter> limiter = std::make_shared<core::link::api::RateLimiter>();
    KvmApiClient a, b;
};

}  // namespace kvm_api_test
