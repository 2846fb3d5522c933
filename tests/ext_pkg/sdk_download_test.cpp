#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "app/src/ext/mod/sdk_download.hpp"
#include "app/src/pathguard/path_guard.hpp"
#include "core/src/fs/state_file.hpp"
#include "tests/ext_pkg/ext_service_fixture.hpp"

namespace velorn::test_ext_pkg {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

class SdkDownload : public ExtServiceTest {
  protected:
    std::unique_ptr<app::pathguard::PathGuard> guard;
    fs::path downloads;

    void SetUp() override {
        ExtServiceTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        downloads = root / "Downloads";
        fs::create_directories(downloads);
        downloads = fs::canonical(downloads);
        guard = std::make_unique<app::pathguard::PathGuard>(app::pathguard::PathGuard::Options{.downloads = downloads});
        state->token.clear();  // the SDK needs no session token
    }
    void offer(const json& spec) { ASSERT_TRUE(service().call("POST", "/__test/ext/sdk", spec.dump())); }
    Result<std::string> download(const std::string& name = "sdk.zip") {
        return app::ext::ext_sdk_download_run(*state, *client, *guard, (downloads / name).string());
    }
    std::vector<std::string> folder() {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(downloads)) names.push_back(e.path().filename().string());
        return names;
    }
};

TEST_F(SdkDownload, SavesTheVerifiedPackageWithoutSendingAToken) {
    offer({{"body", "sdk bytes"},
           {"record", {{"sha256", [] {
                            std::string h = core::transfer::sha256_hex("sdk bytes");
                            for (char& c : h) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                            return h;
                        }()}}}});
    auto r = download();
    ASSERT_TRUE(r) << r.error().text();
    const auto answer = nlohmann::ordered_json::parse(*r);
    EXPECT_EQ(answer["version"], "1.4.0");
    EXPECT_EQ(answer["sha256"], core::transfer::sha256_hex("sdk bytes"));
    EXPECT_EQ(answer["size"], 9);
    EXPECT_EQ(*core::fs::read_file(downloads / "sdk.zip"), "sdk bytes");
    EXPECT_EQ(folder(), std::vector<std::string>{"sdk.zip"});
    for (const auto& q : service().requests()) EXPECT_FALSE(q["headers"].contains("authorization")) << q["path"];

    // The target exists now: refused after the record's checks, before the package is asked for.
    service().clear_requests();
    r = download();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "exists");
    EXPECT_EQ(service().requests().size(), 1u);
}

TEST_F(SdkDownload, HostileAnswersLeaveNoFile) {
    const std::string body = "package";
    std::string no_pad = TestSigner().sign_bytes("x");
    no_pad.erase(no_pad.find('='));
    struct Case {
        std::string what;
        json spec;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"nothing published", {{"answer", {{"latest", nullptr}}}}, "Henüz yayınlanmış geliştirici paketi yok"},
        {"array answer", {{"answer", json::array()}}, "Henüz yayınlanmış geliştirici paketi yok"},
        {"no record", {{"answer", {{"latest", json::object()}}}}, "imzalı kayıt yok"},
        {"record not JSON", {{"body", body}, {"recordText", "{nope"}}, "bozuk kayıt"},
        {"record not canonical", {{"body", body}, {"recordText", R"({"name": "velorn-apps-sdk"})"}}, "kayıt kanonik değil"},
        {"no signature", {{"body", body}, {"signature", nullptr}}, "imza 64 bayt değil"},
        {"signature without padding", {{"body", body}, {"signature", no_pad}}, "imza base64 değil"},
        {"signature by another key", {{"body", body}, {"signature", TestSigner(9).sign_bytes("x")}},
         "Paket imzası geçersiz; indirilmedi"},
        {"size as text", {{"body", body}, {"record", {{"size", "7"}}}}, "kayıtta boyut yok"},
        {"negative size", {{"body", body}, {"record", {{"size", -7}}}}, "kayıtta boyut yok"},
        // A fraction has no canonical form: the canonical writer refuses it first.
        {"fractional size", {{"body", body}, {"recordText", R"({"name":"velorn-apps-sdk","size":1.0})"}},
         "kanonik JSON: tam sayı olmayan sayı 1.0"},
        {"other name", {{"body", body}, {"record", {{"name", "velorn-sdk"}}}}, "kayıt geçersiz"},
        {"bad version", {{"body", body}, {"record", {{"version", "1.4"}}}}, "kayıt geçersiz"},
        {"too large", {{"body", body}, {"record", {{"size", 62914561}}}}, "paket çok büyük"},
        {"one byte more", {{"body", body}, {"record", {{"size", body.size() - 1}}}}, "paket beklenenden büyük"},
        {"one byte less", {{"body", body}, {"record", {{"size", body.size() + 1}}}},
         "Paket özeti imzalı kayıtla uyuşmuyor; kaydedilmedi"},
        {"other digest", {{"body", body}, {"record", {{"sha256", std::string(64, 'a')}}}},
         "Paket özeti imzalı kayıtla uyuşmuyor; kaydedilmedi"},
    };
    for (const auto& c : cases) {
        offer(c.spec);
        auto r = download();
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().text(), c.error) << c.what;
        EXPECT_TRUE(folder().empty()) << c.what;
    }
    offer({{"body", body}, {"asObject", true}});
    EXPECT_TRUE(download()) << "a record sent as an object is canonical";
}

TEST_F(SdkDownload, FailuresOfTheDownloadRemoveThePartFile) {
    offer({{"body", std::string(64 * 1024, 'p')}});
    struct Case {
        json fault;
        std::string prefix;
    };
    const std::vector<Case> cases = {
        {{{"path", "/api/ext/v1/sdk/download/1.4.0"}, {"status", 404}}, "indirilemedi (HTTP 404)"},
        {{{"path", "/api/ext/v1/sdk/download/1.4.0"}, {"drop", true}}, "indir"},
    };
    for (const auto& c : cases) {
        service().set_faults(c.fault);
        auto r = download();
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().text().starts_with(c.prefix)) << r.error().text();
        EXPECT_TRUE(folder().empty());
    }
    service().clear_faults();
    state->api_base.clear();
    auto r = download();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "sunucu adresi yok");
}

}  // namespace
}  // namespace velorn::test_ext_pkg
