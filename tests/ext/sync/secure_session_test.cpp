#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "tests/ext/sync/secure_fixture.hpp"

namespace velorn::test_ext_sync {
namespace secure_session_test {

using OJson = nlohmann::ordered_json;

// Content of `n` bytes that differs from piece to piece.
std::string pattern(std::size_t n, char salt = 'a') {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(salt + (i * 31 + i / 4096) % 23);
    return s;
}

// Waits until the stand-in has logged a request to `path_prefix`, at most 30 s.
bool wait_request(const test::StandInService& service, const std::string& method, const std::string& path_prefix) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        for (const auto& r : service.requests())
            if (r["method"] == method && r["path"].get<std::string>().starts_with(path_prefix)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // polling the log, not a wait on time
    }
    return false;
}

TEST_F(SecureSessionTest, OpenReadSaveBothWaysThroughTheIndependentFormat) {
    const std::string plain = pattern(2 * 1048576 + 77);  // two full pieces and a short last one
    const auto args = seed("f1", plain);
    auto opened = open(args);
    ASSERT_TRUE(opened) << opened.error().text();
    const std::string h = (*opened)["handle"];
    EXPECT_EQ(h.size(), 36u);
    EXPECT_TRUE(h.starts_with("vls_"));
    const auto& file = (*opened)["file"];
    EXPECT_EQ(file["size"], plain.size());
    EXPECT_EQ(file["contentType"], "text/plain");  // from the record's `ct`
    EXPECT_EQ(file["secure"], true);
    EXPECT_EQ(file["encrypted"], false);
    EXPECT_EQ(file["updatedAt"], "");
    EXPECT_EQ(file["expiresAt"], "2023-11-15T06:13:20Z");  // the test clock's now + 8 h

    auto read = op("GET", "handles/" + h);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_TRUE(unb64s((*read)["bodyBase64"]) == plain);
    auto meta = op("GET", "handles/" + h + "/meta");
    ASSERT_TRUE(meta);
    EXPECT_EQ((*meta)["body"], file);

    const std::string edited = pattern(1048576, 'k');  // exactly one piece, sealed as the last
    auto saved = op("PUT", "handles/" + h + "?ifVersion=1", edited, "text/markdown");
    ASSERT_TRUE(saved) << saved.error().code << " " << saved.error().message;
    EXPECT_EQ((*saved)["body"]["versionNo"], 2);
    EXPECT_EQ((*saved)["body"]["plainVersions"], 0);
    EXPECT_EQ((*saved)["body"]["file"]["contentType"], "text/markdown");
    auto back = stored_plain("f1");
    ASSERT_FALSE(back.contains("error")) << back.dump();
    EXPECT_TRUE(unb64s(back["plain"]) == edited);
    EXPECT_EQ(back["meta"]["ct"], "text/markdown");
    EXPECT_EQ(back["meta"]["oid"], args["encOid"]);  // the file keeps its object id
    EXPECT_EQ(back["meta"]["chunk"], 1048576);

    // The request carried the headers in their form; the PUT names the version it replaced.
    for (const auto& r : service().requests()) {
        if (r["method"] != "PUT") continue;
        EXPECT_EQ(r["query"]["ifVersion"], "1");
        EXPECT_EQ(r["headers"]["x-vl-encrypted"], "1");
        EXPECT_EQ(r["headers"]["x-vl-wrapped-key"].get<std::string>().size(), 80u);
        EXPECT_EQ(r["headers"]["x-vl-enc-oid"].get<std::string>().size(), 22u);
        EXPECT_EQ(r["headers"]["authorization"], "Bearer tok-sec");
    }
    auto again = op("GET", "handles/" + h);
    EXPECT_TRUE(unb64s((*again)["bodyBase64"]) == edited);
}

TEST_F(SecureSessionTest, StoredFilesTheOpenRefuses) {
    const std::string plain = pattern(3 * 4096);
    struct Case {
        const char* what;
        std::function<void(nlohmann::json& args, std::string& cipher)> spoil;
        std::string error;
    };
    const std::string bad_content = "içerik doğrulanamadı (bozuk ya da değiştirilmiş)";
    std::vector<Case> cases = {
        {"a flipped tag byte", [](auto&, std::string& c) { c[c.size() - 1] ^= 1; }, bad_content},
        {"the last piece cut", [](auto&, std::string& c) { c.resize(c.size() - 10); }, bad_content},
        {"the last piece missing", [](auto&, std::string& c) { c.resize(2 * (4096 + 16)); }, bad_content},
        {"pieces reordered",
         [](auto&, std::string& c) { c = c.substr(4112, 4112) + c.substr(0, 4112) + c.substr(8224); }, bad_content},
        {"an empty content", [](auto&, std::string& c) { c.clear(); }, "şifreli içerik eksik ya da bozuk"},
        {"a wrapped key of 79 characters",
         [](nlohmann::json& a, auto&) { a["wrappedKey"] = a["wrappedKey"].get<std::string>().substr(1); },
         "bozuk zarf"},
        {"another object id", [](nlohmann::json& a, auto&) { a["encOid"] = "AAAAAAAAAAAAAAAAAAAAAA"; },
         "oid_mismatch_local"},
        {"no object id", [](nlohmann::json& a, auto&) { a.erase("encOid"); }, "oid_missing"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto sealed = secure_wire({{"op", "seal"}, {"master", k_master_hex}, {"plain", b64s(plain)}, {"chunk", 4096}});
        std::string cipher = unb64s(sealed["cipher"]);
        nlohmann::json args = seed("x", "");
        args["encMeta"] = sealed["encMeta"];
        args["wrappedKey"] = sealed["wrappedKey"];
        args["encOid"] = sealed["oid"];
        c.spoil(args, cipher);
        service().call("POST", "/__test/secure/files", nlohmann::json{{"id", "x"}, {"base64", b64s(cipher)}}.dump());
        auto r = open(args);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), c.error);
    }
    EXPECT_FALSE(state->session()) << "a refused open stores nothing";
}

