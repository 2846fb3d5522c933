// Stored files against the stand-in service: fetch, download, re-encryption, move-out and the API proxy.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "app/src/pathguard/path_guard.hpp"
#include "core/src/fs/part_owner.hpp"
#include "core/src/net/service_http.hpp"
#include "core/src/secure/area/enc_meta.hpp"
#include "core/src/secure/area/file_crypt.hpp"
#include "core/src/secure/area/primitives.hpp"
#include "core/src/secure/area/secure_state.hpp"
#include "core/src/secure/area/text_codec.hpp"
#include "core/src/sync/state.hpp"
#include "tests/support/app_harness.hpp"
#include "tests/support/core_task.hpp"
#include "tests/support/link_swap.hpp"
#include "tests/support/masked_secret.hpp"
#include "tests/support/service_fixture.hpp"

namespace velorn::test::secure_app {
namespace {

namespace cs = core::secure::area;

class SecureFilesTest : public ServiceTest {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        core::net::set_service_http_options(
            {.extra_ca_file = service().ca_file(), .resolve = {service().curl_resolve_entry()}});
        service().add_users(nlohmann::json{{"token", "tok"}, {"device", "5"}, {"key", "dev-key"}, {"userId", 7}});
        open_app();
    }

    // The application with the Secure Area unlocked under `master`, talking to the stand-in.
    void open_app() {
        h = std::make_unique<AppHarness>();
        sync_as_device(*h, 5, "dev-key");
        ASSERT_TRUE(call("secure_init", {{"api", service().base_url()}}).first);
        ASSERT_TRUE(state()->install_key_if_current(master, state()->generation()));
    }

    std::pair<bool, nlohmann::json> call(const std::string& command, const nlohmann::json& args) {
        auto a = h->call(command, args.dump());
        return {a.resolved, nlohmann::json::parse(a.json)};
    }
    std::shared_ptr<cs::SecureState> state() { return h->app().states().get<cs::SecureState>(); }

    // Encrypts `plain`, stores it on the service as `id`; the three texts that travel with it.
    cs::EncryptedFile store(const std::string& id, const std::string& plain) {
        const auto dir = h->root().path();
        std::ofstream(dir / "plain", std::ios::binary | std::ios::trunc) << plain;
        std::filesystem::remove(dir / "sealed");
        auto enc = cs::secure_encrypt_file(master, dir / "plain", dir / "sealed", "text/plain", cs::random_id16());
        EXPECT_TRUE(enc);
        std::ifstream in(dir / "sealed", std::ios::binary);
        const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        put(id, bytes);
        return *enc;
    }
    void put(const std::string& id, const std::string& bytes) {
        auto r = service().call("POST", "/__test/secure/files",
                                nlohmann::json{{"id", id}, {"base64", cs::b64_encode(cs::as_bytes(bytes))}}.dump());
        ASSERT_TRUE(r);
    }
    nlohmann::json fetch_args(const cs::EncryptedFile& e, const std::string& id, std::uint64_t max = 1 << 20) {
        return {{"token", "tok"},        {"path", "/storage/download/" + id}, {"wrappedKey", e.wrapped_key},
                {"encMeta", e.enc_meta}, {"encOid", e.oid},                   {"maxBytes", max}};
    }
    std::size_t secure_temp_files() {
        std::error_code ec;
        std::size_t n = 0;
        for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(h->app().dirs().cache / "secure", ec)) ++n;
        return n;
    }

    // `command` meets an answer of `flood` bytes: it fails "too_large", stops reading before the end
    // and leaves no temporary file.
    void expect_flood_stopped(const std::string& command, const nlohmann::json& args, std::int64_t flood) {
        service().clear_requests();
        service().set_faults({{"path", "/storage/download/big"}, {"flood", flood}});
        const auto answer = call(command, args);
        EXPECT_FALSE(answer.first);
        EXPECT_EQ(answer.second, "too_large");
        ASSERT_TRUE(test::core_task::eventually([&] {
            const auto logged = service().requests();
            return !logged.empty() && logged[0].contains("flooded");
        }));
        EXPECT_LT(service().requests()[0]["flooded"].get<std::int64_t>(), flood) << "the client stopped reading";
        service().clear_faults();
        EXPECT_EQ(secure_temp_files(), 0u);
    }

