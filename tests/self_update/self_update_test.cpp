// Self-update against the stand-in's release document, with packages signed by Debian's minisign.

#include <elf.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <thread>

#include "app/src/self_update/minisign.hpp"
#include "app/src/self_update/pending_update.hpp"
#include "app/src/self_update/progress_gate.hpp"
#include "app/src/self_update/release.hpp"
#include "app/src/self_update/appimage_install.hpp"
#include "app/src/self_update/self_update_state.hpp"
#include "app/src/crash/monitor.hpp"
#include "app/src/lib/install_kind.hpp"
#include "core/src/fs/part_owner.hpp"
#include "core/src/net/http.hpp"
#include "tests/support/app_harness.hpp"
#include "tests/support/killed_at_move.hpp"
#include "tests/support/service_fixture.hpp"

namespace velorn::test {
namespace self_update_test {

namespace fs = std::filesystem;
using nlohmann::json;
namespace su = app::self_update;

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string b64(std::string_view bytes) {
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);
    return out;
}

// A package of `size` bytes that starts as this test's own executable does (an ELF header of this
// processor), then `fill`; `machine` replaces the header's processor when given.
std::string image_of(std::size_t size, char fill, std::optional<std::uint16_t> machine = std::nullopt) {
    std::string bytes = slurp("/proc/self/exe").substr(0, sizeof(Elf64_Ehdr));
    if (machine) std::memcpy(bytes.data() + offsetof(Elf64_Ehdr, e_machine), &*machine, sizeof *machine);
    bytes.resize(std::max(size, bytes.size()), fill);
    return bytes;
}

// A minisign key pair made with Debian's minisign, and packages signed with it.
class Signer {
  public:
    static std::unique_ptr<Signer> make(const fs::path& dir) {
        if (!fs::exists("/usr/bin/minisign")) return nullptr;
        auto s = std::unique_ptr<Signer>(new Signer(dir));
        const std::string cmd = "/usr/bin/minisign -G -W -f -p " + (dir / "k.pub").string() + " -s " +
                                (dir / "k.key").string() + " >/dev/null 2>&1";
        if (std::system(cmd.c_str()) != 0) return nullptr;
        return s;
    }
    std::string public_key_file() const { return slurp(m_dir / "k.pub"); }
    // The .minisig text of `bytes` with the trusted comment `comment`.
    std::string sign(const std::string& bytes, const std::string& comment, bool legacy = false) const {
        const auto file = m_dir / "pkg";
        std::ofstream(file, std::ios::binary) << bytes;
        const std::string cmd = "/usr/bin/minisign -S " + std::string(legacy ? "-l " : "") + "-s " +
                                (m_dir / "k.key").string() + " -m " + file.string() + " -t '" + comment +
                                "' >/dev/null 2>&1";
        if (std::system(cmd.c_str()) != 0) return {};
        return slurp(m_dir / "pkg.minisig");
    }

