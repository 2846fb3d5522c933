#pragma once
// Tests of the package check and the refresh against the stand-in service: an extension state signed
// in as user 41 with a bearer token the stand-in knows, a client that trusts the stand-in's CA, and
// the stand-in's test signing key trusted as the built-in one.

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "app/src/ext/mod/state.hpp"
#include "core/src/net/http.hpp"
#include "tests/ext/pkg/package_fixture.hpp"
#include "tests/support/service_fixture.hpp"

namespace velorn::test_ext_pkg {

class ExtServiceTest : public test::ServiceTest {
  protected:
    std::filesystem::path root =
        std::filesystem::path(::testing::TempDir()) /
        ("ext_service_" + std::to_string(::getpid()) + "_" +
         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::unique_ptr<app::ext::ExtState> state;
    std::shared_ptr<core::net::HttpClient> client;
    const TestSigner signer;

    void SetUp() override {
        ServiceTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        std::filesystem::remove_all(root);
        core::net::HttpClientOptions o;
        o.extra_ca_file = service().ca_file();
        o.resolve = {service().curl_resolve_entry()};
        auto made = core::net::make_http_client(o);
        ASSERT_TRUE(made) << made.error().text();
        client = std::shared_ptr<core::net::HttpClient>(std::move(*made));
        state = std::make_unique<app::ext::ExtState>(root / "ext");
        state->api_base = service().base_url();
        state->token.assign("tok-ext");
        state->user_id = 41;
        state->local_generation = state->user_generation;
        service().add_users(nlohmann::json{{"token", "tok-ext"}, {"userId", 41}});
        ::setenv("VELORN_EXT_SIGNING_KEY_ID", std::string(k_test_key_id).c_str(), 1);
        ::setenv("VELORN_EXT_SIGNING_KEY", signer.public_b64().c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("VELORN_EXT_SIGNING_KEY_ID");
        ::unsetenv("VELORN_EXT_SIGNING_KEY");
        std::filesystem::remove_all(root);
    }

    nlohmann::json files(const OJson& manifest = test_manifest()) {
        return {{"velorn.json", manifest.dump()}, {"icon.svg", "<svg/>"}, {"index.html", "<p>x</p>"}};
    }
    void publish(nlohmann::json spec) {
        if (!spec.contains("id")) spec["id"] = "acme.notes-plus";
        if (!spec.contains("version")) spec["version"] = "1.2.3";
        if (!spec.contains("files") && !spec.contains("zipBase64")) spec["files"] = files();
        auto r = service().call("POST", "/__test/ext/packages", spec.dump());
        ASSERT_TRUE(r && r->status == 200);
    }
};

}  // namespace velorn::test_ext_pkg