    std::unique_ptr<AppHarness> h;
    cs::Key32 master = cs::random_key32();
};

TEST_F(SecureFilesTest, FetchDecryptsWithinTheBound) {
    const std::string plain("merhaba dünya\0\xff\x01", 17);
    const auto e = store("f1", plain);
    // The bytes themselves, not JSON.
    const CallAnswer a = h->call("secure_fetch", fetch_args(e, "f1").dump());
    ASSERT_TRUE(a.resolved) << a.json;
    EXPECT_EQ(a.bytes, std::optional<std::string>(plain));
    EXPECT_EQ(secure_temp_files(), 0u);

    struct Case {
        nlohmann::json args;
        std::string error;
    };
    auto with = [&](const char* key, nlohmann::json v) {
        auto args = fetch_args(e, "f1");
        args[key] = std::move(v);
        return args;
    };
    std::string tampered_meta = e.enc_meta;
    const std::vector<Case> cases = {
        {with("maxBytes", 1), "too_large"},
        {with("path", "/storage/../x"), "geçersiz yol"},
        {with("path", "/storage/download/none"), "dosya yok"},
        {with("encOid", cs::oid_text(cs::random_id16())), "oid_mismatch_local"},
        {with("encOid", nullptr), "oid_missing"},
        {with("wrappedKey", store("f2", "başka").wrapped_key), "dosya anahtarı çözülemedi (başka bir kasaya ya da öğeye ait olabilir)"},
    };
    for (const auto& c : cases) {
        auto r = call("secure_fetch", c.args);
        EXPECT_FALSE(r.first) << c.args;
        EXPECT_EQ(r.second, c.error) << c.args;
    }
    put("f3", "this is not a stored file at all");
    EXPECT_EQ(call("secure_fetch", fetch_args(e, "f3")).second, "içerik doğrulanamadı (bozuk ya da değiştirilmiş)");
    EXPECT_EQ(secure_temp_files(), 0u);
    state()->lock_now();
    EXPECT_EQ(call("secure_fetch", fetch_args(e, "f1")).second, "locked");
}

