#pragma once
// Sync-file handles against the stand-in: user 41 signed in, extension "acme.notes" installed and
// enabled, files of device 7 seeded through the stand-in's controls, a test clock for the handles.

#include <unistd.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "app/src/ext/mod/state.hpp"
#include "app/src/ext/sync_files/ops.hpp"
#include "app/src/ext/sync_files/rules.hpp"
#include "core/src/net/http.hpp"
#include "core/src/secret_store/base64.hpp"
#include "tests/support/service_fixture.hpp"
#include "tests/support/test_clock.hpp"

namespace velorn::test_ext_sync {

using namespace velorn::app::ext::sync_files;
using OJson = nlohmann::ordered_json;

inline constexpr const char* k_ext = "acme.notes";
inline constexpr std::int64_t k_device = 7;

class SyncHandleTest : public test::ServiceTest {
  protected:
    std::unique_ptr<app::ext::ExtState> state;
    std::shared_ptr<core::net::HttpClient> client;
    test::TestClock clock;
    std::unique_ptr<SyncHandleTable> table;
    std::unique_ptr<SyncFiles> sf;

    void SetUp() override {
        ServiceTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        core::net::HttpClientOptions o;
        o.extra_ca_file = service().ca_file();
        o.resolve = {service().curl_resolve_entry()};
        auto made = core::net::make_http_client(o);
        ASSERT_TRUE(made) << made.error().text();
        client = std::shared_ptr<core::net::HttpClient>(std::move(*made));
        state = std::make_unique<app::ext::ExtState>(::testing::TempDir());
        state->api_base = service().base_url();
        state->token.assign("tok-sync");
        state->user_id = 41;
        app::ext::InstallEntry entry;
        entry.id = k_ext;
        entry.version = "1.0.0";
        state->registry[k_ext] = entry;
        entry.id = "acme.other";
        state->registry["acme.other"] = entry;
        service().add_users(nlohmann::json{{"token", "tok-sync"}, {"userId", 41}});
        table = std::make_unique<SyncHandleTable>(clock);
        sf = std::make_unique<SyncFiles>(SyncFiles{*state, *table, SyncNet{*client}});
    }

    // Stores a file on the service; its version id.
    std::int64_t seed(const std::string& path, nlohmann::json spec) {
        spec["userId"] = 41;
        spec["deviceId"] = k_device;
        spec["path"] = path;
        auto r = service().call("POST", "/__test/sync-files/file", spec.dump());
        EXPECT_TRUE(r && r->status == 200);
        if (!r) return 0;
        return nlohmann::json::parse(r->body)["versionId"].get<std::int64_t>();
    }
    std::int64_t seed_text(const std::string& path, const std::string& text) {
        return seed(path, {{"contentBase64", b64(text)}});
    }
    // The stored file, or null when missing.
    nlohmann::json stored(const std::string& path) {
        auto req = std::string("/__test/sync-files/file?userId=41&deviceId=7&path=") + form_encode(path);
        auto r = service().call("GET", req);
        if (!r || r->status != 200) return nullptr;
        return nlohmann::json::parse(r->body);
    }
    static std::string b64(const std::string& s) {
        return core::secret_store::b64_encode(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
    }

    OpenArgs args(const std::string& path, std::optional<std::int64_t> version = std::nullopt,
                  const std::string& ext = k_ext) {
        OpenArgs a;
        a.ext_id = ext;
        a.device_id = k_device;
        a.path = path;
        a.node_id = 5;
        a.version_id = version;
        a.read_only = false;
        a.mode = "readwrite";
        a.contribution = "editor";
        return a;
    }
    // The handle id of a successful open.
    std::string open(const std::string& path, std::optional<std::int64_t> version = std::nullopt) {
        auto r = ext_sync_open(*sf, "main", args(path, version));
        EXPECT_TRUE(r) << (r ? "" : r.error().message);
        return r ? (*r)["handle"].get<std::string>() : std::string();
    }
    SyncResult<> op(const std::string& method, const std::string& path,
                    std::optional<std::string> content = std::nullopt,
                    std::optional<OJson> body = std::nullopt, std::optional<std::string> type = std::nullopt,
                    const std::string& ext = k_ext) {
        return sync_handle_op(*sf, HandleCall{ext, method, path, std::move(content), std::move(body), std::move(type)});
    }
    // The file requests the service saw, oldest first.
    std::vector<nlohmann::json> file_requests(const std::string& method) {
        std::vector<nlohmann::json> out;
        for (const auto& r : service().requests())
            if (r["method"] == method && r["path"].get<std::string>().starts_with("/api/storage/sync/")) out.push_back(r);
        return out;
    }
};

}  // namespace velorn::test_ext_sync
