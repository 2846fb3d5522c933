#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>

#include "app/src/ext/mod/api.hpp"
#include "app/src/ext/mod/paths.hpp"
#include "app/src/ext/mod/verify_package.hpp"
#include "app/src/ext/package/place.hpp"
#include "core/src/fs/state_file.hpp"
#include "tests/ext/pkg/ext_service_fixture.hpp"

namespace velorn::test_ext_pkg {
namespace {

namespace fs = std::filesystem;
using namespace app::ext;
using json = nlohmann::json;

// The stand-in's package area signs with the same seed as TestSigner.
class VerifyPackage : public ExtServiceTest {
  protected:
    Result<VerifiedPackage> verify(bool check_files = false) {
        return ext_verify_local_package(*state, *client, "acme.notes-plus", "1.2.3",
                                        {.app_version = "0.3.9", .check_files = check_files});
    }
    std::vector<std::string> paths_requested() {
        std::vector<std::string> out;
        for (const auto& r : service().requests()) out.push_back(r["path"].get<std::string>());
        return out;
    }
    fs::path dir() { return ext_package_dir(state->data_dir(), "acme.notes-plus", "1.2.3"); }
    fs::path record() { return ext_release_json_path(state->data_dir(), "acme.notes-plus", "1.2.3"); }
};

TEST_F(VerifyPackage, FetchesOnceThenAnswersFromLocalFiles) {
    publish({});
    auto first = verify();
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ(first->manifest.id, "acme.notes-plus");
    EXPECT_EQ(paths_requested(), (std::vector<std::string>{"/api/ext/v1/signing-key",
                                                           "/api/ext/v1/packages/acme.notes-plus/1.2.3/release",
                                                           "/api/ext/v1/packages/acme.notes-plus/1.2.3"}));
    EXPECT_TRUE(core::fs::read_file(record())->starts_with(R"({"release":{)"));
    service().clear_requests();
    auto second = verify(true);
    ASSERT_TRUE(second) << second.error().text();
    EXPECT_TRUE(paths_requested().empty());
    for (const auto& r : service().requests()) EXPECT_EQ(r["headers"]["authorization"], "Bearer tok-ext");
}

TEST_F(VerifyPackage, FilesChangedOnDiskSendThePackageToRepair) {
    publish({});
    ASSERT_TRUE(verify());
    std::ofstream(dir() / "index.html") << "<script>steal()</script>";
    service().clear_requests();
    auto r = verify(true);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*core::fs::read_file(dir() / "index.html"), "<p>x</p>");
    // The key was confirmed earlier in this run: only the two package requests.
    EXPECT_EQ(paths_requested().size(), 2u);
}

TEST_F(VerifyPackage, HostileServiceAnswers) {
    struct Case {
        std::string what;
        json spec;
        json signing_key;
        std::string error;
    };
    const json other_key = {{"keyId", "0123456789abcdef"}, {"publicKey", TestSigner(9).public_b64()}};
    const std::vector<Case> cases = {
        {"key without publicKey", json::object(), json{{"keyId", "0123456789abcdef"}}, "imza anahtarı 32 bayt değil"},
        {"service announces another key", json::object(), other_key,
         "Sunucunun imza anahtarı uygulamadakiyle uyuşmuyor; uzantı kurulmadı"},
        {"record of another version", json{{"release", {{"version", "1.2.4"}}}}, nullptr,
         "sunucu başka bir sürümün kaydını verdi"},
        {"record signed for another extension", json{{"release", {{"id", "acme.other"}}}}, nullptr,
         "sunucu başka bir sürümün kaydını verdi"},
        {"bad signature", json{{"signature", signer.sign_bytes("other")}}, nullptr, "sunucu imzası geçersiz"},
        {"key id in other case", json{{"keyId", "0123456789ABCDEF"}}, nullptr,
         "bilinmeyen imza anahtarı (0123456789ABCDEF)"},
        {"digest of another package", json{{"release", {{"sha256", std::string(64, 'a')}}}}, nullptr,
         "paket özeti imzalı kayıtla uyuşmuyor"},
        {"newer application needed", json{{"release", {{"minAppVersion", "9.0.0"}}}}, nullptr,
         "bu uzantı uygulamanın 9.0.0 ya da üstünü istiyor"},
        {"envelope missing a member", json{{"wrap", false}, {"keyId", nullptr}}, nullptr, "yayın kaydı: "},
    };
    for (const auto& c : cases) {
        service().reset();
        service().add_users(json{{"token", "tok-ext"}, {"userId", 41}});
        state->signing_key_confirmed = false;
        if (!c.signing_key.is_null()) {
            ASSERT_TRUE(service().call("POST", "/__test/ext/state", json{{"signingKey", c.signing_key}}.dump()));
        }
        publish(c.spec);
        auto r = verify();
        ASSERT_FALSE(r) << c.what;
        EXPECT_TRUE(r.error().text().starts_with(c.error)) << c.what << ": " << r.error().text();
        EXPECT_FALSE(fs::exists(dir())) << c.what;
        bool package_fetched = false;
        for (const auto& p : paths_requested()) package_fetched |= p == "/api/ext/v1/packages/acme.notes-plus/1.2.3";
        EXPECT_EQ(package_fetched, c.what == "digest of another package") << c.what;
    }
}

TEST_F(VerifyPackage, PackageBodyIsCutOffPastTheLimit) {
    const std::string big(k_package_max_bytes + 1, 'x');
    publish(json{{"zipBase64", core::secret_store::b64_encode(as_span(big))}});
    auto r = verify();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "paket 20 MB'tan büyük");
}