  private:
    explicit Signer(fs::path dir) : m_dir(std::move(dir)) {}
    fs::path m_dir;
};

TEST(ProgressGate, OnePerPercentAndAlwaysTheLast) {
    auto run = [](std::uint64_t size, std::uint64_t chunk, std::uint64_t announced) {
        su::ProgressGate gate;
        std::vector<std::uint64_t> sent;
        for (std::uint64_t got = 0; got < size; got += chunk) {
            if (gate.on_chunk(std::min(chunk, size - got), announced)) sent.push_back(gate.got);
        }
        return sent;
    };
    std::vector<std::uint64_t> tens;
    for (std::uint64_t g = 10; g <= 1000; g += 10) tens.push_back(g);
    EXPECT_EQ(run(1000, 5, 1000), tens);
    EXPECT_EQ(run(99, 33, 99), (std::vector<std::uint64_t>{33, 66, 99}));
    EXPECT_EQ(run(20, 5, 0), (std::vector<std::uint64_t>{5, 10, 15, 20}));
}

TEST(Release, VersionsAndDocuments) {
    struct Row {
        const char* candidate;
        bool newer;
    };
    for (const Row r : {Row{"0.4.0", true}, Row{"v0.3.10", true}, Row{"0.3.9", false}, Row{"0.3.8", false},
                        Row{"0.3.9.1", true}, Row{"1", true}, Row{"0.4.0-beta", false}, Row{"", false},
                        Row{"0..4", false}, Row{"-1.0", false}, Row{"99999999999999999999999.0", false}}) {
        EXPECT_EQ(su::version_newer(r.candidate, "0.3.9"), r.newer) << r.candidate;
    }
    EXPECT_TRUE(su::comment_names_version("timestamp:1 version:0.4.0 file:x", "0.4.0"));
    EXPECT_FALSE(su::comment_names_version("version:0.4.0.1", "0.4.0"));
    EXPECT_FALSE(su::comment_names_version("xversion:0.4.0", "0.4.0"));
    EXPECT_FALSE(su::parse_release(R"({"version":"0.4.0","url":"http://x/p","signature":"s"})", "linux-x86_64"));
    auto r = su::parse_release(
        R"({"version":"0.4.0","url":"https://a/p","signature":"s","platforms":{"linux-x86_64":{"url":"https://b/q","signature":"t"}}})",
        "linux-x86_64");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->url, "https://b/q");
}

TEST(Minisign, SignaturesFromTheReferenceTool) {
    TempDir dir;
    auto signer = Signer::make(dir.path());
    if (!signer) GTEST_SKIP() << "Debian's minisign is not installed (scripts/deps/crash.list)";
    TempDir other_dir;
    auto other = Signer::make(other_dir.path());
    ASSERT_TRUE(other);
    const std::string body = "package bytes\n";
    auto key = su::parse_minisign_key(signer->public_key_file());
    ASSERT_TRUE(key) << key.error().text();
    // The configured form: the whole key file base64-encoded.
    ASSERT_TRUE(su::parse_minisign_key(b64(signer->public_key_file())));
    auto bytes = [](const std::string& s) {
        return std::vector<std::uint8_t>(s.begin(), s.end());
    };
    const std::string good = signer->sign(body, "version:0.4.0");
    auto verified = su::minisign_verify(*key, good, bytes(body));
    ASSERT_TRUE(verified) << verified.error().text();
    EXPECT_EQ(*verified, "version:0.4.0");
    EXPECT_TRUE(su::minisign_verify(*key, signer->sign(body, "version:0.4.0", true), bytes(body)));

    std::string comment_changed = good;
    comment_changed.replace(comment_changed.find("version:0.4.0"), 13, "version:0.5.0");
    std::string flipped = body;
    flipped[3] ^= 0x01;
    struct Row {
        const char* name;
        std::string signature;
        std::string data;
        const char* error;
    };
    for (const Row& r : std::vector<Row>{
             {"flipped byte", good, flipped, "signature_invalid: signature"},
             {"other key", other->sign(body, "version:0.4.0"), body, "signature_invalid: key id"},
             {"comment changed", comment_changed, body, "signature_invalid: trusted comment"},
             {"cut short", good.substr(0, good.size() / 2), body, "signature_invalid: format"},
             {"empty", "", body, "signature_invalid: format"},
         }) {
        auto v = su::minisign_verify(*key, r.signature, bytes(r.data));
        ASSERT_FALSE(v) << r.name;
        EXPECT_EQ(v.error().text(), r.error) << r.name;
    }
}

class SelfUpdate : public ServiceTest {
  protected:
    void SetUp() override {
        ServiceTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        signer = Signer::make(keys.path());
        if (!signer) GTEST_SKIP() << "Debian's minisign is not installed (scripts/deps/crash.list)";
        core::net::HttpClientOptions o;
        o.extra_ca_file = service().ca_file();
        o.resolve = {service().curl_resolve_entry()};
        auto made = core::net::make_http_client(o);
        ASSERT_TRUE(made) << made.error().text();
        client = std::shared_ptr<core::net::HttpClient>(std::move(*made));
        h = std::make_unique<AppHarness>();
        state = h->app().states().get<su::SelfUpdateState>();
        slot = h->app().states().get<su::PendingUpdateSlot>();
        ASSERT_TRUE(state && slot);
        configure("appimage");
        image = h->root() / "apps/Velorn.AppImage";
        fs::create_directories(image.parent_path());
        std::ofstream(image) << "old image";
        slot->set_installer([this](const su::PendingUpdate& u) { return su::install_appimage(image, u.bytes); });
        service().clear_requests();
    }
    void TearDown() override { h.reset(); }

    void configure(const std::string& kind) {
        su::UpdaterConfig c;
        c.endpoint = service().base_url() + "/updates/latest.json";
        c.public_key = b64(signer->public_key_file());
        c.running_version = "0.3.9";
        c.platform_key = "linux-x86_64";
        c.client = client;
        c.download_dir = download_dir();
        c.max_package_bytes = max_package_bytes;
        state->configure(kind, c);
    }
    fs::path download_dir() const { return keys.path() / "download"; }

    // Announces `version` with a package named `name` whose bytes and signature are given.
    void announce(const std::string& version, const std::string& package, const std::string& signature,
                  json extra = json::object()) {
        json spec = extra;
        spec["release"] = {{"version", version},
                           {"url", service().base_url() + "/updates/packages/p-" + version},
                           {"signature", signature}};
        spec["packages"] = {{"p-" + version, b64(package)}};
        auto r = service().call("POST", "/__test/updates", spec.dump());
        ASSERT_TRUE(r && r->status == 200);
    }

    std::size_t package_requests() const {
        std::size_t n = 0;
        for (const auto& e : service().requests()) n += e["path"].get<std::string>().starts_with("/updates/packages/");
        return n;
    }

    TempDir keys;
    std::uint64_t max_package_bytes = 1024ull * 1024 * 1024;
    std::unique_ptr<Signer> signer;
    std::shared_ptr<core::net::HttpClient> client;
    std::unique_ptr<AppHarness> h;
    std::shared_ptr<su::SelfUpdateState> state;
    std::shared_ptr<su::PendingUpdateSlot> slot;
    fs::path image;
};

TEST_F(SelfUpdate, PrepareThenInstallAtExit) {
    std::string package = image_of(200'000, '\0');
    for (std::size_t i = sizeof(Elf64_Ehdr); i < package.size(); ++i) package[i] = static_cast<char>(i * 7);
    announce("0.4.0", package, signer->sign(package, "version:0.4.0"), {{"chunk", 4096}});
    EXPECT_EQ(h->call("self_update_pending").json, "null");
    auto prepared = h->call("self_update_prepare");
    ASSERT_TRUE(prepared.resolved) << prepared.json;
    EXPECT_EQ(prepared.json, R"("0.4.0")");
    EXPECT_EQ(h->call("self_update_pending").json, R"("0.4.0")");

    const auto events = h->shell().emitted_named("self-update-progress");
    ASSERT_FALSE(events.empty());
    std::uint64_t previous = 0;
    for (const auto& e : events) {
        EXPECT_EQ(e.window, "main");
        auto p = json::parse(e.payload);
        EXPECT_EQ(p["total"], package.size());
        EXPECT_GT(p["got"].get<std::uint64_t>(), previous);
        previous = p["got"];
    }
    EXPECT_EQ(previous, package.size());
    EXPECT_LE(events.size(), 101u);

    // The same version again: answered from the slot, nothing downloaded, no event.
    h->shell().clear_events();
    const auto before = package_requests();
    EXPECT_EQ(h->call("self_update_prepare").json, R"("0.4.0")");
    EXPECT_EQ(package_requests(), before);
    EXPECT_TRUE(h->shell().emitted_named("self-update-progress").empty());

    // No newer release: the waiting update stays.
    ASSERT_TRUE(service().call("POST", "/__test/updates", R"({"release":null})"));
    EXPECT_EQ(h->call("self_update_prepare").json, "null");
    EXPECT_EQ(h->call("self_update_pending").json, R"("0.4.0")");

    // The final exit marks the clean exit, then replaces the image whole.
    h->shell().finish_exit();
    EXPECT_EQ(slurp(image), package);
    struct stat st {};
    ASSERT_EQ(::stat(image.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_FALSE(slot->has());
    auto monitor = h->app().states().get<app::crash::CrashMonitor>();
    EXPECT_FALSE(fs::exists(*monitor->store().folder() / "running"));
    for (const auto& e : fs::directory_iterator(image.parent_path()))
        EXPECT_EQ(e.path().filename(), "Velorn.AppImage");  // no temporary file left
}

// The answer for a package that is not an executable of this processor.
std::string not_for_this_machine() {
    const auto m = static_cast<unsigned char>(image_of(64, 0)[18]);
    const std::string name = m == EM_X86_64 ? "x86_64" : m == EM_AARCH64 ? "aarch64" : "?";
    return "\"update_invalid: the package is not an executable for this processor (" + name + ")\"";
}

TEST_F(SelfUpdate, RefusedPackagesAndCalls) {
    const std::string package = image_of(5000, 'p');
    const std::string old_package = image_of(5000, 'o');
    struct Row {
        const char* name;
        std::function<void()> prepare;
        std::string answer;
        bool package_requested;
        // The answer's start only: the rest is the transfer library's own text.
        bool answer_is_start = false;
    };
    std::string flipped = package;
    flipped[4000] ^= 0x20;
    const std::vector<Row> rows{
        {"flipped byte", [&] { announce("0.4.0", flipped, signer->sign(package, "version:0.4.0")); },
         R"("signature_invalid: signature")", true},
        {"older version announced", [&] { announce("0.3.5", old_package, signer->sign(old_package, "version:0.3.5")); },
         "null", false},
        {"older signed package relabelled",
         [&] { announce("0.4.0", old_package, signer->sign(old_package, "version:0.3.5")); },
         R"("version_mismatch: the signed comment does not name 0.4.0")", true},
        {"package for another processor",
         [&] {
             const auto other = image_of(5000, 'p', image_of(64, 0)[18] == EM_X86_64 ? EM_AARCH64 : EM_X86_64);
             announce("0.4.0", other, signer->sign(other, "version:0.4.0"));
         },
         not_for_this_machine(), true},
        {"package that is no executable",
         [&] {
             const std::string text(5000, 'p');
             announce("0.4.0", text, signer->sign(text, "version:0.4.0"));
         },
         not_for_this_machine(), true},
        // A body that stops part-way, with its length told or not, is never taken for the package.
        {"cut short", [&] { announce("0.4.0", package, signer->sign(package, "version:0.4.0"), {{"cutAfter", 2500}}); },
         R"("net:other: )", true, true},
        {"cut short without a length",
         [&] {
             announce("0.4.0", package, signer->sign(package, "version:0.4.0"), {{"noLength", true}, {"cutAfter", 2500}});
         },
         R"("net:other: )", true, true},
        {"package missing", [&] {
             announce("0.4.0", package, signer->sign(package, "version:0.4.0"));
             ASSERT_TRUE(service().call("POST", "/__test/updates",
                                        json{{"release", {{"version", "0.4.0"},
                                                          {"url", service().base_url() + "/updates/packages/none"},
                                                          {"signature", "x"}}}}.dump()));
         },
         R"("update_http: 404")", true},
        {"not JSON", [&] { ASSERT_TRUE(service().call("POST", "/__test/updates", R"({"release":"x"})")); },
         R"("update_invalid: release document is not a JSON object")", false},
        {"standard copy", [&] { configure("standard"); }, R"("not_direct:standard")", false},
        {"package-managed copy", [&] { configure("deb"); }, R"("not_direct:deb")", false},
        {"store copy", [&] { configure("store"); }, R"("not_direct:store")", false},
        {"another download running",
         [&] {
             announce("0.4.0", package, signer->sign(package, "version:0.4.0"));
             state->busy = true;
         },
         R"("busy")", false},
    };
    for (const auto& row : rows) {
        configure("appimage");
        state->busy = false;
        row.prepare();
        service().clear_requests();
        const std::string answer = h->call("self_update_prepare").json;
        if (row.answer_is_start)
            EXPECT_TRUE(answer.starts_with(row.answer)) << row.name << ": " << answer;
        else
            EXPECT_EQ(answer, row.answer) << row.name;
        EXPECT_EQ(package_requests() > 0, row.package_requested) << row.name;
        if (std::string(row.name) == "standard copy" || std::string(row.name) == "store copy") {
            EXPECT_TRUE(service().requests().empty()) << row.name;  // no request at all
        }
        EXPECT_EQ(h->call("self_update_pending").json, "null") << row.name;
        std::error_code ec;
        for (fs::directory_iterator it(download_dir(), ec), end; !ec && it != end; it.increment(ec))
            ADD_FAILURE() << row.name << ": left in the download folder: " << it->path().filename();
    }
    // A failed download released the guard.
    state->busy = false;
    configure("appimage");
    announce("0.4.0", package, signer->sign(package, "version:0.4.0"), {{"noLength", true}, {"chunk", 1000}});
    h->shell().clear_events();
    EXPECT_EQ(h->call("self_update_prepare").json, R"("0.4.0")");
    for (const auto& e : h->shell().emitted_named("self-update-progress"))
        EXPECT_EQ(json::parse(e.payload)["total"], 0) << e.payload;
    EXPECT_FALSE(state->busy.load());

    // Other windows: refused before anything happens.
    service().clear_requests();
    for (const char* cmd : {"self_update_prepare", "self_update_pending", "self_update_discard", "self_update_install_now"}) {
        EXPECT_EQ(h->call(cmd, "{}", "pip-1").json, R"("forbidden")") << cmd;
    }
    EXPECT_TRUE(service().requests().empty());
    EXPECT_EQ(h->call("self_update_pending").json, R"("0.4.0")");
    EXPECT_EQ(h->call("self_update_discard").json, "null");
    EXPECT_EQ(h->call("self_update_discard").json, "null");
    EXPECT_EQ(h->call("self_update_pending").json, "null");
    EXPECT_EQ(h->call("self_update_install_now").json, R"("no_pending")");
}

TEST_F(SelfUpdate, InstallNowReplacesTheImageAndRestarts) {
    const std::string package = image_of(3000, 'n');
    announce("0.5.0", package, signer->sign(package, "version:0.5.0"));
    ASSERT_EQ(h->call("self_update_prepare").json, R"("0.5.0")");
    EXPECT_EQ(h->call("self_update_install_now").json, "null");
    EXPECT_EQ(slurp(image), package);
    EXPECT_TRUE(h->shell().restarted());
    auto monitor = h->app().states().get<app::crash::CrashMonitor>();
    EXPECT_TRUE(monitor->exiting());
    EXPECT_FALSE(fs::exists(*monitor->store().folder() / "running"));
}

// With 0.5.0 waiting, a genuinely signed release that is newer than the running 0.3.9 but not newer
// than the waiting one is not taken: nothing is downloaded, and 0.5.0 is what the exit installs.
TEST_F(SelfUpdate, AnOlderSignedReleaseDoesNotReplaceTheWaitingOne) {
    const std::string newer = image_of(4000, '5');
    announce("0.5.0", newer, signer->sign(newer, "version:0.5.0"));
    ASSERT_EQ(h->call("self_update_prepare").json, R"("0.5.0")");
    for (const char* older : {"0.4.0", "v0.5.0", "0.4.9.9"}) {
        const std::string package = image_of(4000, 'o');
        announce(older, package, signer->sign(package, std::string("version:") + older));
        service().clear_requests();
        EXPECT_EQ(h->call("self_update_prepare").json, "null") << older;
        EXPECT_EQ(package_requests(), 0u) << older;
        EXPECT_EQ(h->call("self_update_pending").json, R"("0.5.0")") << older;
    }
    // A newer one still replaces it.
    const std::string newest = image_of(4000, '6');
    announce("0.6.0", newest, signer->sign(newest, "version:0.6.0"));
    EXPECT_EQ(h->call("self_update_prepare").json, R"("0.6.0")");
    h->shell().finish_exit();
    EXPECT_EQ(slurp(image), newest);
}

// The package is streamed to a file of its own and read back whole once: a package over the limit fails
// as it arrives, with or without a length, and nothing is left of it.
TEST_F(SelfUpdate, APackageOverTheLimitFailsAndLeavesNothing) {
    max_package_bytes = 100'000;
    configure("appimage");
    const std::string big(300'000, 'b');
    for (bool no_length : {true, false}) {
        announce("0.4.0", big, signer->sign(big, "version:0.4.0"), {{"noLength", no_length}, {"chunk", 8192}});
        EXPECT_EQ(h->call("self_update_prepare").json, R"("too_large: answer over 100000 bytes")") << no_length;
        EXPECT_EQ(h->call("self_update_pending").json, "null");
        EXPECT_FALSE(state->busy.load());
        EXPECT_TRUE(fs::is_empty(download_dir())) << no_length;
    }
    // A part file a process left when it ended mid-download goes with the next download; one that a
    // running process writes (this one's mark stands for another instance) stays.
    const std::string mark = core::fs::this_process_mark();
    const auto left = download_dir() / "package-0123.part";
    const auto live = download_dir() / "package-4567.part";
    for (const auto& [path, owner] : {std::pair{left, mark.substr(0, mark.find(' ')) + " " + std::to_string(::getpid()) + " 0"},
                                      std::pair{live, mark}}) {
        std::ofstream(path) << "partial";
        if (::setxattr(path.c_str(), "user.velorn.part-owner", owner.data(), owner.size(), 0) != 0)
            GTEST_SKIP() << "no user attributes on " << download_dir();
    }
    // Without a mark (no user attributes), one unchanged for longer than a live download leaves it goes.
    const auto unmarked_old = download_dir() / "package-89ab.part";
    const auto unmarked_new = download_dir() / "package-cdef.part";
    for (const auto& path : {unmarked_old, unmarked_new}) std::ofstream(path) << "partial";
    fs::last_write_time(unmarked_old, fs::file_time_type::clock::now() - std::chrono::minutes(10));
    const std::string fits = image_of(100'000, 'f');
    announce("0.4.0", fits, signer->sign(fits, "version:0.4.0"), {{"noLength", true}, {"chunk", 8192}});
    EXPECT_EQ(h->call("self_update_prepare").json, R"("0.4.0")");
    EXPECT_FALSE(fs::exists(left));
    EXPECT_FALSE(fs::exists(unmarked_old));
    EXPECT_EQ(slurp(live), "partial");
    EXPECT_EQ(slurp(unmarked_new), "partial");
    fs::remove(live);
    fs::remove(unmarked_new);
    EXPECT_TRUE(fs::is_empty(download_dir()));
    h->shell().finish_exit();
    EXPECT_EQ(slurp(image), fits);
}

// A link in the place of the download folder is not followed: the folder it names keeps its mode and
// gets no file, and the download fails.
TEST_F(SelfUpdate, ALinkInThePlaceOfTheDownloadFolderIsNotFollowed) {
    const auto elsewhere = keys.path() / "shared";
    fs::create_directories(elsewhere);
    fs::permissions(elsewhere, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
    fs::create_directory_symlink(elsewhere, download_dir());
    const std::string package = image_of(3000, 'l');
    announce("0.4.0", package, signer->sign(package, "version:0.4.0"));
    const std::string answer = h->call("self_update_prepare").json;
    EXPECT_EQ(answer.rfind("\"io: ", 0), 0u) << answer;
    EXPECT_EQ(h->call("self_update_pending").json, "null");
    EXPECT_EQ(fs::status(elsewhere).permissions() & fs::perms::all,
              fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                  fs::perms::others_exec);
    EXPECT_TRUE(fs::is_empty(elsewhere));
}

// The exit writes the new image to its end on its own thread: no step time limit can end the process
// under a half-written image.
TEST_F(SelfUpdate, TheExitInstallsOnItsOwnThreadToTheEnd) {
    const std::string package = image_of(3000, 'w');
    announce("0.4.0", package, signer->sign(package, "version:0.4.0"));
    ASSERT_EQ(h->call("self_update_prepare").json, R"("0.4.0")");
    std::optional<std::thread::id> installed_on;
    slot->set_installer([&](const su::PendingUpdate& u) {
        installed_on = std::this_thread::get_id();
        return su::install_appimage(image, u.bytes);
    });
    h->shell().finish_exit();
    EXPECT_EQ(installed_on, std::this_thread::get_id());
    EXPECT_EQ(slurp(image), package);
}

TEST(PendingUpdateSlot, OnlyANewerVersionReplacesTheWaitingOne) {
    su::PendingUpdateSlot slot;
    EXPECT_TRUE(slot.put_if_newer({"0.5.0", {5}}));
    EXPECT_FALSE(slot.put_if_newer({"0.4.0", {4}}));
    EXPECT_FALSE(slot.put_if_newer({"0.5.0", {6}}));
    EXPECT_EQ(slot.version(), "0.5.0");
    EXPECT_TRUE(slot.put_if_newer({"0.5.1", {7}}));
    EXPECT_EQ(slot.take()->bytes, std::vector<std::uint8_t>{7});
}

// Only the image this executable runs from is ever replaced: a program started from another AppImage's
// program inherits that one's APPIMAGE and APPDIR.
TEST(AppImageCopy, TheImageIsOursOnlyWhenThisExecutableRunsFromItsMount) {
    const struct {
        const char* name;
        const char* appimage;
        const char* appdir;
        const char* exe;
        std::string image;  // "" for none
    } cases[] = {
        {"RunsFromTheMount", "/home/u/Velorn.AppImage", "/tmp/.mount_VelornAb", "/tmp/.mount_VelornAb/usr/bin/velorn",
         "/home/u/Velorn.AppImage"},
        {"InheritedFromAnotherImage", "/home/u/Editor.AppImage", "/tmp/.mount_EditorCd", "/usr/bin/velorn", ""},
        {"SiblingMountWithTheSamePrefix", "/home/u/Editor.AppImage", "/tmp/.mount_Ed",
         "/tmp/.mount_Edx/usr/bin/velorn", ""},
        {"DotDotOutOfTheMount", "/home/u/Editor.AppImage", "/tmp/.mount_Ed", "/tmp/.mount_Ed/../bin/velorn", ""},
        {"TheMountItself", "/home/u/Velorn.AppImage", "/tmp/.mount_V", "/tmp/.mount_V", ""},
        {"RelativeImage", "Velorn.AppImage", "/tmp/.mount_V", "/tmp/.mount_V/usr/bin/velorn", ""},
        {"NoMount", "/home/u/Velorn.AppImage", "", "/tmp/.mount_V/usr/bin/velorn", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(app::lib::appimage_path_of(c.appimage, c.appdir, c.exe), c.image) << c.name;
}

// What an install left when its process ended mid-write goes at the next start; a running install's
// file (another instance's exit install) and nobody else's files do not.
TEST(AppImageInstall, AnEndedInstallsTemporaryFileIsRemoved) {
    TempDir dir;
    const auto image = dir / "Velorn.AppImage";
    std::ofstream(image) << "old";
    const auto mark_as = [](const fs::path& p, const std::string& owner) {
        return ::setxattr(p.c_str(), "user.velorn.part-owner", owner.data(), owner.size(), 0) == 0;
    };
    const auto stale = dir / ".Velorn.AppImage.update-0123456789abcdef";
    const auto running = dir / ".Velorn.AppImage.update-fedcba9876543210";
    std::ofstream(stale) << "half an image";
    std::ofstream(running) << "an image being written";
    if (!mark_as(stale, "00000000-0000-0000-0000-000000000000 1 1") ||
        !mark_as(running, core::fs::this_process_mark()))
        GTEST_SKIP() << "no user attributes on " << dir.path();
    const std::vector<fs::path> others{running,
                                       dir / ".Velorn.AppImage.update-00000000000000aa",  // unmarked
                                       dir / ".Velorn.AppImage.update-1", dir / ".0123456789abcdef.tmp",
                                       dir / ".Other.AppImage.update-0123456789abcdef", dir / "Other.AppImage"};
    for (const auto& p : others)
        if (!fs::exists(p)) std::ofstream(p) << "not ours";
    su::remove_stale_update_images(image);
    EXPECT_FALSE(fs::exists(stale));
    for (const auto& p : others) EXPECT_TRUE(fs::exists(p)) << p;
    EXPECT_EQ(slurp(image), "old");

    ASSERT_TRUE(su::install_appimage(image, std::vector<std::uint8_t>{'n', 'e', 'w'}));
    EXPECT_EQ(slurp(image), "new");
    char owner[256];
    EXPECT_LT(::getxattr(image.c_str(), "user.velorn.part-owner", owner, sizeof owner), 0);  // the image keeps no mark
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, others.size() + 1);  // no temporary file of the install stays
}

// An install killed as it renames the new image into place leaves its temporary file marked as an
// ended install's: the next start removes it.
TEST(AppImageInstall, AnInstallKilledAtTheRenameLeavesAFileTheNextStartRemoves) {
    TempDir dir;
    const auto image = dir / "Velorn.AppImage";
    std::ofstream(image) << "old";
    ASSERT_TRUE(run_killed_at_move([&] { (void)su::install_appimage(image, std::vector<std::uint8_t>{'n'}); }));
    std::vector<fs::path> left;
    for (const auto& e : fs::directory_iterator(dir.path()))
        if (e.path() != image) left.push_back(e.path());
    ASSERT_EQ(left.size(), 1u);
    char owner[256];
    if (::getxattr(left[0].c_str(), "user.velorn.part-owner", owner, sizeof owner) < 0 && errno == ENOTSUP)
        GTEST_SKIP() << "no user attributes on " << dir.path();
    su::remove_stale_update_images(image);
    EXPECT_FALSE(fs::exists(left[0]));
    EXPECT_EQ(slurp(image), "old");
}

// The update replaces the image this copy started from, never a file put in its place since (a newer
// copy the user saved there) nor an image the user removed.
TEST(AppImageInstall, OnlyTheImageThisCopyStartedFromIsReplaced) {
    const struct {
        const char* name;
        std::function<void(const fs::path&)> meanwhile;
        std::optional<std::string> left;  // the image's content after the install, none when absent
    } cases[] = {
        {"unchanged", [](const fs::path&) {}, "new"},
        {"replaced",
         [](const fs::path& image) {
             std::ofstream(image.string() + ".saved") << "newer";
             fs::rename(image.string() + ".saved", image);
         },
         "newer"},
        {"removed", [](const fs::path& image) { fs::remove(image); }, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto image = dir / "Velorn.AppImage";
        std::ofstream(image) << "old";
        const auto started_from = su::image_file_of(image);
        ASSERT_TRUE(started_from);
        c.meanwhile(image);
        const auto r = su::install_appimage(image, std::vector<std::uint8_t>{'n', 'e', 'w'}, started_from);
        EXPECT_EQ(r.has_value(), c.left == "new");
        if (!r) {
            EXPECT_EQ(r.error().code, "install_failed");
        }
        if (c.left) {
            EXPECT_EQ(slurp(image), *c.left);
        } else {
            EXPECT_FALSE(fs::exists(image));
        }
        std::size_t entries = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
        EXPECT_EQ(entries, c.left ? 1u : 0u);  // no temporary file stays
    }
}

TEST(AppImageInstall, AFailedWriteLeavesTheOldImage) {
    TempDir dir;
    const auto image = dir / "ro/Velorn.AppImage";
    fs::create_directories(image.parent_path());
    std::ofstream(image) << "old";
    EXPECT_FALSE(su::install_appimage("", std::vector<std::uint8_t>{1}));
    if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
    fs::permissions(image.parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
    auto r = su::install_appimage(image, std::vector<std::uint8_t>{1, 2, 3});
    fs::permissions(image.parent_path(), fs::perms::owner_all);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "install_failed");
    EXPECT_EQ(slurp(image), "old");
}

}  // namespace self_update_test
}  // namespace velorn::test