// A version 1 record names no object id to compare a given one with, but a given one must read as an
// object id: every command that opens a stored file refuses one that does not.
TEST_F(SecureFilesTest, AVersionOneFileTakesOnlyAWellFormedObjectId) {
    const std::string plain = "eski biçim";
    const cs::Key32 file_key = cs::random_key32();
    const auto wrapped = cs::wrap_file_key(master, file_key, {});
    ASSERT_TRUE(wrapped);
    // One chunk, the last: nonce = the record's prefix | 0, associated data the last-chunk byte alone.
    const std::uint8_t nonce[cs::k_nonce_size] = {1, 1, 2, 3, 5, 8, 13, 21, 0, 0, 0, 0};
    const std::uint8_t last[] = {1};
    std::string sealed(plain.size() + cs::k_tag_size, '\0');
    ASSERT_TRUE(cs::gcm_seal(file_key, nonce, cs::as_bytes(plain), cs::ByteView(last, 1),
                             reinterpret_cast<std::uint8_t*>(sealed.data())));
    put("old1", sealed);
    const cs::EncryptedFile e{.wrapped_key = *wrapped,
                              .enc_meta = R"({"alg":"AES-256-GCM","v":1,"nonce":"AQECAwUIDRU=","chunk":4096})"};
    const auto folder = h->root().path() / "granted";
    std::filesystem::create_directories(folder);
    h->app().states().get<app::pathguard::PathGuard>()->add_root(std::filesystem::canonical(folder));

    for (const nlohmann::json& oid : {nlohmann::json(nullptr), nlohmann::json(""), nlohmann::json(cs::oid_text(cs::random_id16()))}) {
        auto args = fetch_args(e, "old1");
        args["encOid"] = oid;
        const CallAnswer a = h->call("secure_fetch", args.dump());
        ASSERT_TRUE(a.resolved) << oid << " " << a.json;
        EXPECT_EQ(a.bytes, std::optional<std::string>(plain));
    }
    auto download = fetch_args(e, "old1");
    download.erase("maxBytes");
    download["dest"] = (folder / "old.bin").string();
    const nlohmann::json move_out = {{"token", "tok"},        {"fileId", "old1"},
                                     {"wrappedKey", e.wrapped_key}, {"encMeta", e.enc_meta},
                                     {"query", "name=a&confirmPlain=true"}};
    for (const auto& [command, base] : {std::pair{"secure_fetch", fetch_args(e, "old1")},
                                        std::pair{"secure_download", download}, std::pair{"secure_move_out", move_out}}) {
        for (const char* bad : {"kısa", "AAAAAAAAAAAAAAAAAAAAA=", " "}) {
            auto args = base;
            args["encOid"] = bad;
            const CallAnswer a = h->call(command, args.dump());  // a fetch that opens answers bytes
            ASSERT_FALSE(a.resolved) << command << " " << bad;
            EXPECT_EQ(nlohmann::json::parse(a.json), "oid geçersiz") << command << " " << bad;
        }
    }
    EXPECT_TRUE(std::filesystem::is_empty(folder));
    const auto uploads = service().call("GET", "/__test/secure/uploads");
    ASSERT_TRUE(uploads);
    EXPECT_TRUE(nlohmann::json::parse(uploads->body).empty()) << "nothing moved out";
    EXPECT_EQ(secure_temp_files(), 0u);
}

TEST_F(SecureFilesTest, DownloadGoesToAGrantedNewFileOnly) {
    const auto e = store("d1", std::string(3 * 1048576 + 11, 'x'));
    const auto folder = h->root().path() / "granted";
    std::filesystem::create_directories(folder);
    h->app().states().get<app::pathguard::PathGuard>()->add_root(std::filesystem::canonical(folder));
    auto args = fetch_args(e, "d1");
    args.erase("maxBytes");
    args["dest"] = (folder / "out.bin").string();
    auto a = call("secure_download", args);
    ASSERT_TRUE(a.first) << a.second;
    EXPECT_EQ(a.second, 3 * 1048576 + 11);
    EXPECT_EQ(std::filesystem::file_size(folder / "out.bin"), 3u * 1048576 + 11);
    EXPECT_EQ(call("secure_download", args).second, "exists");
    args["dest"] = (h->root().path() / "elsewhere.bin").string();
    EXPECT_FALSE(call("secure_download", args).first);
    args["dest"] = (folder / "missing" / "x.bin").string();
    EXPECT_EQ(call("secure_download", args).second, "io: " + Error::from_errno(ENOENT).text());
    args["dest"] = (folder / "bad.bin").string();
    args["encOid"] = cs::oid_text(cs::random_id16());
    EXPECT_EQ(call("secure_download", args).second, "oid_mismatch_local");
    for (const auto& f : std::filesystem::directory_iterator(folder)) EXPECT_EQ(f.path().filename(), "out.bin");
    EXPECT_EQ(secure_temp_files(), 0u);
}