TEST_F(SecureSessionTest, FormatsAndPieceSizesAtTheirBounds) {
    struct Case {
        nlohmann::json opts;
        std::size_t size;
        std::string error;  // empty: opens
    };
    const std::vector<Case> cases = {
        {{{"chunk", 4096}}, 4096 * 2, ""},  // an exact multiple ends with a full last piece
        {{{"chunk", 4194304}}, 100, ""},
        {{{"chunk", 4095}}, 100, "parça boyu geçersiz"},
        {{{"chunk", 4194305}}, 100, "parça boyu geçersiz"},
        {{{"version", 1}}, 5000, ""},
        {{{"rawMeta", true}}, 10, ""},  // the record as JSON text, not base64
        {{}, 0, ""},                    // one piece of 16 bytes
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.opts.dump() + " size " + std::to_string(c.size));
        const std::string plain = pattern(c.size);
        auto args = seed("b", plain, c.opts);
        if (c.opts.contains("version")) args.erase("encOid");  // a version 1 file without one gets a fresh id
        auto r = open(args);
        if (!c.error.empty()) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().text(), c.error);
            continue;
        }
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ((*r)["file"]["size"], c.size);
        auto read = op("GET", "handles/" + (*r)["handle"].get<std::string>());
        EXPECT_TRUE(unb64s((*read)["bodyBase64"]) == plain);
    }
}

