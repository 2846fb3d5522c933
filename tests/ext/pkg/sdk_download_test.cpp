#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>

#include "app/src/ext/mod/sdk_download.hpp"
#include "app/src/pathguard/path_guard.hpp"
#include "core/src/fs/state_file.hpp"
#include "tests/ext/pkg/ext_service_fixture.hpp"
#include "tests/support/link_swap.hpp"
#include "tests/support/pipe_swap.hpp"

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
        state->token.assign("");  // the SDK needs no session token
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

// A folder of the destination keeps trading places with a link to a folder outside the download
// roots: the package is never written there.
TEST_F(SdkDownload, ADestinationFolderSwappedForALinkIsNeverWrittenThrough) {
    offer({{"body", "sdk bytes"}, {"record", {{"sha256", core::transfer::sha256_hex("sdk bytes")}}}});
    const fs::path outside = root / "outside";
    fs::create_directories(downloads / "sw");
    fs::create_directories(outside);
    {
        auto swap = test::LinkSwap::start(downloads, "sw", outside);
        ASSERT_TRUE(swap);
        for (int i = 0; i < 100; ++i) {
            (void)download("sw/sdk" + std::to_string(i) + ".zip");
            ASSERT_TRUE(fs::is_empty(outside)) << "attempt " << i;
        }
    }
    auto r = download("sw/last.zip");
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(nlohmann::json::parse(*r)["path"], (downloads / "sw" / "last.zip").string());
    EXPECT_EQ(*core::fs::read_file(downloads / "sw" / "last.zip"), "sdk bytes");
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

// Starts a PipeSwap on the first ".part" file made in a folder, as soon as it is made.
class PartSwapper {
  public:
    explicit PartSwapper(const fs::path& dir) : m_watch(::inotify_init1(IN_CLOEXEC)), m_stop(::eventfd(0, EFD_CLOEXEC)) {
        if (m_watch < 0 || m_stop < 0 || ::inotify_add_watch(m_watch, dir.c_str(), IN_CREATE) < 0) return;
        m_thread = std::thread([this, dir] {
            pollfd fds[2] = {{m_watch, POLLIN, 0}, {m_stop, POLLIN, 0}};
            alignas(inotify_event) char buf[4096];
            while (::poll(fds, 2, -1) > 0 && !(fds[1].revents & POLLIN)) {
                const auto n = ::read(m_watch, buf, sizeof buf);
                for (ssize_t at = 0; at < n;) {
                    const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
                    at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
                    if (e->len == 0 || !std::string_view(e->name).ends_with(".part")) continue;
                    swap = test::PipeSwap::start(dir, e->name);
                    return;
                }
            }
        });
    }
    ~PartSwapper() {
        stop();
        swap.reset();
        for (int fd : {m_watch, m_stop})
            if (fd >= 0) ::close(fd);
    }
    void stop() {
        const std::uint64_t one = 1;
        if (m_stop >= 0) (void)::write(m_stop, &one, sizeof one);
        if (m_thread.joinable()) m_thread.join();
    }
    std::unique_ptr<test::PipeSwap> swap;  // read after stop()

  private:
    int m_watch, m_stop;
    std::thread m_thread;
};

// A pipe swapped in for the part file after the download is never read back: its read would wait for
// a writer.
TEST_F(SdkDownload, APipeSwappedInForThePartIsNeverRead) {
    offer({{"body", std::string(8 << 20, 'p')}});
    bool opened = false;
    for (int i = 0; i < 20 && !opened; ++i) {
        PartSwapper swapper(downloads);
        auto run = std::async(std::launch::async, [&] { return download(); });
        // Only ends a round stuck on the pipe: its open is what the watch saw.
        (void)run.wait_for(std::chrono::seconds(20));
        swapper.stop();
        opened = swapper.swap && swapper.swap->opened();
        swapper.swap.reset();  // a read waiting on the pipe ends with its last writer
        (void)run.get();  // fails unless the swap began after the package was saved
        for (const auto& name : folder()) fs::remove(downloads / name);
    }
    EXPECT_FALSE(opened) << "the pipe was opened";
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