// The granted folder of a download keeps trading places with a link to a folder outside: no plaintext
// is ever written there.
TEST_F(SecureFilesTest, ADownloadFolderSwappedForALinkIsNeverWrittenThrough) {
    const auto e = store("d3", "düz metin");
    const auto folder = h->root().path() / "granted";
    const auto outside = h->root().path() / "outside";
    std::filesystem::create_directories(folder / "sw");
    std::filesystem::create_directories(outside);
    h->app().states().get<app::pathguard::PathGuard>()->add_root(std::filesystem::canonical(folder));
    auto args = fetch_args(e, "d3");
    args.erase("maxBytes");
    {
        auto swap = LinkSwap::start(folder, "sw", outside);
        ASSERT_TRUE(swap);
        for (int i = 0; i < 300; ++i) {
            args["dest"] = (folder / "sw" / ("out" + std::to_string(i))).string();
            call("secure_download", args);
            ASSERT_TRUE(std::filesystem::is_empty(outside)) << "attempt " << i;
        }
    }
    args["dest"] = (folder / "sw" / "last").string();
    ASSERT_TRUE(call("secure_download", args).first);
    EXPECT_EQ(std::filesystem::file_size(folder / "sw" / "last"), std::string("düz metin").size());
}

// A crash leaves its partial plaintext beside the target: the next download into that folder removes
// it when its writer is gone, and keeps a running writer's and an unmarked file.
TEST_F(SecureFilesTest, ADownloadRemovesTheDeadWritersPartialFiles) {
    const auto e = store("d2", "düz metin");
    const auto folder = h->root().path() / "granted";
    std::filesystem::create_directories(folder);
    h->app().states().get<app::pathguard::PathGuard>()->add_root(std::filesystem::canonical(folder));
    const std::string mine = core::fs::this_process_mark();
    const std::string dead = mine.substr(0, mine.find(' ')) + " " + std::to_string(::getpid()) + " 0";
    struct Part {
        std::filesystem::path path;
        std::optional<std::string> mark;
        bool stays;
    };
    const std::vector<Part> parts = {
        {folder / "old.bin.00000000000000aa.vlpart", dead, false},
        {folder / "out.bin.00000000000000bb.vlpart", dead, false},
        {folder / "live.bin.00000000000000cc.vlpart", mine, true},
        {folder / "other.bin.00000000000000dd.vlpart", std::nullopt, true},
        {folder / "old.bin.vlpart", dead, true},
    };
    for (const auto& p : parts) {
        std::ofstream(p.path) << "yarım düz metin";
        if (!p.mark) continue;
        if (::setxattr(p.path.c_str(), "user.velorn.part-owner", p.mark->data(), p.mark->size(), 0) != 0)
            GTEST_SKIP() << "no user attributes here";
    }
    auto args = fetch_args(e, "d2");
    args.erase("maxBytes");
    args["dest"] = (folder / "out.bin").string();
    auto a = call("secure_download", args);
    ASSERT_TRUE(a.first) << a.second;
    for (const auto& p : parts) EXPECT_EQ(std::filesystem::exists(p.path), p.stays) << p.path;
    EXPECT_LT(::getxattr((folder / "out.bin").c_str(), "user.velorn.part-owner", nullptr, 0), 0);
}

