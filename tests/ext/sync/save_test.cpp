#include <gtest/gtest.h>

#include <ctime>
#include <thread>

#include "tests/ext/sync/sync_fixture.hpp"

namespace velorn::test_ext_sync {
namespace save_test {

std::string stamp_name(const test::TestClock& clock, const std::string& name, int n = 1) {
    const std::time_t now = std::chrono::system_clock::to_time_t(clock.wall());
    std::tm local{};
    localtime_r(&now, &local);
    return conflict_copy_name(name, local, n);
}

TEST_F(SyncHandleTest, SaveSendsTheBaseVersionAndMovesTheHandleOn) {
    const auto v = seed_text("notlar/plan.txt", "one");
    const auto id = open("notlar/plan.txt", v);
    service().clear_requests();
    auto saved = op("PUT", "handles/" + id + "?ifVersion=+" + std::to_string(v), "two");
    ASSERT_TRUE(saved) << saved.error().message;
    const auto& body = (*saved)["body"];
    EXPECT_EQ(body["success"], true);
    const std::int64_t v2 = body["versionNo"];
    EXPECT_NE(v2, v);
    EXPECT_EQ(body["plainVersions"], 0);
    EXPECT_EQ(body["file"]["version"], v2);
    EXPECT_FALSE(body.contains("conflictCopy"));
    const auto puts = file_requests("PUT");
    ASSERT_EQ(puts.size(), 1u);
    EXPECT_EQ(puts[0]["query"]["baseVersionId"], std::to_string(v));
    EXPECT_EQ(stored("notlar/plan.txt")["contentBase64"], b64("two"));
    auto read = op("GET", "handles/" + id);
    EXPECT_EQ((*read)["bodyBase64"], b64("two"));
}

TEST_F(SyncHandleTest, WriteArgumentsAndStaleVersions) {
    const auto v = seed_text("a.txt", "x");
    const auto id = open("a.txt", v);
    service().clear_requests();
    for (const std::string q : {"", "?ifVersion=", "?ifVersion=abc", "?ifVersion=1.5", "?ifversion=1"}) {
        auto r = op("PUT", "handles/" + id + q, "y");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), (SyncError{"bad_request", "ifVersion gerekli", std::nullopt})) << q;
    }
    auto no_content = op("PUT", "handles/" + id + "?ifVersion=1");
    EXPECT_EQ(no_content.error().message, "içerik gerekli");
    auto stale = op("PUT", "handles/" + id + "?ifVersion=" + std::to_string(v - 1), "y");
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().code, "version_conflict");
    EXPECT_EQ(stale.error().message, "Dosya bu oturumda başka bir sürümle değişti");
    EXPECT_EQ((*stale.error().data)["current"]["version"], v);
    auto big = op("PUT", "handles/" + id + "?ifVersion=" + std::to_string(v), std::string(k_max_content + 1, 'b'));
    EXPECT_EQ(big.error().code, "too_large");
    EXPECT_TRUE(file_requests("PUT").empty());
}

TEST_F(SyncHandleTest, ConflictTwiceWritesNumberedCopiesThatReplaceNothing) {
    const auto v = seed_text("notlar/plan.txt", "base");
    const auto id = open("notlar/plan.txt", v);
    seed_text("notlar/plan.txt", "theirs");  // a newer version on the service
    // The first copy name is taken by a file of someone else.
    const std::string first = stamp_name(clock, "plan.txt");
    seed_text("notlar/" + first, "keep me");

    auto saved = op("PUT", "handles/" + id + "?ifVersion=" + std::to_string(v), "mine");
    ASSERT_TRUE(saved) << saved.error().message;
    const std::string copy = stamp_name(clock, "plan.txt", 2);
    EXPECT_EQ((*saved)["body"]["conflictCopy"]["name"], copy);
    EXPECT_EQ((*saved)["body"]["file"]["name"], copy);
    EXPECT_NE(copy.find(" 2.txt"), std::string::npos);
    EXPECT_EQ(stored("notlar/" + first)["contentBase64"], b64("keep me"));
    EXPECT_EQ(stored("notlar/" + copy)["contentBase64"], b64("mine"));
    EXPECT_EQ(stored("notlar/plan.txt")["contentBase64"], b64("theirs"));

    // The copy changes on the service too: the next save copies the copy.
    const std::int64_t copy_version = (*saved)["body"]["versionNo"];
    seed_text("notlar/" + copy, "theirs again");
    clock.advance(std::chrono::seconds(61));
    auto again = op("PUT", "handles/" + id + "?ifVersion=" + std::to_string(copy_version), "mine 2");
    ASSERT_TRUE(again) << again.error().message;
    const std::string copy2 = stamp_name(clock, copy);
    EXPECT_EQ((*again)["body"]["conflictCopy"]["name"], copy2);
    EXPECT_EQ(stored("notlar/" + copy2)["contentBase64"], b64("mine 2"));
}