TEST_F(SecureSessionTest, OpenArgumentsAndServiceRefusals) {
    auto args = seed("f2", "abc");
    struct Case {
        const char* key;
        nlohmann::json value;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"fileId", "a/b", "geçersiz fileId"},     {"fileId", "a.b", "geçersiz fileId"},
        {"fileId", "ç", "geçersiz fileId"},       {"fileId", "", "geçersiz fileId"},
        {"name", "   ", "geçersiz ad"},           {"name", "a/b", "geçersiz ad"},
        {"name", "a\\b", "geçersiz ad"},          {"name", "a\xC2\x85" "b", "geçersiz ad"},
        {"name", std::string(256, 'n'), "geçersiz ad"},
    };
    for (const auto& c : cases) {
        auto a = args;
        a[c.key] = c.value;
        auto r = open(a);
        ASSERT_FALSE(r) << c.key;
        EXPECT_EQ(r.error().text(), c.error) << c.key << " " << c.value.dump();
    }
    EXPECT_TRUE(service().requests().empty()) << "refused before any request";

    auto a = args;
    a["name"] = "  " + std::string(253, 'n');  // 255 bytes, leading blanks kept
    a["mode"] = "READWRITE";
    auto ok = open(a);
    ASSERT_TRUE(ok) << ok.error().text();
    EXPECT_EQ((*ok)["file"]["name"], a["name"]);
    EXPECT_EQ((*ok)["file"]["mode"], "read");

    service().set_faults(nlohmann::json::array({
        {{"path", "/storage/download/f2"}, {"status", 404}, {"body", {{"error", "not_found"}, {"message", "yok"}}}, {"times", 1}},
        {{"path", "/storage/download/f2"}, {"status", 500}, {"text", "<html>oops</html>"}, {"times", 1}},
    }));
    EXPECT_EQ(open(args).error().text(), "not_found");
    EXPECT_EQ(open(args).error().text(), "HTTP 500");

    ASSERT_TRUE(service().call("POST", "/__test/secure/files",
                               nlohmann::json{{"id", "big"}, {"size", k_max_file_bytes + 1}}.dump()));
    auto big = args;
    big["fileId"] = "big";
    EXPECT_EQ(open(big).error().text(), "too_large");

    state->lock_now();
    EXPECT_EQ(open(args).error().text(), "locked");
}

TEST_F(SecureSessionTest, RoutesAndRequestChecks) {
    const std::string h = open_ok(seed("f3", "hello"));
    for (auto [method, path] : std::vector<std::pair<std::string, std::string>>{
             {"PATCH", ""}, {"DELETE", ""}, {"POST", ""}, {"GET", "/other"}, {"PUT", "/meta"}}) {
        auto r = op(method, "handles/" + h + path, "x");
        ASSERT_FALSE(r) << method << path;
        EXPECT_EQ(r.error().code, "secure_session");
        EXPECT_EQ(r.error().message, "Bu işlem güvenli oturumda desteklenmiyor");
    }
    EXPECT_EQ(op("PUT", "handles/" + h).error().message, "içerik gerekli");
    for (const char* q : {"ifVersion=5.0", "ifVersion=%205", "ifVersion=%2B", "ifVersion=", "x=1"}) {
        auto r = op("PUT", "handles/" + h + "?" + q, "x");
        EXPECT_EQ(r.error().message, "ifVersion gerekli") << q;
    }
    // +5 and -0 read as numbers: they reach the version check.
    for (const char* q : {"ifVersion=+5", "ifVersion=-0"}) {
        auto r = op("PUT", "handles/" + h + "?" + q, "x");
        EXPECT_EQ(r.error().code, "version_conflict") << q;
        EXPECT_EQ(r.error().data->at("current").at("version"), 1);
    }
    EXPECT_EQ(op("POST", "handles/" + h + "/save-as?name=a%2Fb", "x").error().code, "bad_name");
    EXPECT_EQ(op("POST", "handles/" + h + "/save-as?name=%20%20", "x").error().code, "bad_name");
    EXPECT_EQ(op("POST", "handles/" + h + "/save-as", "x").error().code, "bad_name");
    EXPECT_EQ(op("GET", "handles/vls_00000000000000000000000000000000").error().message, "Tanıtıcı geçersiz");
    EXPECT_TRUE(service().requests().size() == 1) << "only the open reached the service";
}

