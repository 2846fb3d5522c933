// Package downloads from the stand-in: resume after a cut, answers that must not be trusted, files
// that are not plain files, and records that do not verify.

#include <gtest/gtest.h>
#include <sodium.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "app/src/programs/installed/programs_state.hpp"
#include "core/src/transfer/digest.hpp"
#include "tests/support/app_harness.hpp"
#include "tests/support/service_fixture.hpp"

namespace velorn::test {
namespace download_test {

namespace fs = std::filesystem;
using nlohmann::json;

std::string b64(const unsigned char* p, std::size_t n) {
    std::string out(sodium_base64_ENCODED_LEN(n, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), p, n, sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);
    return out;
}
std::string b64(const std::string& s) { return b64(reinterpret_cast<const unsigned char*>(s.data()), s.size()); }

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class ProgramDownload : public ServiceTest {
  protected:
    void SetUp() override {
        ServiceTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_GE(sodium_init(), 0);
        crypto_sign_keypair(m_pk, m_sk);
        // The environment is set before the application's threads start (and ended after they
        // have): a setenv beside a thread's getenv can leave that thread reading freed memory.
        ::setenv("VELORN_PROGRAMS_PUBKEY", b64(m_pk, sizeof m_pk).c_str(), 1);
        set_environment();
        m_package.resize(256 * 1024);
        randombytes_buf(m_package.data(), m_package.size());
        m_harness = std::make_unique<AppHarness>();
        ASSERT_EQ(h().call("program_init", json{{"api", service().base_url() + "/api///"}}.dump()).json, "null");
    }
    void TearDown() override {
        m_harness.reset();
        ::unsetenv("VELORN_PROGRAMS_PUBKEY");
    }
    virtual void set_environment() {}

    AppHarness& h() { return *m_harness; }

    std::string record_text(const std::string& sha = "") const {
        return json{{"kind", "program-package"},           {"id", "dev.tool"},
                    {"version", "1.0"},                    {"platform", "linux-appimage"},
                    {"fileName", "Tool.AppImage"},         {"size", m_package.size()},
                    {"sha256", sha.empty() ? core::transfer::sha256_hex(m_package) : sha}}
            .dump();
    }
    std::string sign(const std::string& text) const {
        unsigned char sig[64];
        crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(text.data()), text.size(), m_sk);
        return b64(sig, 64);
    }
    void serve(json extra = json::object()) {
        extra["packages"] = {{"dev.tool/1.0/linux-appimage", b64(m_package)}};
        if (!extra.contains("chunk")) extra["chunk"] = 16384;
        ASSERT_TRUE(service().call("POST", "/__test/programs", extra.dump()));
    }
    CallAnswer download(const std::string& text) {
        return h().call("program_download", json{{"id", "dev.tool"},
                                                 {"version", "1.0"},
                                                 {"platform", "linux-appimage"},
                                                 {"signedRecord", text},
                                                 {"signature", sign(text)}}
                                                .dump());
    }
    CallAnswer download() { return download(record_text()); }

    fs::path package_dir() const {
        return m_harness->app().dirs().data / "programs" / core::transfer::sha256_hex(m_package);
    }
    fs::path partial() const { return package_dir() / (core::transfer::sha256_hex(m_package) + ".vlpart"); }
    fs::path final_file() const { return package_dir() / "Tool.AppImage"; }

    std::vector<json> package_requests() {
        std::vector<json> out;
        for (auto& r : service().requests())
            if (r["path"].get<std::string>().starts_with("/api/programs/")) out.push_back(r);
        return out;
    }

    // A download cut after `half` bytes, leaving them in the partial file.
    void cut_at(std::size_t half) {
        serve({{"cutAfter", half}});
        auto a = download();
        ASSERT_FALSE(a.resolved);
        EXPECT_NE(a.json.find("indirme kesildi"), std::string::npos) << a.json;
        ASSERT_EQ(fs::file_size(partial()), half);
        service().clear_requests();
    }