TEST_F(SyncHandleTest, RefusedConflictCopyLeavesTheHandleOnTheFile) {
    const auto v = seed_text("plan.txt", "base");
    const auto id = open("plan.txt", v);
    seed_text("plan.txt", "theirs");
    // The save meets the conflict; the copy's PUT is then refused.
    service().set_faults(nlohmann::json::array(
        {{{"path", "/api/storage/sync/7/file"}, {"method", "PUT"}, {"status", 409}, {"body", {{"error", "conflict"}}},
          {"times", 1}},
         {{"path", "/api/storage/sync/7/file"}, {"method", "PUT"}, {"status", 403}, {"body", nlohmann::json::object()},
          {"times", 1}}}));
    auto r = op("PUT", "handles/" + id + "?ifVersion=" + std::to_string(v), "mine");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "read_only");
    const auto meta = *op("GET", "handles/" + id + "/meta");
    EXPECT_EQ(meta["body"]["name"], "plan.txt");
    EXPECT_EQ(meta["body"]["version"], v);
}

TEST_F(SyncHandleTest, AnswerThatIsNoJsonObjectKeepsTheVersion) {
    const auto v = seed_text("a.txt", "x");
    const auto id = open("a.txt", v);
    service().set_faults(nlohmann::json{{"path", "/api/storage/sync/7/file"}, {"method", "PUT"}, {"status", 200},
                                        {"text", "<html>ok</html>"}, {"times", 1}});
    auto bad = op("PUT", "handles/" + id + "?ifVersion=" + std::to_string(v), "y");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().code, "bad_response");
    service().clear_requests();
    auto next = op("PUT", "handles/" + id + "?ifVersion=" + std::to_string(v), "z");
    ASSERT_TRUE(next) << next.error().message;
    const auto puts = file_requests("PUT");
    ASSERT_EQ(puts.size(), 1u);
    EXPECT_EQ(puts[0]["query"]["baseVersionId"], std::to_string(v));
    EXPECT_FALSE((*next)["body"].contains("conflictCopy"));
}

TEST_F(SyncHandleTest, RefusedSavesKeepTheHandle) {
    struct Case {
        nlohmann::json fault;
        std::string code, message;
    };
    const Case cases[] = {
        {{{"status", 403}, {"body", {{"error", "exists"}}}}, "read_only",
         "Bu senkron konumu web'den yazılamaz (salt okunur ya da Güvenli Alan'a bağlı kök)"},
        {{{"status", 404}, {"body", nlohmann::json::object()}}, "file_not_found", "Senkron dosyası bulunamadı"},
        {{{"status", 409}, {"body", {{"error", "exists"}}}}, "name_exists", "Bu klasörde aynı adlı dosya var"},
        {{{"status", 409}, {"body", {{"error", "is_directory"}}}}, "bad_name", "Bu adda bir klasör var"},
        {{{"status", 409}, {"body", nlohmann::json::object()}}, "error", "Kaydedilemedi (HTTP 409)"},
        {{{"status", 500}, {"body", {{"error", "boom"}}}}, "boom", "Kaydedilemedi (HTTP 500)"},
    };
    const auto v = seed_text("a.txt", "x");
    const auto id = open("a.txt", v);
    for (const auto& c : cases) {
        auto rule = c.fault;
        rule["path"] = "/api/storage/sync/7/file";
        rule["method"] = "PUT";
        rule["times"] = 1;
        service().set_faults(rule);
        auto r = op("PUT", "handles/" + id + "?ifVersion=" + std::to_string(v), "y");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code, c.code);
        EXPECT_EQ(r.error().message, c.message);
        EXPECT_EQ((*op("GET", "handles/" + id + "/meta"))["body"]["version"], v);
    }
}