TEST_F(SecureSessionTest, SessionOwnerReplacementAndLock) {
    const std::string first = open_ok(seed("f4", "one"));
    auto other = op("GET", "handles/" + first, std::nullopt, std::nullopt, "acme.other");
    EXPECT_EQ(other.error().message, "Bu oturum başka bir uygulamaya ait");
    EXPECT_TRUE(op("GET", "handles/" + first)) << "the other extension's call left the session";

    auto args = seed("f5", "two");
    args["mode"] = "read";
    const std::string second = open_ok(args);
    EXPECT_EQ(op("GET", "handles/" + first).error().code, "bad_handle");
    EXPECT_EQ(op("PUT", "handles/" + second + "?ifVersion=1", "x").error().code, "read_only");
    EXPECT_EQ(op("POST", "handles/" + second + "/save-as?name=c.txt", "x").error().code, "read_only");
    ASSERT_TRUE(op("GET", "handles/" + second + "/meta"));

    state->lock_now();
    unlock();  // a new key generation: the session does not come back
    auto locked = op("GET", "handles/" + second);
    EXPECT_EQ(locked.error().code, "secure_locked");
    EXPECT_EQ(locked.error().message, "Güvenli Alan kilitlendi; oturum kapandı");
    EXPECT_FALSE(state->session());
    EXPECT_EQ(op("GET", "handles/" + second).error().message, "Güvenli oturum kapalı");

    open_ok(seed("f6", "three"));
    secure_session_close(*state);
    EXPECT_FALSE(state->session());
    secure_session_close(*state);  // an empty slot closes as well
}

TEST_F(SecureSessionTest, ConflictCopyIsSealedIntoTheFolder) {
    auto args = seed("f7", "base", nlohmann::json::object(), 2);
    args["version"] = 1;  // another writer stored version 2 meanwhile
    const std::string h = open_ok(args);
    const std::string mine = pattern(5000, 'q');
    auto saved = op("PUT", "handles/" + h + "?ifVersion=1", mine);
    ASSERT_TRUE(saved) << saved.error().code << " " << saved.error().message;

    const std::time_t t = std::chrono::system_clock::to_time_t(clock.wall());
    std::tm local{};
    localtime_r(&t, &local);
    const std::string copy = secure_conflict_copy_name("rapor.txt", local);
    EXPECT_EQ((*saved)["body"]["versionNo"], 1);
    EXPECT_EQ((*saved)["body"]["conflictCopy"]["name"], copy);
    auto ups = uploads();
    ASSERT_EQ(ups.size(), 1u);
    EXPECT_EQ(ups[0]["query"], "folderId=9");
    EXPECT_EQ(ups[0]["fileName"], copy);
    EXPECT_EQ(ups[0]["partContentType"], "application/octet-stream");
    auto back = stored_plain(ups[0]["fileId"]);
    EXPECT_TRUE(unb64s(back["plain"]) == mine) << back.dump().substr(0, 200);

    auto meta = op("GET", "handles/" + h + "/meta");
    EXPECT_EQ((*meta)["body"]["fileId"], ups[0]["fileId"]);
    EXPECT_EQ((*meta)["body"]["name"], copy);
    // The handle now means the copy: the next save goes to it with its version.
    auto next = op("PUT", "handles/" + h + "?ifVersion=1", "again");
    ASSERT_TRUE(next) << next.error().message;
    EXPECT_EQ((*next)["body"]["versionNo"], 2);
    EXPECT_FALSE((*next)["body"].contains("conflictCopy"));
}

TEST_F(SecureSessionTest, ConflictCopyNames) {
    std::tm t{};
    t.tm_year = 125;
    t.tm_mon = 2;
    t.tm_mday = 7;
    t.tm_hour = 14;
    t.tm_min = 5;
    EXPECT_EQ(secure_conflict_copy_name("rapor.txt", t), "rapor (çakışma 2025-03-07 14.05).txt");
    EXPECT_EQ(secure_conflict_copy_name(".bashrc", t), ".bashrc (çakışma 2025-03-07 14.05)");
    EXPECT_EQ(secure_conflict_copy_name("arşiv.tar.gz", t), "arşiv.tar (çakışma 2025-03-07 14.05).gz");
    EXPECT_EQ(secure_conflict_copy_name("a.abcdefghijkl", t), "a.abcdefghijkl (çakışma 2025-03-07 14.05)");
}