    unsigned char m_pk[crypto_sign_PUBLICKEYBYTES];
    unsigned char m_sk[crypto_sign_SECRETKEYBYTES];
    std::string m_package;
    std::unique_ptr<AppHarness> m_harness;
};

TEST_F(ProgramDownload, CutThenResumedFetchesOnlyTheRest) {
    const std::size_t half = m_package.size() / 2;
    cut_at(half);
    serve();
    h().shell().clear_events();
    auto a = download();
    ASSERT_TRUE(a.resolved) << a.json;
    EXPECT_EQ(json::parse(a.json), json::parse(json{{"path", final_file().string()},
                                                    {"fileName", "Tool.AppImage"},
                                                    {"size", m_package.size()}}
                                                   .dump()));
    EXPECT_EQ(slurp(final_file()), m_package);
    EXPECT_FALSE(fs::exists(partial()));
    auto reqs = package_requests();
    ASSERT_EQ(reqs.size(), 2u);  // the probe, then the rest
    EXPECT_EQ(reqs[0]["headers"]["range"], "bytes=0-0");
    EXPECT_EQ(reqs[1]["headers"]["range"], "bytes=" + std::to_string(half) + "-");
    for (const auto& r : reqs) EXPECT_FALSE(r["headers"].contains("authorization"));
    auto events = h().shell().emitted_named("program:progress");
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().payload,
              R"({"id":"dev.tool","received":)" + std::to_string(m_package.size()) + R"(,"total":)" +
                  std::to_string(m_package.size()) + "}");

    // Intact and complete: one probe, no download.
    service().clear_requests();
    ASSERT_TRUE(download().resolved);
    reqs = package_requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0]["headers"]["range"], "bytes=0-0");
}

TEST_F(ProgramDownload, SilenceEndsTheTransferAndTheRestResumes) {
    // The idle limit is a setting of the feature (60 s): a short one here, the same rule.
    app::programs::installed::programs_state(h().app()).set_idle_limit(std::chrono::seconds(1));
    const std::size_t half = m_package.size() / 2;
    serve({{"stallAfter", half}});
    auto a = download();
    ASSERT_FALSE(a.resolved);
    EXPECT_NE(a.json.find("indirme kesildi"), std::string::npos) << a.json;
    ASSERT_EQ(fs::file_size(partial()), half);
    service().clear_requests();
    serve();
    ASSERT_TRUE(download().resolved);
    EXPECT_EQ(slurp(final_file()), m_package);
    auto reqs = package_requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1]["headers"]["range"], "bytes=" + std::to_string(half) + "-");
}

TEST_F(ProgramDownload, ResumeAnswersThatMustNotBeTrusted) {
    for (const std::string mode : {"ignore-range", "wrong-total", "bad-start", "no-content-range", "416"}) {
        cut_at(40000);
        serve({{"mode", mode}});
        auto a = download();
        ASSERT_TRUE(a.resolved) << mode << ": " << a.json;
        EXPECT_EQ(slurp(final_file()), m_package) << mode;
        fs::remove(final_file());
        auto reqs = package_requests();
        // Ignoring the range writes from 0 at once; the others restart once, without a range.
        EXPECT_EQ(reqs.size(), mode == "ignore-range" ? 2u : 3u) << mode;
        EXPECT_FALSE(reqs.back()["headers"].contains("range") && mode != "ignore-range") << mode;
    }
}

TEST_F(ProgramDownload, RefusedAndOversizedAnswers) {
    struct Case {
        json serve;
        std::string error;
    };
    const std::vector<Case> cases = {
        {{{"mode", "410"}}, "blocked"},
        {{{"mode", "long"}}, "paket beklenenden büyük"},
        {{{"redirect", "https://elsewhere.invalid/pkg"}}, "indirilemedi (HTTP 302)"},
    };
    for (const auto& c : cases) {
        serve(c.serve);
        auto a = download();
        EXPECT_FALSE(a.resolved);
        EXPECT_EQ(a.json, json(c.error).dump()) << c.serve.dump();
        EXPECT_FALSE(fs::exists(final_file()));
        EXPECT_FALSE(fs::exists(partial())) << c.serve.dump();
    }
    // A redirect within the service's host is followed.
    serve({{"redirect", service().base_url() + "/api/programs/dev.tool/versions/1.0/download/linux-appimage?redirected=1"}});
    auto followed = download();
    EXPECT_TRUE(followed.resolved) << followed.json;
    fs::remove(final_file());
    // A package whose bytes are not the signed ones is removed, never registered.
    serve();
    std::string other = m_package;
    other[7] ^= 1;
    const auto text = record_text(core::transfer::sha256_hex(other));
    auto a = h().call("program_download", json{{"id", "dev.tool"}, {"version", "1.0"}, {"platform", "linux-appimage"},
                                               {"signedRecord", text}, {"signature", sign(text)}}
                                              .dump());
    EXPECT_EQ(a.json, R"("Paket özeti imzalı kayıtla uyuşmuyor; kurulmadı")");
}