TEST_F(SecureFilesTest, ALockStopsTransfersThatHoldTheKey) {
    const auto e = store("slow", "yavaş");
    const auto folder = h->root().path() / "granted";
    std::filesystem::create_directories(folder);
    h->app().states().get<app::pathguard::PathGuard>()->add_root(std::filesystem::canonical(folder));
    auto download = fetch_args(e, "slow");
    download.erase("maxBytes");
    download["dest"] = (folder / "slow.bin").string();
    nlohmann::json move_out = {{"token", "tok"},         {"fileId", "slow"},   {"wrappedKey", e.wrapped_key},
                               {"encMeta", e.enc_meta}, {"encOid", e.oid}, {"query", "name=a&confirmPlain=true"}};
    struct Case {
        const char* command;
        nlohmann::json args;
    };
    for (const auto& c : std::vector<Case>{{"secure_fetch", fetch_args(e, "slow")},
                                           {"secure_download", download},
                                           {"secure_move_out", move_out}}) {
        ASSERT_TRUE(state()->install_key_if_current(master, state()->generation()));
        // The service holds the download far longer than the call is waited for.
        service().set_faults({{"path", "/storage/download/slow"}, {"delayMs", 120000}});
        service().clear_requests();
        std::pair<bool, nlohmann::json> answer;
        std::thread caller([&] { answer = call(c.command, c.args); });
        for (int i = 0; i < 500 && service().requests().empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        state()->lock_now();
        caller.join();
        EXPECT_FALSE(answer.first) << c.command;
        EXPECT_EQ(answer.second, "locked") << c.command;
        service().clear_faults();
    }
    EXPECT_FALSE(std::filesystem::exists(folder / "slow.bin"));
    EXPECT_EQ(secure_temp_files(), 0u);
}

// A server that sends more than the stored file holds: the transfer stops as the bound passes, and
// nothing it sent stays.
TEST_F(SecureFilesTest, AnAnswerLongerThanTheStoredFileStops) {
    constexpr std::int64_t k_flood = 64 * 1024 * 1024;
    const auto e = store("big", std::string(1048576 + 5, 'x'));
    const auto folder = h->root().path() / "granted";
    std::filesystem::create_directories(folder);
    h->app().states().get<app::pathguard::PathGuard>()->add_root(std::filesystem::canonical(folder));
    auto download = fetch_args(e, "big");
    download.erase("maxBytes");
    download["dest"] = (folder / "big.bin").string();
    const nlohmann::json move_out = {{"token", "tok"},         {"fileId", "big"},   {"wrappedKey", e.wrapped_key},
                                     {"encMeta", e.enc_meta}, {"encOid", e.oid}, {"query", "name=a&confirmPlain=true"}};
    for (const auto& [command, args] : {std::pair{"secure_download", download}, std::pair{"secure_move_out", move_out}}) {
        SCOPED_TRACE(command);
        expect_flood_stopped(command, args, k_flood);
    }
    EXPECT_TRUE(std::filesystem::is_empty(folder));
    // The stored file itself still comes whole.
    auto a = call("secure_download", download);
    ASSERT_TRUE(a.first) << a.second;
    EXPECT_EQ(a.second, 1048576 + 5);
}

// What no record bounds (a plain file to re-encrypt, a version 1 record without a size) stops at the
// caller's maxBytes as it streams.
TEST_F(SecureFilesTest, AnswersNoRecordBoundsStopAtMaxBytes) {
    constexpr std::int64_t k_flood = 64 * 1024 * 1024;
    const std::string v1_meta = R"({"alg":"AES-256-GCM","v":1,"nonce":"AQECAwUIDRU=","chunk":4096})";
    auto v1_key = cs::wrap_file_key(master, cs::random_key32(), {});
    ASSERT_TRUE(v1_key);
    const auto folder = h->root().path() / "granted";
    std::filesystem::create_directories(folder);
    h->app().states().get<app::pathguard::PathGuard>()->add_root(std::filesystem::canonical(folder));
    const nlohmann::json reencrypt = {{"token", "tok"},         {"fileId", "big"},
                                      {"fileName", "a.txt"},    {"contentType", "text/plain"},
                                      {"oid", cs::oid_text(cs::random_id16())}, {"maxBytes", 1 << 20}};
    const nlohmann::json download = {{"token", "tok"},      {"path", "/storage/download/big"}, {"wrappedKey", *v1_key},
                                     {"encMeta", v1_meta}, {"dest", (folder / "big.bin").string()}, {"maxBytes", 1 << 20}};
    const nlohmann::json move_out = {{"token", "tok"},      {"fileId", "big"}, {"wrappedKey", *v1_key},
                                     {"encMeta", v1_meta}, {"query", "name=a&confirmPlain=true"}, {"maxBytes", 1 << 20}};
    for (const auto& [command, args] : {std::pair{"secure_reencrypt_remote", reencrypt},
                                        std::pair{"secure_download", download}, std::pair{"secure_move_out", move_out}}) {
        SCOPED_TRACE(command);
        expect_flood_stopped(command, args, k_flood);
    }
    EXPECT_TRUE(std::filesystem::is_empty(folder));
    // A plain file within the bound is re-encrypted.
    put("big", std::string(1 << 20, 'p'));
    const auto whole = call("secure_reencrypt_remote", reencrypt);
    ASSERT_TRUE(whole.first) << whole.second;
    EXPECT_EQ(whole.second["status"], 200);
}

// An upload's answer, read into memory and parsed, stops at its bound: a service cannot make the
// command hold a flood of records.
TEST_F(SecureFilesTest, AnUploadAnswerPastItsBoundStops) {
    constexpr std::int64_t k_flood = 16 * 1024 * 1024;
    put("plain1", "düz metin");
    const nlohmann::json args = {{"token", "tok"}, {"fileId", "plain1"}, {"fileName", "a.txt"},
                                 {"contentType", "text/plain"}, {"oid", cs::oid_text(cs::random_id16())}};
    service().clear_requests();
    service().set_faults({{"path", "/storage/upload"}, {"flood", k_flood}});
    const auto answer = call("secure_reencrypt_remote", args);
    EXPECT_FALSE(answer.first);
    EXPECT_EQ(answer.second, "too_large");
    nlohmann::json logged;
    ASSERT_TRUE(test::core_task::eventually([&] {
        for (const auto& r : service().requests())
            if (r["path"] == "/storage/upload" && r.contains("flooded")) logged = r;
        return !logged.is_null();
    }));
    EXPECT_LT(logged["flooded"].get<std::int64_t>(), k_flood) << "the client stopped reading";
    service().clear_faults();
    EXPECT_EQ(secure_temp_files(), 0u);
}

TEST_F(SecureFilesTest, ReencryptReplacesWithTheEncryptedForm) {
    put("plain1", "düz metin");
    const std::string oid = cs::oid_text(cs::random_id16());
    nlohmann::json args = {{"token", "tok"}, {"fileId", "plain1"}, {"fileName", "a.txt"}, {"contentType", "text/plain"}, {"oid", oid}};
    args["fileId"] = "12/3";
    EXPECT_EQ(call("secure_reencrypt_remote", args).second, "geçersiz fileId");
    args["fileId"] = "plain1";
    auto a = call("secure_reencrypt_remote", args);
    ASSERT_TRUE(a.first) << a.second;
    EXPECT_EQ(a.second["status"], 200);
    auto uploads = service().call("GET", "/__test/secure/uploads");
    ASSERT_TRUE(uploads);
    const auto list = nlohmann::json::parse(uploads->body);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["query"], "replaceFileId=plain1");
    EXPECT_EQ(list[0]["headers"]["x-vl-encrypted"], "1");
    EXPECT_EQ(list[0]["headers"]["x-vl-enc-oid"], oid);
    EXPECT_NE(list[0]["contentType"].get<std::string>().find("multipart/form-data"), std::string::npos);
    EXPECT_EQ(secure_temp_files(), 0u);
}