TEST_F(SecureSessionTest, SaveAnswers) {
    const std::string h = open_ok(seed("f8", "v"));
    service().set_faults(nlohmann::json::array({
        {{"path", "/storage/files/f8/content"}, {"status", 201}, {"body", {{"versionNo", 9}}}, {"times", 1}},
        {{"path", "/storage/files/f8/content"}, {"status", 200}, {"text", "ok"}, {"times", 1}},
        {{"path", "/storage/files/f8/content"}, {"status", 200}, {"body", {{"versionNo", 1.5}}}, {"times", 1}},
        {{"path", "/storage/files/f8/content"}, {"status", 409}, {"body", {{"error", "locked_by_other"}}}, {"times", 1}},
        {{"path", "/storage/files/f8/content"}, {"status", 500}, {"text", "<html/>"}, {"times", 1}},
    }));
    EXPECT_EQ((*op("PUT", "handles/" + h + "?ifVersion=1", "a"))["body"]["versionNo"], 9);
    EXPECT_EQ((*op("PUT", "handles/" + h + "?ifVersion=9", "b"))["body"]["versionNo"], 10);
    EXPECT_EQ((*op("PUT", "handles/" + h + "?ifVersion=10", "c"))["body"]["versionNo"], 11);
    auto refused = op("PUT", "handles/" + h + "?ifVersion=11", "d");
    EXPECT_EQ(refused.error().code, "locked_by_other");
    EXPECT_EQ(refused.error().message, "Kaydedilemedi (HTTP 409)");
    auto html = op("PUT", "handles/" + h + "?ifVersion=11", "e");
    EXPECT_EQ(html.error().code, "HTTP 500");
    EXPECT_EQ((*op("GET", "handles/" + h + "/meta"))["body"]["version"], 11) << "failures leave the entry";
}

TEST_F(SecureSessionTest, SaveAsWithEncryptedNamesAndTheFileLimit) {
    auto args = seed("f9", "src");
    args["namesEncrypted"] = true;
    const std::string h = open_ok(args);
    auto made = op("POST", "handles/" + h + "/save-as?name=%C3%A7izim.txt", "new content", "text/plain");
    ASSERT_TRUE(made) << made.error().message;
    const std::string nh = (*made)["body"]["handle"];
    EXPECT_EQ(nh.size(), 36u);
    EXPECT_EQ((*made)["body"]["file"]["name"], "çizim.txt");
    EXPECT_EQ((*made)["body"]["file"]["version"], 1);
    EXPECT_EQ((*made)["body"]["file"]["contribution"], "editor");
    auto ups = uploads();
    ASSERT_EQ(ups.size(), 1u);
    EXPECT_EQ(ups[0]["headers"]["x-vl-name-encrypted"], "1");
    auto name = secure_wire({{"op", "name"}, {"master", k_master_hex}, {"name", ups[0]["fileName"]},
                             {"oid", ups[0]["headers"]["x-vl-enc-oid"]}});
    EXPECT_EQ(name["name"], "çizim.txt") << name.dump();
    EXPECT_TRUE(unb64s(stored_plain(ups[0]["fileId"])["plain"]) == "new content");
    EXPECT_TRUE(op("PUT", "handles/" + nh + "?ifVersion=1", "more")) << "the new handle saves";

    auto too_long = op("POST", "handles/" + h + "/save-as?name=" + std::string(161, 'n'), "x");
    EXPECT_EQ(too_long.error().code, "error");
    EXPECT_EQ(too_long.error().message, "ad 1–160 bayt olmalı");

    for (int i = 2; i < 16; ++i) ASSERT_TRUE(op("POST", "handles/" + h + "/save-as?name=n" + std::to_string(i), "x"));
    const auto before = uploads().size();
    auto limit = op("POST", "handles/" + h + "/save-as?name=last", "x");
    EXPECT_EQ(limit.error().code, "limit");
    EXPECT_EQ(limit.error().message, "Bu oturumda en çok 16 dosya açılabilir");
    EXPECT_EQ(uploads().size(), before) << "a refused save-as leaves nothing on the service";
}