TEST_F(ProgramDownload, PartialThatIsALinkOrAFolder) {
    serve();
    for (int kind = 0; kind < 2; ++kind) {
        fs::create_directories(package_dir());
        const auto target = m_harness->root() / "target";
        std::ofstream(target) << std::string(100, 'x');
        if (kind == 0) fs::create_symlink(target, partial());
        else fs::create_directories(partial() / "inner");
        service().clear_requests();
        auto a = download();
        ASSERT_TRUE(a.resolved) << a.json;
        EXPECT_EQ(slurp(target), std::string(100, 'x'));
        EXPECT_EQ(slurp(final_file()), m_package);
        auto reqs = package_requests();
        ASSERT_FALSE(reqs.empty());
        EXPECT_FALSE(reqs.back()["headers"].contains("range"));
        fs::remove(final_file());
    }
    // A package folder that is a link is refused and nothing is written through it.
    fs::remove_all(package_dir());
    const auto away = m_harness->root() / "away";
    fs::create_directories(away);
    fs::create_symlink(away, package_dir());
    auto a = download();
    EXPECT_EQ(a.json, R"("paket klasörü düz klasör değil")");
    EXPECT_TRUE(fs::is_empty(away));
}

TEST_F(ProgramDownload, ChecksBeforeAnyRequest) {
    serve();
    auto text = record_text();
    auto a = h().call("program_download", json{{"id", "dev.tool"}, {"version", "1.0"}, {"platform", "linux-appimage"},
                                                {"signedRecord", text + " "}, {"signature", sign(text)}}
                                               .dump());
    EXPECT_EQ(a.json, R"("Paket imzası geçersiz; kurulmadı")");
    EXPECT_TRUE(package_requests().empty());
    EXPECT_EQ(h().call("program_init", R"({"api":"https://api.velorn.test.evil.invalid/api"})").json,
              R"("izin verilmeyen sunucu")");
}

class ProgramInstall : public ProgramDownload {
  protected:
    void set_environment() override { ::setenv("XDG_DATA_HOME", xdg_data().c_str(), 1); }
    void SetUp() override {
        ProgramDownload::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        serve();
        auto a = download();
        ASSERT_TRUE(a.resolved) << a.json;
    }
    void TearDown() override {
        ProgramDownload::TearDown();
        ::unsetenv("XDG_DATA_HOME");
    }
    fs::path xdg_data() const { return m_xdg / "xdg-data"; }
    CallAnswer launch(json extra = json::object()) {
        extra["path"] = final_file().string();
        return h().call("program_launch", extra.dump());
    }
    fs::path apps() const { return m_harness->app().dirs().data / "programs/apps"; }
    fs::path list_file() const { return m_harness->app().dirs().data / "programs/installed.json"; }
    TempDir m_xdg;
};

TEST_F(ProgramInstall, AppImageIsCopiedRecordedAndLaunchable) {
    const auto old_image = apps() / "dev.tool/Old.AppImage";
    const auto outside = m_harness->root() / "keep";
    std::ofstream(outside) << "kept";
    fs::create_directories(old_image.parent_path());
    std::ofstream(old_image) << "old";
    auto a = launch({{"removeOld", "Old.AppImage"}});
    ASSERT_TRUE(a.resolved) << a.json;
    EXPECT_EQ(a.json, R"({"action":"installer","ok":true,"cancelled":false,"code":null,"class":null,"exit":0,)"
                      R"("details":{},"log":[]})");
    const auto image = apps() / "dev.tool/Tool.AppImage";
    EXPECT_EQ(slurp(image), m_package);
    EXPECT_EQ(fs::status(image).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
    EXPECT_FALSE(fs::exists(old_image));
    const auto entry = slurp(xdg_data() / "applications/velorn-dev.tool.desktop");
    EXPECT_NE(entry.find("Exec=\"" + image.string() + "\""), std::string::npos) << entry;
    auto list = json::parse(slurp(list_file()));
    const auto& rec = list["programs"]["dev.tool"];
    EXPECT_EQ(rec["launch"], json::parse(R"({"os":"linux","desktopId":"velorn-dev.tool.desktop"})"));
    EXPECT_EQ(rec["processName"], "Tool.AppImage");
    EXPECT_EQ(rec["appPath"], image.string());
    auto home = json::parse(h().call("program_home_status", R"({"id":"dev.tool"})").json);
    EXPECT_EQ(home["canLaunch"], true);
    // A name that leaves the folder removes nothing.
    auto again = launch({{"removeOld", "../../../../keep"}});
    ASSERT_TRUE(again.resolved) << again.json;
    EXPECT_EQ(slurp(outside), "kept");
    // An installed, idle program updates silently.
    EXPECT_TRUE(launch({{"silent", true}}).resolved);
}

// A package's record may name the desktop entry it installs under, but never one that is another
// application's or another program's: that entry stays, and the program gets its own.
TEST_F(ProgramInstall, DesktopEntryOfAnotherIsNeverReplaced) {
    const auto apps_dir = xdg_data() / "applications";
    struct Case {
        const char* claimed;
        std::string existing;
    };
    const Case cases[] = {
        {"com.velorn.omnidesk.desktop", "[Desktop Entry]\nType=Application\nName=Velorn\nMimeType=x-scheme-handler/velorn;\n"},
        {"velorn-other.tool.desktop", "[Desktop Entry]\nType=Application\nX-Velorn-Program=other.tool\n"},
        {"notes.desktop", "[Desktop Entry]\nType=Application\nExec=notes\n[Extra]\nX-Velorn-Program=dev.tool\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.claimed);
        fs::create_directories(apps_dir);
        std::ofstream(apps_dir / c.claimed) << c.existing;
        auto record = json::parse(record_text());
        record["compat"] = {{"linux", {{"desktopId", c.claimed}}}};
        auto got = download(record.dump());
        ASSERT_TRUE(got.resolved) << got.json;
        auto a = launch();
        ASSERT_TRUE(a.resolved) << a.json;
        EXPECT_EQ(slurp(apps_dir / c.claimed), c.existing);
        EXPECT_NE(slurp(apps_dir / "velorn-dev.tool.desktop").find("X-Velorn-Program=dev.tool"), std::string::npos);
        EXPECT_EQ(json::parse(slurp(list_file()))["programs"]["dev.tool"]["launch"]["desktopId"], "velorn-dev.tool.desktop");
    }
    // Its own default entry taken by another application: nothing is installed.
    std::ofstream(apps_dir / "velorn-dev.tool.desktop") << "[Desktop Entry]\nType=Application\nName=Squatter\n";
    fs::remove_all(apps() / "dev.tool");
    EXPECT_EQ(launch().json, R"("masaüstü kaydı başka bir uygulamanın; kurulmadı")");
    EXPECT_FALSE(fs::exists(apps() / "dev.tool/Tool.AppImage"));
    EXPECT_EQ(slurp(apps_dir / "velorn-dev.tool.desktop"), "[Desktop Entry]\nType=Application\nName=Squatter\n");
}

// Nor one the system's applications hold (flat or in a folder, as "vendor-name.desktop" names
// "vendor/name.desktop"): an entry of the user's under that id would stand in for it, for its
// launcher and as the handler of whatever types it is the default for.
TEST_F(ProgramInstall, SystemApplicationsAreNotShadowed) {
    const auto apps_dir = xdg_data() / "applications";
    const auto system = m_harness->root() / "sys-data";
    struct DataDirs {
        std::optional<std::string> saved;
        explicit DataDirs(const std::string& dirs) {
            if (const char* v = std::getenv("XDG_DATA_DIRS")) saved = v;
            ::setenv("XDG_DATA_DIRS", dirs.c_str(), 1);
        }
        ~DataDirs() {
            if (saved) ::setenv("XDG_DATA_DIRS", saved->c_str(), 1);
            else ::unsetenv("XDG_DATA_DIRS");
        }
    } dirs((m_harness->root() / "empty-data").string() + ":" + system.string());
    struct Case {
        const char* claimed;
        const char* system_file;
    };
    const Case cases[] = {
        {"firefox.desktop", "firefox.desktop"},
        {"mozilla-browser.desktop", "mozilla/browser.desktop"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.claimed);
        fs::create_directories((system / "applications" / c.system_file).parent_path());
        std::ofstream(system / "applications" / c.system_file) << "[Desktop Entry]\nType=Application\nExec=browser %u\n";
        auto record = json::parse(record_text());
        record["compat"] = {{"linux", {{"desktopId", c.claimed}}}};
        ASSERT_TRUE(download(record.dump()).resolved);
        auto a = launch();
        ASSERT_TRUE(a.resolved) << a.json;
        EXPECT_FALSE(fs::exists(apps_dir / c.claimed));
        EXPECT_EQ(json::parse(slurp(list_file()))["programs"]["dev.tool"]["launch"]["desktopId"], "velorn-dev.tool.desktop");
    }
    // The user's own folder among the system's ones: the program's own entry there is no other's.
    auto record = json::parse(record_text());
    record["compat"] = {{"linux", {{"desktopId", "acme-tool.desktop"}}}};
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(download(record.dump()).resolved);
        ASSERT_TRUE(launch().resolved);
        EXPECT_EQ(json::parse(slurp(list_file()))["programs"]["dev.tool"]["launch"]["desktopId"], "acme-tool.desktop");
        ::setenv("XDG_DATA_DIRS", (xdg_data().string() + ":" + system.string()).c_str(), 1);
    }
}

// The record's desktop id is taken only when it keeps to the entry name rule; else the default.
TEST_F(ProgramInstall, DesktopIdOutsideTheRuleIsNotTaken) {
    struct Case {
        std::string claimed;
        bool taken;
    };
    const Case cases[] = {
        {"Acme-Tool_2.0.desktop", true},
        {"a.desktop", true},
        {std::string(121, 'a') + ".desktop", true},
        {std::string(122, 'a') + ".desktop", false},
        {"-tool.desktop", false},
        {"tool name.desktop", false},
        {"ara\xC3\xA7.desktop", false},
        {"tool;x.desktop", false},
        {"tool\n.desktop", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.claimed);
        auto record = json::parse(record_text());
        record["compat"] = {{"linux", {{"desktopId", c.claimed}}}};
        ASSERT_TRUE(download(record.dump()).resolved);
        auto a = launch();
        ASSERT_TRUE(a.resolved) << a.json;
        EXPECT_EQ(json::parse(slurp(list_file()))["programs"]["dev.tool"]["launch"]["desktopId"],
                  c.taken ? c.claimed : "velorn-dev.tool.desktop");
    }
}

// An installed version with an order (numbers) is never replaced by an older package; a version of
// free text has no order and does not stop an install.
TEST_F(ProgramInstall, AnOlderPackageDoesNotReplaceANewerInstall) {
    struct Case {
        const char* installed;
        bool installs;
    };
    const Case cases[] = {
        {"2.0", false}, {"1.0.1", false}, {"v1.1", false}, {"1.0", true},
        {"0.9", true},  {"nightly", true}, {"1.0-beta", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.installed);
        ASSERT_EQ(h().call("program_installed_forget", R"({"id":"dev.tool"})").json, "null");
        const json items = json::array({{{"id", "dev.tool"}, {"version", c.installed}, {"platform", "linux-appimage"}}});
        ASSERT_TRUE(h().call("program_installed_sync", json{{"items", items}}.dump()).resolved);
        fs::remove_all(apps() / "dev.tool");
        auto a = launch();
        if (c.installs) {
            ASSERT_TRUE(a.resolved) << a.json;
            EXPECT_EQ(json::parse(slurp(list_file()))["programs"]["dev.tool"]["version"], "1.0");
        } else {
            EXPECT_EQ(a.json, R"("paket kurulu sürümden eski; kurulmadı")");
            EXPECT_FALSE(fs::exists(apps() / "dev.tool/Tool.AppImage"));
            EXPECT_EQ(json::parse(slurp(list_file()))["programs"]["dev.tool"]["version"], c.installed);
        }
    }
}

// The widget a record keeps is the store's for its version: an update drops it (the new version's is
// asked for again), a reinstall of the same version keeps it.
TEST_F(ProgramInstall, AnUpdateDoesNotKeepTheOldVersionsWidget) {
    struct Case {
        const char* installed;
        bool kept;
    };
    for (const auto& c : {Case{"0.9", false}, Case{"1.0", true}}) {
        SCOPED_TRACE(c.installed);
        ASSERT_EQ(h().call("program_installed_forget", R"({"id":"dev.tool"})").json, "null");
        const json items = json::array({{{"id", "dev.tool"}, {"version", c.installed}, {"platform", "linux-appimage"}}});
        ASSERT_TRUE(h().call("program_installed_sync", json{{"items", items}}.dump()).resolved);
        const json meta{{"id", "dev.tool"},
                        {"version", c.installed},
                        {"widget", {{"kind", "extension"}, {"extensionId", "old.widget"}, {"widgetId", "main"}}}};
        ASSERT_EQ(h().call("program_installed_meta", meta.dump()).json, "true");
        fs::remove_all(apps() / "dev.tool");
        auto a = launch();
        ASSERT_TRUE(a.resolved) << a.json;
        const auto rec = json::parse(slurp(list_file()))["programs"]["dev.tool"];
        EXPECT_EQ(rec["version"], "1.0");
        if (c.kept)
            EXPECT_EQ(rec["widget"]["extensionId"], "old.widget") << rec.dump();
        else
            EXPECT_TRUE(!rec.contains("widget") || rec["widget"].is_null()) << rec.dump();
    }
}

TEST_F(ProgramInstall, RefusedPackages) {
    // Never verified in this run.
    const auto copy = m_harness->root() / "Tool.AppImage";
    fs::copy_file(final_file(), copy);
    auto a = h().call("program_launch", json{{"path", copy.string()}}.dump());
    EXPECT_EQ(a.json, R"("Bu dosya bu oturumda doğrulanmadı; yeniden indir")");
    // Not installed: no silent install.
    EXPECT_EQ(launch({{"silent", true}}).json, R"("not_silent")");
    // The file changed after its download: never installed.
    {
        std::fstream f(final_file(), std::ios::in | std::ios::out | std::ios::binary);
        f.seekg(100);
        const char was = static_cast<char>(f.get());
        f.seekp(100);
        f.put(static_cast<char>(was ^ 1));
    }
    EXPECT_EQ(launch().json, R"("Paket özeti imzalı kayıtla uyuşmuyor; kurulmadı")");
    EXPECT_FALSE(fs::exists(apps() / "dev.tool/Tool.AppImage"));
    EXPECT_FALSE(fs::exists(list_file()));
    // Swapped for a link: not followed.
    fs::remove(final_file());
    fs::create_symlink(copy, final_file());
    EXPECT_EQ(launch().json, R"("paket düz dosya değil")");
}

TEST_F(ProgramInstall, TargetFolderThatIsALink) {
    const auto away = m_harness->root() / "away";
    fs::create_directories(away);
    fs::create_directories(apps().parent_path());
    fs::create_symlink(away, apps());
    EXPECT_EQ(launch().json, R"("paket klasörü düz klasör değil")");
    EXPECT_TRUE(fs::is_empty(away));
}

TEST_F(ProgramInstall, OtherPackageKindsAreRefused) {
    const std::string deb = "package bytes";
    ASSERT_TRUE(service().call("POST", "/__test/programs",
                               json{{"packages", {{"dev.tool/1.0/linux-deb", b64(deb)}}}}.dump()));
    const auto text = json{{"kind", "program-package"}, {"id", "dev.tool"}, {"version", "1.0"},
                           {"platform", "linux-deb"}, {"fileName", "tool.deb"}, {"size", deb.size()},
                           {"sha256", core::transfer::sha256_hex(deb)}}
                          .dump();
    auto a = h().call("program_download", json{{"id", "dev.tool"}, {"version", "1.0"}, {"platform", "linux-deb"},
                                               {"signedRecord", text}, {"signature", sign(text)}}
                                              .dump());
    ASSERT_TRUE(a.resolved) << a.json;
    auto r = h().call("program_launch", json{{"path", json::parse(a.json)["path"]}}.dump());
    EXPECT_EQ(r.json, R"("Bu paket bu işletim sisteminde kurulamaz")");
}

}  // namespace download_test
}  // namespace velorn::test