TEST_F(VerifyPackage, ServiceErrorsAndMissingSession) {
    state->token.assign("");
    auto r = verify();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "oturum yok");
    EXPECT_TRUE(paths_requested().empty());
    state->token.assign("tok-ext");
    service().set_faults(json{{"path", "/api/ext/v1/signing-key"}, {"status", 403},
                              {"body", {{"message", "yasak"}, {"error", "forbidden"}}}});
    r = verify();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "yasak");
    service().set_faults(json{{"path", "/api/ext/v1/signing-key"}, {"drop", true}});
    r = verify();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with("sunucuya ulaşılamadı: ")) << r.error().text();
}

TEST_F(VerifyPackage, ServerErrorTextTable) {
    EXPECT_EQ(server_error_text(403, R"({"message":"m","error":"e"})"), "m");
    EXPECT_EQ(server_error_text(403, R"({"error":"e"})"), "e");
    EXPECT_EQ(server_error_text(403, R"({"message":5,"error":"e"})"), "HTTP 403");
    EXPECT_EQ(server_error_text(403, "<html>"), "HTTP 403");
    EXPECT_EQ(server_error_text(500, R"({"error":""})"), "");
}

TEST_F(VerifyPackage, TwoChecksOfOneVersionMakeOneRepair) {
    publish({});
    auto a = std::async(std::launch::async, [&] { return verify(); });
    auto b = std::async(std::launch::async, [&] { return verify(); });
    ASSERT_TRUE(a.get());
    ASSERT_TRUE(b.get());
    int downloads = 0;
    for (const auto& p : paths_requested()) downloads += p == "/api/ext/v1/packages/acme.notes-plus/1.2.3";
    EXPECT_EQ(downloads, 1);
}

TEST_F(VerifyPackage, StoredRecordProblems) {
    publish({});
    ASSERT_TRUE(verify());
    // A corrupt stored record fails and deletes nothing.
    const std::string good = *core::fs::read_file(record());
    std::ofstream(record(), std::ios::trunc) << "{";
    auto r = verify();
    ASSERT_FALSE(r);
    EXPECT_TRUE(fs::exists(dir() / "velorn.json"));
    // A record signed for another version is repaired.
    OJson other = OJson::parse(good)["release"];
    other["version"] = "1.2.4";
    std::ofstream(record(), std::ios::trunc) << core::ext::signed_to_text(signer.sign(other));
    service().clear_requests();
    r = verify();
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(paths_requested().size(), 2u);

    // A stored record that needs a newer application: reported, nothing deleted, nothing fetched.
    OJson newer = OJson::parse(*core::fs::read_file(record()))["release"];
    newer["minAppVersion"] = "9.0.0";
    std::ofstream(record(), std::ios::trunc) << core::ext::signed_to_text(signer.sign(newer));
    service().clear_requests();
    r = verify();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "bu uzantı uygulamanın 9.0.0 ya da üstünü istiyor");
    EXPECT_TRUE(fs::exists(dir() / "velorn.json"));
    EXPECT_TRUE(fs::exists(record()));
    EXPECT_TRUE(paths_requested().empty());
}

}  // namespace
}  // namespace velorn::test_ext_pkg