TEST_F(SecureSessionTest, UploadAnswers) {
    auto args = seed("f10", "src");
    const std::string h = open_ok(args);
    service().set_faults(nlohmann::json::array({
        {{"path", "/storage/upload"}, {"status", 413}, {"body", {{"error", "too_large"}}}, {"times", 1}},
        {{"path", "/storage/upload"}, {"status", 200}, {"text", "<html/>"}, {"times", 1}},
        {{"path", "/storage/upload"}, {"status", 200}, {"body", {{"fileId", 7}}}, {"times", 1}},
        {{"path", "/storage/upload"}, {"status", 200}, {"body", {{"fileId", "../x"}}}, {"times", 1}},
    }));
    auto r413 = op("POST", "handles/" + h + "/save-as?name=a", "x");
    EXPECT_EQ(r413.error().code, "too_large");
    EXPECT_EQ(r413.error().message, "Yüklenemedi (HTTP 413)");
    EXPECT_EQ(op("POST", "handles/" + h + "/save-as?name=a", "x").error().message, "Sunucu yanıtında fileId yok");
    EXPECT_EQ(op("POST", "handles/" + h + "/save-as?name=a", "x").error().message, "Sunucu yanıtında fileId yok");
    EXPECT_EQ(op("POST", "handles/" + h + "/save-as?name=a", "x").error().message, "Sunucu yanıtında fileId geçersiz");

    args["folderId"] = nullptr;
    const std::string nf = open_ok(args);
    EXPECT_EQ(op("POST", "handles/" + nf + "/save-as?name=a", "x").error().code, "no_folder");
}

TEST_F(SecureSessionTest, LockWhileTheOpenDownloads) {
    auto args = seed("f11", pattern(100000));
    service().set_faults(nlohmann::json{{"path", "/storage/download/f11"}, {"delayMs", 60000}});
    auto running = std::async(std::launch::async, [&] { return open(args); });
    ASSERT_TRUE(wait_request(service(), "GET", "/storage/download/f11"));
    state->lock_now();
    ASSERT_EQ(running.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the lock ends the transfer";
    service().release_delays();
    auto r = running.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "locked");
    EXPECT_FALSE(state->session());
}