TEST_F(SyncHandleTest, ReadOnlyHandlesRefuseChanges) {
    seed_text("a.txt", "x");
    auto a = args("a.txt");
    a.read_only = true;
    auto r = ext_sync_open(*sf, "main", a);
    ASSERT_TRUE(r);
    const std::string id = (*r)["handle"];
    EXPECT_TRUE(op("GET", "handles/" + id));
    EXPECT_EQ(op("PUT", "handles/" + id + "?ifVersion=0", "y").error().code, "read_only");
    EXPECT_EQ(op("POST", "handles/" + id + "/save-as?name=b.txt", "y").error().code, "read_only");
    EXPECT_EQ(op("PATCH", "handles/" + id, std::nullopt, OJson{{"name", "b.txt"}}).error().code, "read_only");
}

TEST_F(SyncHandleTest, SaveAsProbesTheNameAndOpensANewHandle) {
    const auto v = seed_text("docs/a.txt", "x");
    seed_text("docs/taken.txt", "old");
    const auto id = open("docs/a.txt", v);
    service().clear_requests();
    auto taken = op("POST", "handles/" + id + "/save-as?name=taken.txt", "new");
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().code, "name_exists");
    EXPECT_TRUE(file_requests("PUT").empty());
    EXPECT_EQ(stored("docs/taken.txt")["contentBase64"], b64("old"));

    auto bad = op("POST", "handles/" + id + "/save-as?name=..", "new");
    EXPECT_EQ(bad.error().code, "bad_name");

    auto made = op("POST", "handles/" + id + "/save-as?name=a%2Bb.JPG", "new");
    ASSERT_TRUE(made) << made.error().message;
    const auto& body = (*made)["body"];
    EXPECT_EQ(body["file"]["name"], "a+b.JPG");
    EXPECT_EQ(body["file"]["contentType"], "image/jpeg");
    EXPECT_EQ(stored("docs/a+b.JPG")["contentBase64"], b64("new"));
    const std::string new_id = body["handle"];
    EXPECT_NE(new_id, id);
    EXPECT_EQ((*op("GET", "handles/" + new_id))["bodyBase64"], b64("new"));
    EXPECT_EQ((*op("GET", "handles/" + id))["bodyBase64"], b64("x"));
}

TEST_F(SyncHandleTest, RenameMovesTheFileAndKeepsTheHandle) {
    seed_text("docs/a.txt", "x");
    seed_text("docs/other.md", "y");
    const auto id = open("docs/a.txt");
    auto same = op("PATCH", "handles/" + id, std::nullopt, OJson{{"name", " a.txt "}});
    ASSERT_TRUE(same);
    EXPECT_TRUE(service().requests().empty() || file_requests("POST").empty());
    auto exists = op("PATCH", "handles/" + id, std::nullopt, OJson{{"name", "other.md"}});
    ASSERT_FALSE(exists);
    EXPECT_EQ(exists.error().code, "name_exists");
    EXPECT_EQ(op("PATCH", "handles/" + id, std::nullopt, OJson{{"name", 3}}).error().code, "bad_name");
    auto moved = op("PATCH", "handles/" + id, std::nullopt, OJson{{"name", "b.md"}});
    ASSERT_TRUE(moved) << moved.error().message;
    EXPECT_EQ((*moved)["body"]["file"]["name"], "b.md");
    EXPECT_EQ((*moved)["body"]["file"]["contentType"], "text/markdown");
    EXPECT_TRUE(stored("docs/a.txt").is_null());
    EXPECT_EQ(stored("docs/b.md")["contentBase64"], b64("x"));
}

TEST_F(SyncHandleTest, RenameWhoseHandleGoesMeanwhileSaysTheNewName) {
    seed_text("docs/a.txt", "x");
    const auto id = open("docs/a.txt");
    service().set_faults(nlohmann::json{{"path", "/api/storage/sync/7/move"}, {"delayMs", 60000}, {"times", 1}});
    SyncResult<> result;
    std::thread renamer([&] { result = op("PATCH", "handles/" + id, std::nullopt, OJson{{"name", "b.txt"}}); });
    // The move has reached the service when the fault rule is used up.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        auto f = service().call("GET", "/__test/faults");
        if (f && f->status == 200 && nlohmann::json::parse(f->body).dump().find("\"times\":0") != std::string::npos) break;
        if (f && f->status == 200 && nlohmann::json::parse(f->body).empty()) break;
        std::this_thread::yield();
    }
    ext_sync_close(*table, id);
    service().release_delays();
    renamer.join();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, "bad_handle");
    ASSERT_TRUE(result.error().data);
    EXPECT_EQ((*result.error().data)["path"], "docs/b.txt");
    EXPECT_EQ(stored("docs/b.txt")["contentBase64"], b64("x"));
}

}  // namespace save_test
}  // namespace velorn::test_ext_sync