// The copies a re-encryption keeps while it uploads (the sealed file and the form around it) lie in a
// folder of this user's alone and are readable by the user alone; a folder left open is narrowed.
TEST_F(SecureFilesTest, TemporaryCopiesAreTheUsersAlone) {
    put("plain2", "düz metin");
    const auto folder = h->app().dirs().cache / "secure";
    std::filesystem::create_directories(folder);
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    const mode_t mask = ::umask(022);
    service().set_faults({{"path", "/storage/upload"}, {"delayMs", 120000}});
    service().clear_requests();
    const nlohmann::json args = {{"token", "tok"},         {"fileId", "plain2"}, {"fileName", "a.txt"},
                                 {"contentType", "text/plain"}, {"oid", cs::oid_text(cs::random_id16())}};
    std::pair<bool, nlohmann::json> answer;
    std::thread caller([&] { answer = call("secure_reencrypt_remote", args); });
    const bool uploading = test::core_task::eventually([&] {
        for (const auto& r : service().requests())
            if (r["path"] == "/storage/upload") return true;
        return false;
    });
    struct stat st {};
    EXPECT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    std::vector<std::string> open_to_others;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(folder, ec))
        if (::stat(e.path().c_str(), &st) == 0 && (st.st_mode & 077) != 0) open_to_others.push_back(e.path().filename());
    state()->lock_now();
    caller.join();
    ::umask(mask);
    service().clear_faults();
    EXPECT_TRUE(uploading);
    EXPECT_EQ(answer.second, "locked");
    EXPECT_TRUE(open_to_others.empty()) << open_to_others.front();
    EXPECT_EQ(secure_temp_files(), 0u);
}