TEST_F(SecureSessionTest, LockWhileASaveRuns) {
    const std::string h = open_ok(seed("f12", "v"));
    // Refused by the service while the lock happened: nothing was saved.
    service().set_faults(nlohmann::json{{"path", "/storage/files/f12/content"}, {"delayMs", 60000}, {"status", 500},
                                        {"times", 1}});
    auto refused = std::async(std::launch::async, [&] { return op("PUT", "handles/" + h + "?ifVersion=1", "a"); });
    ASSERT_TRUE(wait_request(service(), "PUT", "/storage/files/f12"));
    state->lock_now();
    service().release_delays();
    ASSERT_EQ(refused.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    auto r = refused.get();
    EXPECT_EQ(r.error().code, "secure_locked");
    EXPECT_EQ(r.error().message, "Güvenli Alan kilitlendi; kaydedilmedi");

    // Stored by the service while the lock happened: reported with its version, then the session is over.
    unlock();
    const std::string h2 = open_ok(seed("f13", "v"));
    service().clear_requests();
    service().set_faults(nlohmann::json{{"path", "/storage/files/f13/content"}, {"delayMs", 60000}, {"times", 1}});
    auto stored = std::async(std::launch::async, [&] { return op("PUT", "handles/" + h2 + "?ifVersion=1", "kept"); });
    ASSERT_TRUE(wait_request(service(), "PUT", "/storage/files/f13"));
    state->lock_now();
    service().release_delays();
    ASSERT_EQ(stored.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    auto s = stored.get();
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_EQ((*s)["body"]["versionNo"], 2);
    EXPECT_TRUE(unb64s(stored_plain("f13")["plain"]) == "kept");
    EXPECT_FALSE(state->session());
    EXPECT_EQ(op("PUT", "handles/" + h2 + "?ifVersion=2", "x").error().message, "Güvenli oturum kapalı");
}

TEST_F(SecureSessionTest, SealedStreamShapesReadByTheIndependentReader) {
    const auto master = *state->master_key();
    const auto oid = core::secure::area::random_id16();
    struct Case {
        std::size_t size;
        std::vector<std::size_t> pieces;
    };
    const std::vector<Case> cases = {
        {0, {16}},                           // a tag only
        {1048576, {1048592}},                // one full piece, sealed as the last
        {1048577, {1048592, 17}},            // a full piece and one byte
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        const std::string plain = pattern(c.size, 'm');
        auto sealer = core::secure::area::ContentSealer::make(master, plain.size(), "text/x; a=b", oid);
        ASSERT_TRUE(sealer);
        EXPECT_EQ(sealer->wrapped_key().size(), 80u);
        EXPECT_EQ(sealer->wrapped_key().find('='), std::string::npos);
        std::string stream;
        std::vector<std::size_t> sizes;
        ASSERT_TRUE(sealer->seal(core::secure::area::as_bytes(plain), [&](core::secure::area::ByteView piece) -> Result<> {
            sizes.push_back(piece.size());
            stream.append(reinterpret_cast<const char*>(piece.data()), piece.size());
            return {};
        }));
        EXPECT_EQ(sizes, c.pieces);
        EXPECT_EQ(stream.size(), sealer->stream_size());
        auto back = secure_wire({{"op", "open"}, {"master", k_master_hex}, {"wrappedKey", sealer->wrapped_key()},
                                 {"encMeta", sealer->enc_meta()}, {"oid", core::secure::area::oid_text(oid)},
                                 {"cipher", b64s(stream)}});
        ASSERT_FALSE(back.contains("error")) << back.dump();
        EXPECT_TRUE(unb64s(back["plain"]) == plain);
        EXPECT_EQ(back["meta"]["ct"], "text/x; a=b");
        EXPECT_EQ(back["meta"]["size"], c.size);

        if (sizes.size() == 2) {
            // Without its last piece the stream ends on a piece sealed as not last.
            auto out = *SodiumBuffer::make(stream.size());
            auto cut = core::secure::area::secure_decrypt_content(master, sealer->wrapped_key(), sealer->enc_meta(),
                                                            core::secure::area::oid_text(oid),
                                                            core::secure::area::as_bytes(stream.substr(0, sizes[0])), out);
            ASSERT_FALSE(cut);
            EXPECT_EQ(cut.error().text(), "içerik doğrulanamadı (bozuk ya da değiştirilmiş)");
            EXPECT_EQ(out.size(), 0u);
        }
    }
    auto one = core::secure::area::ContentSealer::make(master, 3, "a", oid);
    auto two = core::secure::area::ContentSealer::make(master, 3, "a", oid);
    EXPECT_NE(one->wrapped_key(), two->wrapped_key());
    EXPECT_NE(one->enc_meta(), two->enc_meta());
}

// An extension turned off while its file downloads gets no session: the install is looked at again once
// the session is in place.
TEST_F(SecureSessionTest, AnExtensionTurnedOffDuringTheOpenGetsNoSession) {
    app::ext::ExtState ext(service().state_dir() / "ext");
    {
        std::lock_guard lock(ext.mutex);
        app::ext::InstallEntry entry;
        entry.id = k_sec_ext;
        entry.manifest.emplace();
        ext.registry.emplace(k_sec_ext, std::move(entry));
    }
    sf->ext = &ext;
    auto args = seed("f13", "gizli");
    service().set_faults(nlohmann::json{{"path", "/storage/download/f13"}, {"delayMs", 60000}});
    auto running = std::async(std::launch::async, [&] { return open(args); });
    ASSERT_TRUE(wait_request(service(), "GET", "/storage/download/f13"));
    {
        std::lock_guard lock(ext.mutex);
        ext.registry.at(k_sec_ext).enabled = false;
    }
    service().release_delays();
    auto r = running.get();
    EXPECT_FALSE(r);
    EXPECT_FALSE(state->session());
}
}  // namespace secure_session_test
}  // namespace velorn::test_ext_sync