TEST_F(SecureFilesTest, MoveOutNeedsTheExplicitQuery) {
    const auto e = store("m1", "gizli");
    nlohmann::json args = {{"token", "tok"}, {"fileId", "m1"}, {"wrappedKey", e.wrapped_key}, {"encMeta", e.enc_meta}, {"encOid", e.oid}};
    struct Case {
        std::string query;
        std::string error;
    };
    for (const auto& c : std::vector<Case>{{"name=a.txt&confirmPlain=TRUE", "confirm_plaintext"},
                                           {"name=&confirmPlain=true", "name_required"},
                                           {"name=a&confirmPlain=true&x=1", "geçersiz sorgu"},
                                           {"name=a&confirmPlain=true&", "geçersiz sorgu"},
                                           {"", "geçersiz sorgu"}}) {
        args["query"] = c.query;
        EXPECT_EQ(call("secure_move_out", args).second, c.error) << c.query;
    }
    args["query"] = "name=a.txt&confirmPlain=true&targetFolderId=7";
    auto a = call("secure_move_out", args);
    ASSERT_TRUE(a.first) << a.second;
    EXPECT_EQ(a.second["body"]["size"], 5);
    EXPECT_EQ(secure_temp_files(), 0u);
}

TEST_F(SecureFilesTest, ApiProxyAddsTheDeviceAndGuardsThePath) {
    for (const char* bad : {"/secure-area/../api", "/secure-area/%2E%2E/x", "/secure-area\\x?y", "/secure-area?u=https://x",
                            "/secure-area/a@b", "/Secure-area/keys"}) {
        EXPECT_EQ(call("secure_api", {{"token", "tok"}, {"method", "GET"}, {"path", bad}}).second, "yalnız /secure-area uçları");
    }
    EXPECT_EQ(call("secure_api", {{"token", "tok"}, {"method", ""}, {"path", "/secure-area/keys"}}).second, "yöntem");
    auto missing = call("secure_api", {{"token", "tok"}, {"method", "get"}, {"path", "/secure-area/keys"}});
    ASSERT_TRUE(missing.first) << missing.second;
    EXPECT_EQ(missing.second, nlohmann::json::parse(R"({"status":404,"body":{"error":"no_keys"},"retryAfter":null})"));
    auto put_keys = call("secure_api", {{"token", "tok"}, {"method", "PUT"}, {"path", "/secure-area/keys"}, {"body", {{"k", 1}}}});
    EXPECT_EQ(put_keys.second["status"], 200);
    EXPECT_EQ(call("secure_api", {{"token", "tok"}, {"method", "GET"}, {"path", "/secure-area/keys?x=.."}}).second["body"],
              nlohmann::json({{"k", 1}}));
    service().set_faults(nlohmann::json{{"path", "/secure-area/keys"}, {"status", 429}, {"retryAfter", 30}});
    EXPECT_EQ(call("secure_api", {{"token", "tok"}, {"method", "GET"}, {"path", "/secure-area/keys"}}).second["retryAfter"], 30);
    const auto log = service().requests();
    EXPECT_EQ(log.back()["headers"]["x-sync-device"], "5");
    EXPECT_EQ(log.back()["headers"]["authorization"], "Bearer tok");
}

// An answer far longer than any the Secure Area API gives stops as it streams, whatever its status.
TEST_F(SecureFilesTest, AnApiAnswerPastItsBoundStops) {
    constexpr std::int64_t k_flood = 24 * 1024 * 1024;
    service().clear_requests();
    service().set_faults({{"path", "/secure-area/keys"}, {"flood", k_flood}});
    const auto answer = call("secure_api", {{"token", "tok"}, {"method", "GET"}, {"path", "/secure-area/keys"}});
    EXPECT_FALSE(answer.first);
    EXPECT_EQ(answer.second, "too_large");
    ASSERT_TRUE(test::core_task::eventually([&] {
        const auto logged = service().requests();
        return !logged.empty() && logged[0].contains("flooded");
    }));
    EXPECT_LT(service().requests()[0]["flooded"].get<std::int64_t>(), k_flood) << "the client stopped reading";
    service().clear_faults();
    // An answer of a few megabytes still comes whole.
    const nlohmann::json big = {{"envelopes", std::vector<std::string>(3000, std::string(1000, 'e'))}};
    ASSERT_EQ(call("secure_api", {{"token", "tok"}, {"method", "PUT"}, {"path", "/secure-area/keys"}, {"body", big}})
                  .second["status"],
              200);
    const auto whole = call("secure_api", {{"token", "tok"}, {"method", "GET"}, {"path", "/secure-area/keys"}});
    ASSERT_TRUE(whole.first) << whole.second;
    EXPECT_EQ(whole.second["body"], big);
}

// A token handed to a transfer leaves no copy in memory once the call is over, whatever the service
// answers (here it does not know the token).
TEST_F(SecureFilesTest, ATransferLeavesNoCopyOfTheToken) {
    const auto e = store("t1", "içerik");
    const auto folder = h->root().path() / "granted";
    const std::string oid = cs::oid_text(cs::random_id16());
    struct Case {
        const char* command;
        nlohmann::json others;  // every argument but the token
        std::string answer = R"("unauthorized")";  // the service's answer
    };
    const Case cases[] = {
        {"secure_fetch", [&] {
             auto args = fetch_args(e, "t1");
             args.erase("token");
             return args;
         }()},
        {"secure_download",
         {{"path", "/storage/download/t1"}, {"wrappedKey", e.wrapped_key}, {"encMeta", e.enc_meta},
          {"encOid", e.oid}, {"dest", (folder / "out.bin").string()}}},
        {"secure_reencrypt_remote",
         {{"fileId", "t1"}, {"fileName", "a.txt"}, {"contentType", "text/plain"}, {"oid", oid}}},
        {"secure_move_out",
         {{"fileId", "t1"}, {"wrappedKey", e.wrapped_key}, {"encMeta", e.enc_meta}, {"encOid", e.oid},
          {"query", "name=a.txt&confirmPlain=true"}}},
        {"secure_api", {{"method", "GET"}, {"path", "/secure-area/keys"}},
         R"({"status":401,"body":{"error":"unauthorized"},"retryAfter":null})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        const MaskedSecret token(600);
        {
            if (!h) open_app();
            std::filesystem::create_directories(folder);
            h->app().states().get<app::pathguard::PathGuard>()->add_root(std::filesystem::canonical(folder));
            std::string head = c.others.dump();
            head.pop_back();
            shell::InvokeCall call;
            call.command = c.command;
            call.window_label = "main";
            call.page_url = "velorn-app://localhost/index.html";
            call.headers = {{"origin", "velorn-app://localhost"}};
            call.body = token.around(head + R"(,"token":")", R"("})");
            const auto answer = h->shell().send(std::move(call), std::chrono::minutes(1));
            EXPECT_EQ(answer.json, c.answer);
            h.reset();
        }
        EXPECT_EQ(token.freed_copies_in_memory(), 0u);
    }
}

}  // namespace
}  // namespace velorn::test::secure_app
