// The transfer commands as the front end calls them: through the IPC guard and the dispatcher of the
// real application core, with the transfer services pointed at the stand-in service.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <random>
#include <thread>

#include "app/src/transfer/download/partial_file.hpp"
#include "app/src/lib/app.hpp"
#include "app/src/secure/secrets/secrets_state.hpp"
#include "app/src/transfer/common/transfer_services.hpp"
#include "app/src/transfer/upload/commands.hpp"
#include "core/src/transfer/digest.hpp"
#include "platform/fake/fixed_user_key_store.hpp"
#include "platform/fake/scripted_legacy_key_store.hpp"
#include "shell/include/ipc.hpp"
#include "tests/support/app_harness.hpp"
#include "tests/support/granted_paths.hpp"
#include "tests/support/core_task.hpp"
#include "tests/support/masked_secret.hpp"
#include "tests/support/service_fixture.hpp"
#include "tests/transfer/common/no_wait.hpp"

namespace velorn {
namespace {

namespace fs = std::filesystem;
using test::NoWait;
using nlohmann::json;

std::string base64(std::string_view in) {
    static constexpr char k_abc[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        const auto n = (std::uint32_t(std::uint8_t(in[i])) << 16) | (std::uint32_t(std::uint8_t(in[i + 1])) << 8) |
                       std::uint8_t(in[i + 2]);
        for (int s = 18; s >= 0; s -= 6) out += k_abc[(n >> s) & 63];
    }
    if (const auto left = in.size() - i; left > 0) {
        std::uint32_t n = std::uint32_t(std::uint8_t(in[i])) << 16;
        if (left == 2) n |= std::uint32_t(std::uint8_t(in[i + 1])) << 8;
        out += k_abc[(n >> 18) & 63];
        out += k_abc[(n >> 12) & 63];
        out += left == 2 ? k_abc[(n >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

class TransferCommands : public test::ServiceTest {
  protected:
    void SetUp() override {
        ServiceTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        service().add_users(json{{"token", "tok-1"}, {"userId", 7}});
        ASSERT_TRUE(service().call("POST", "/__test/transfer/upload-config", R"({"chunkSize":65536})"));
        harness = std::make_unique<test::AppHarness>(test::AppHarness::Options{.run_setup = false});
        core::net::HttpClientOptions options;
        options.extra_ca_file = service().ca_file();
        options.resolve = {service().curl_resolve_entry()};
        auto client = core::net::make_http_client(options);
        ASSERT_TRUE(client) << client.error().text();
        auto services = std::make_shared<app::transfer::common::TransferServices>();
        services->access = access;
        services->client = std::shared_ptr<core::net::HttpClient>(std::move(*client));
        services->service_domain = service().domain();
        services->cache_dir = harness->app().dirs().cache;
        services->sleeper = std::make_shared<NoWait>();
        harness->app().states().manage(services);
        // The session token's store on a fixed key, as the sign-out reads the token from it.
        harness->app().states().manage(app::secure::secrets::SecretsState::create(
            {.data_dir = harness->app().dirs().data,
             .config_dir = harness->app().dirs().config,
             .protect = std::make_shared<platform::FixedKeySecretProtect>(),
             .legacy = std::make_shared<platform::ScriptedLegacyKeyStore>()}));
        ASSERT_TRUE(harness->application().setup());
        root = harness->root() / "home/Downloads";
        access->add_root(root);
    }
    void TearDown() override { harness.reset(); }

    // Signs in as tok-1 and sends the upload `id` (holding `data`) chunked into a 401 at its first
    // chunk: it pauses, its record and copy kept. `at_service` is the service's id of the upload;
    // `more_faults` gives rules set beside the 401, for that id.
    void pause_upload(const std::string& id, const std::string& data, const std::string& file_name,
                      std::string& at_service, const std::function<json(const std::string&)>& more_faults = {}) {
        const json auth = json::array({json::array({"Authorization", "Bearer tok-1"})});
        ASSERT_EQ(call("auth_token_set", {{"token", "tok-1"}}).json, R"("stored")");
        const auto before = service().call("GET", "/__test/transfer/uploads");
        at_service = "up-" + std::to_string(json::parse(before->body)["uploads"].size() + 1);
        json faults = json::array({json{{"path", "/storage/uploads/" + at_service + "/chunks/0"},
                                        {"method", "PUT"}, {"status", 401}, {"times", 1}}});
        if (more_faults) faults.push_back(more_faults(at_service));
        service().set_faults(faults);
        ASSERT_TRUE(call("upload_open", {{"id", id}}).resolved);
        ASSERT_TRUE(call("upload_chunk_b64", {{"id", id}, {"data", base64(data)}}).resolved);
        auto paused = call("upload_send_chunked", {{"args", {{"id", id},
                                                              {"apiBase", service().base_url()},
                                                              {"fileName", file_name},
                                                              {"headers", auth}}}});
        ASSERT_TRUE(paused.resolved) << paused.json;
        ASSERT_EQ(json::parse(paused.json)["status"], 401) << paused.json;
    }

    test::CallAnswer call(const std::string& command, const json& args, const std::string& label = "main") {
        return harness->call(command, args.dump(), label);
    }
    // The body is moved in, not copied (it may hold a secret).
    test::CallAnswer call_body(const std::string& command, std::string body) {
        shell::InvokeCall c;
        c.command = command;
        c.window_label = "main";
        c.page_url = "velorn-app://localhost/index.html";
        c.headers = {{"origin", "velorn-app://localhost"}};
        c.body = std::move(body);
        return harness->shell().send(std::move(c));
    }
    test::CallAnswer call_raw(const std::string& command, std::string bytes, const std::string& upload_id) {
        shell::InvokeCall c;
        c.command = command;
        c.window_label = "main";
        c.page_url = "velorn-app://localhost/index.html";
        c.headers = {{"origin", "velorn-app://localhost"}, {"x-upload-id", upload_id}};
        c.body = std::move(bytes);
        c.raw = true;
        return harness->shell().send(std::move(c));
    }
    std::string error_of(const test::CallAnswer& a) {
        EXPECT_FALSE(a.resolved) << a.json;
        auto j = json::parse(a.json, nullptr, false);
        return j.is_string() ? j.get<std::string>() : a.json;
    }

    std::shared_ptr<test::GrantedPaths> access = std::make_shared<test::GrantedPaths>();
    std::unique_ptr<test::AppHarness> harness;
    fs::path root;
};

TEST_F(TransferCommands, StagedFileIsSentInChunksThroughTheCommands) {
    std::string content(200'000, '\0');
    std::mt19937 rng(3);
    for (auto& c : content) c = static_cast<char>(rng());
    ASSERT_TRUE(call("upload_open", {{"id", "c1"}}).resolved);
    auto first = call_raw("upload_chunk", content.substr(0, 150'000), "c1");
    ASSERT_TRUE(first.resolved) << first.json;
    EXPECT_EQ(first.json, "150000");
    const std::string rest = content.substr(150'000);
    ASSERT_TRUE(call("upload_chunk_b64", {{"id", "c1"}, {"data", base64(rest)}}).resolved);

    auto sent = call("upload_send_chunked", {{"args",
                                              {{"id", "c1"},
                                               {"apiBase", service().base_url()},
                                               {"fileName", "a.bin"},
                                               {"headers", json::array({json::array({"Authorization", "Bearer tok-1"})})}}}});
    ASSERT_TRUE(sent.resolved) << sent.json;
    const auto result = json::parse(sent.json);
    EXPECT_EQ(result["status"], 200);
    EXPECT_EQ(json::parse(result["body"].get<std::string>())["sha256"], core::transfer::sha256_hex(content));
    EXPECT_FALSE(harness->shell().emitted_named("upload://progress").empty());
}

// An empty file is one empty chunk: the service assembles it, and nothing of it is left here.
TEST_F(TransferCommands, AnEmptyFileIsSentAsOneEmptyChunk) {
    ASSERT_TRUE(call("upload_open", {{"id", "e1"}}).resolved);
    auto sent = call("upload_send_chunked", {{"args",
                                              {{"id", "e1"},
                                               {"apiBase", service().base_url()},
                                               {"fileName", "empty.txt"},
                                               {"headers", json::array({json::array({"Authorization", "Bearer tok-1"})})}}}});
    ASSERT_TRUE(sent.resolved) << sent.json;
    const auto result = json::parse(sent.json);
    EXPECT_EQ(result["status"], 200);
    const auto body = json::parse(result["body"].get<std::string>());
    EXPECT_EQ(body["size"], 0);
    EXPECT_EQ(body["sha256"], core::transfer::sha256_hex(""));
    std::vector<std::string> puts;
    for (const auto& r : service().requests()) {
        if (r.value("method", "") == "PUT") puts.push_back(r.value("path", ""));
    }
    EXPECT_EQ(puts, std::vector<std::string>{"/storage/uploads/" + body["fileId"].get<std::string>() + "/chunks/0"});
    EXPECT_TRUE(fs::is_empty(harness->app().dirs().cache / "uploads"));
}

// A chunk that fails part way (here the file size limit, as a full disk would) leaves the staged file
// as it was before it, so the chunk sent again makes the file whole and the same as the page's.
TEST_F(TransferCommands, AChunkThatFailsPartWayLeavesNoPartOfItStaged) {
    std::string content(150'000, '\0');
    std::mt19937 rng(5);
    for (auto& c : content) c = static_cast<char>(rng());
    ASSERT_TRUE(call("upload_open", {{"id", "f1"}}).resolved);
    ASSERT_TRUE(call_raw("upload_chunk", content.substr(0, 50'000), "f1").resolved);
    {
        // Only the staging file is limited: a process-wide limit would fail the harness threads' writes too.
        app::transfer::upload::set_staging_size_test_limit(80'000);
        auto failed = call_raw("upload_chunk", content.substr(50'000), "f1");
        app::transfer::upload::set_staging_size_test_limit(0);
        EXPECT_FALSE(failed.resolved) << failed.json;
    }
    auto again = call_raw("upload_chunk", content.substr(50'000), "f1");
    ASSERT_TRUE(again.resolved) << again.json;
    EXPECT_EQ(again.json, "150000");
    auto sent = call("upload_send_chunked", {{"args",
                                              {{"id", "f1"},
                                               {"apiBase", service().base_url()},
                                               {"fileName", "f.bin"},
                                               {"headers", json::array({json::array({"Authorization", "Bearer tok-1"})})}}}});
    ASSERT_TRUE(sent.resolved) << sent.json;
    const auto result = json::parse(sent.json);
    EXPECT_EQ(result["status"], 200);
    EXPECT_EQ(json::parse(result["body"].get<std::string>())["sha256"], core::transfer::sha256_hex(content));
}

// The page's `target` reaches the service with its members in the order the page gave them.
TEST_F(TransferCommands, ChunkedUploadSendsTheTargetAsGiven) {
    ASSERT_TRUE(call("upload_open", {{"id", "t1"}}).resolved);
    ASSERT_TRUE(call("upload_chunk_b64", {{"id", "t1"}, {"data", base64("hello")}}).resolved);
    service().clear_requests();
    const std::string target = R"({"zone":"b","area":{"y":1,"a":[{"k":2,"c":null}]}})";
    const std::string args =
        R"({"args":{"id":"t1","apiBase":")" + service().base_url() +
        R"(","fileName":"a.bin","headers":[["Authorization","Bearer tok-1"]],"target":)" + target + "}}";
    auto sent = harness->call("upload_send_chunked", args, "main");
    ASSERT_TRUE(sent.resolved) << sent.json;
    auto log = service().call("GET", "/__test/requests");
    ASSERT_TRUE(log) << log.error().text();
    const auto requests = nlohmann::ordered_json::parse(log->body);
    std::vector<std::string> targets;
    for (const auto& r : requests) {
        const auto body = r.find("json");
        if (body != r.end() && body->is_object() && body->contains("target"))
            targets.push_back((*body)["target"].dump());
    }
    EXPECT_EQ(targets, std::vector<std::string>{target});
}

TEST_F(TransferCommands, MultipartUploadStreamsTheFieldsThenTheFile) {
    std::string content(3'000'000, '\0');
    std::mt19937 rng(4);
    for (auto& c : content) c = static_cast<char>(rng());
    ASSERT_TRUE(call("upload_open", {{"id", "m1"}}).resolved);
    ASSERT_TRUE(call_raw("upload_chunk", content, "m1").resolved);
    const fs::path staged = harness->app().dirs().cache / "uploads" / "m1";
    ASSERT_TRUE(fs::exists(staged));
    const json auth = json::array({json::array({"Authorization", "Bearer tok-1"})});
    auto sent = call("upload_send", {{"args",
                                      {{"id", "m1"},
                                       {"url", service().base_url() + "/storage/forms"},
                                       {"method", "put"},
                                       {"fileName", "   "},
                                       {"mime", "application/pdf"},
                                       {"fields", json::array({json::array({"a", "1"}), json::array({"b", "2"})})},
                                       {"headers", auth},
                                       {"idempotencyKey", "key-1.2:3_4"}}}});
    ASSERT_TRUE(sent.resolved) << sent.json;
    const auto result = json::parse(sent.json);
    EXPECT_EQ(result["status"], 200);
    EXPECT_FALSE(result.contains("retryAfter"));
    const auto echo = json::parse(result["body"].get<std::string>());
    EXPECT_EQ(echo["method"], "PUT");
    EXPECT_EQ(echo["fields"], json::parse(R"([["a","1"],["b","2"]])"));
    EXPECT_EQ(echo["file"]["field"], "file");
    EXPECT_EQ(echo["file"]["fileName"], "dosya.pdf");
    EXPECT_EQ(echo["file"]["contentType"], "application/pdf");
    EXPECT_EQ(echo["file"]["size"], content.size());
    EXPECT_EQ(echo["file"]["sha256"], core::transfer::sha256_hex(content));
    EXPECT_EQ(echo["idempotencyKey"], "key-1.2:3_4");
    // One "send" per MiB of file data, then "commit" once the whole file was read.
    const auto events = harness->shell().emitted_named("upload://progress");
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(json::parse(events[0].payload)["phase"], "send");
    EXPECT_EQ(json::parse(events[1].payload)["phase"], "send");
    EXPECT_EQ(json::parse(events[2].payload)["phase"], "commit");
    EXPECT_EQ(json::parse(events[2].payload)["sent"], content.size());
    // The staged entry is used up and its file gone.
    EXPECT_FALSE(fs::exists(staged));
    EXPECT_EQ(error_of(call("upload_send", {{"args",
                                             {{"id", "m1"},
                                              {"url", service().base_url() + "/storage/forms"},
                                              {"fileName", "x"}}}})),
              "yükleme bulunamadı");
}

TEST_F(TransferCommands, MultipartAnswersAreResultsAndUnusableKeysAreLeftOut) {
    ASSERT_TRUE(call("upload_open", {{"id", "m2"}}).resolved);
    auto sent = call("upload_send", {{"args",
                                      {{"id", "m2"},
                                       {"url", service().base_url() + "/storage/forms?status=413"},
                                       {"fileName", "empty.txt"},
                                       {"headers", json::array({json::array({"Authorization", "Bearer tok-1"})})},
                                       {"idempotencyKey", std::string(129, 'k')}}}});
    ASSERT_TRUE(sent.resolved) << sent.json;
    const auto result = json::parse(sent.json);
    EXPECT_EQ(result["status"], 413);
    const auto echo = json::parse(result["body"].get<std::string>());
    EXPECT_EQ(echo["method"], "POST");
    EXPECT_TRUE(echo["idempotencyKey"].is_null());
    EXPECT_EQ(echo["file"]["size"], 0);
    EXPECT_TRUE(echo["file"]["contentType"].is_null());
    // An empty file reports no progress.
    EXPECT_TRUE(harness->shell().emitted_named("upload://progress").empty());
}

TEST_F(TransferCommands, ArgumentsAndCallersAreChecked) {
    struct Case {
        std::string command;
        json args;
        std::string label;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"upload_open", json::object(), "main", "invalid args `id` for command `upload_open`: command upload_open "
                                                "missing required key id"},
        {"upload_send_chunked", {{"args", {{"id", "x"}, {"fileName", "a"}}}}, "main",
         "invalid args `args` for command `upload_send_chunked`: missing field `apiBase`"},
        {"dl_start", {{"args", {{"id", "d"}, {"url", "u"}, {"dest", "d"}, {"headers", nullptr}}}}, "main",
         "invalid args `args` for command `dl_start`: `headers`: invalid type: found null, expected an array of "
         "[name, value] pairs"},
        {"dl_cancel", {{"id", "d"}}, "main",
         "invalid args `discard` for command `dl_cancel`: command dl_cancel missing required key discard"},
        {"upload_open", {{"id", "x"}}, "pip-core", "forbidden"},
        {"upload_resumable_list", json::object(), "pip-core", "forbidden"},
        {"dl_discard", {{"dest", "/tmp/x"}}, "pip-core", "forbidden"},
        {"upload_send_chunked",
         {{"args", {{"id", "x"}, {"apiBase", "http://" + service().domain()}, {"fileName", "a"}}}}, "main",
         "izin verilmeyen yükleme adresi"},
        {"upload_send_chunked",
         {{"args", {{"id", "never"}, {"apiBase", service().base_url()}, {"fileName", "a"}}}}, "main",
         "yükleme bulunamadı"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of(call(c.command, c.args, c.label)), c.error) << c.command;
    }
}

// An upload still under way when the application stops goes on to its end on the runtime, which the
// application and its shell do not outlive: from the stop on, none of its progress reaches them.
TEST_F(TransferCommands, AnUploadThatEndsAfterTheStopReachesNothingOfTheApplication) {
    std::string content(200'000, '\0');
    std::mt19937 rng(11);
    for (auto& c : content) c = static_cast<char>(rng());
    ASSERT_TRUE(call("upload_open", {{"id", "x1"}}).resolved);
    ASSERT_TRUE(call_raw("upload_chunk", content, "x1").resolved);
    const auto uploads_at_service = [&] {
        const auto listed = service().call("GET", "/__test/transfer/uploads");
        return listed ? json::parse(listed->body)["uploads"].size() : 0u;
    };
    const auto before = uploads_at_service();
    // The chunks are held until the application has stopped.
    service().set_faults(json{{"path", "/storage/uploads/*"}, {"method", "PUT"}, {"delayMs", 600'000}});
    shell::InvokeCall c;
    c.command = "upload_send_chunked";
    c.window_label = "main";
    c.page_url = "velorn-app://localhost/index.html";
    c.headers = {{"origin", "velorn-app://localhost"}};
    c.body = json{{"args",
                   {{"id", "x1"},
                    {"apiBase", service().base_url()},
                    {"fileName", "x.bin"},
                    {"headers", json::array({json::array({"Authorization", "Bearer tok-1"})})}}}}
                 .dump();
    auto sending = harness->shell().begin(std::move(c));
    ASSERT_TRUE(test::core_task::eventually([&] { return uploads_at_service() > before; }, std::chrono::seconds(20)))
        << "the upload did not begin at the service";
    ASSERT_FALSE(sending.answered());
    harness->application().stop();
    harness->shell().clear_events();
    service().clear_faults();
    service().release_delays();
    const auto sent = sending.wait();
    ASSERT_TRUE(sent.resolved) << sent.json;
    const auto result = json::parse(sent.json);
    EXPECT_EQ(result["status"], 200);
    EXPECT_EQ(json::parse(result["body"].get<std::string>())["sha256"], core::transfer::sha256_hex(content));
    EXPECT_TRUE(harness->shell().emitted_named("upload://progress").empty());
}

// Signing out leaves the next user nothing of this one's uploads: no resume record to list or resume,
// no staged copy, and the paused upload is dropped at the service with the token it still has; a
// user's own file staged in place stays.
TEST_F(TransferCommands, SigningOutClearsUploadsResumeRecordsAndCopies) {
    const json auth = json::array({json::array({"Authorization", "Bearer tok-1"})});
    std::string next_id;
    ASSERT_NO_FATAL_FAILURE(pause_upload("p1", "paused", "a.bin", next_id));
    ASSERT_TRUE(call("upload_open", {{"id", "s1"}}).resolved);
    ASSERT_TRUE(call("upload_chunk_b64", {{"id", "s1"}, {"data", base64("staged")}}).resolved);
    fs::create_directories(root);
    const fs::path own = root / "own.txt";
    std::ofstream(own) << "the user's";
    ASSERT_TRUE(call("upload_stage_path", {{"id", "k1"}, {"path", own.string()}}).resolved);
    const fs::path uploads = harness->app().dirs().cache / "uploads";
    ASSERT_EQ(json::parse(call("upload_resumable_list", json::object()).json).size(), 1u);

    service().clear_requests();
    ASSERT_TRUE(call("auth_token_clear", json::object()).resolved);

    const auto deleted = json::parse(service().call("GET", "/__test/transfer/uploads")->body)["deleted"];
    EXPECT_NE(std::find(deleted.begin(), deleted.end(), next_id), deleted.end()) << deleted.dump();
    EXPECT_EQ(call("upload_resumable_list", json::object()).json, "[]");
    EXPECT_TRUE(fs::is_empty(uploads));
    EXPECT_EQ(error_of(call("upload_resume", {{"id", "p1"}, {"headers", auth}})), "kayıt yok");
    EXPECT_EQ(error_of(call("upload_send_chunked", {{"args", {{"id", "s1"},
                                                              {"apiBase", service().base_url()},
                                                              {"fileName", "s.bin"},
                                                              {"headers", auth}}}})),
              "yükleme bulunamadı");
    EXPECT_TRUE(fs::exists(own));
}

// A session the service ended is not a sign-out of the uploads: the paused one is neither dropped at
// the service nor forgotten here, and once the user has signed in again it resumes where it stopped.
TEST_F(TransferCommands, ASessionTheServiceEndedKeepsThePausedUploadForTheNextSignIn) {
    std::string next_id;
    ASSERT_NO_FATAL_FAILURE(pause_upload("e1", "kept for later", "e.bin", next_id));
    service().clear_requests();

    ASSERT_EQ(call("auth_token_clear", {{"ended", true}}).json, "true");
    for (const auto& r : service().requests()) EXPECT_NE(r["method"], "DELETE") << r.dump();
    EXPECT_EQ(json::parse(call("auth_token_get", json::object()).json)["token"], nullptr);
    ASSERT_EQ(json::parse(call("upload_resumable_list", json::object()).json).size(), 1u);

    // Signed in again, as the same user with a new session.
    service().add_users(json{{"token", "tok-2"}, {"userId", 7}});
    const json again = json::array({json::array({"Authorization", "Bearer tok-2"})});
    ASSERT_EQ(call("auth_token_set", {{"token", "tok-2"}}).json, R"("stored")");
    const auto resumed = call("upload_resume", {{"id", "e1"}, {"headers", again}});
    ASSERT_TRUE(resumed.resolved) << resumed.json;
    EXPECT_EQ(json::parse(resumed.json)["status"], 200) << resumed.json;
    EXPECT_EQ(call("upload_resumable_list", json::object()).json, "[]");
}

// A service that does not answer the drop of a paused upload does not hold the sign-out up: the
// records go all the same.
TEST_F(TransferCommands, ASignOutDoesNotWaitOnAServiceThatKeepsTheDropUnanswered) {
    std::string next_id;
    ASSERT_NO_FATAL_FAILURE(pause_upload("h1", "held", "h.bin", next_id, [](const std::string& at) {
        return json{{"path", "/storage/uploads/" + at}, {"method", "DELETE"}, {"delayMs", 300000}};
    }));
    service().clear_requests();

    ASSERT_TRUE(call("auth_token_clear", json::object()).resolved);  // while the service still holds the drop
    EXPECT_EQ(call("upload_resumable_list", json::object()).json, "[]");
    service().clear_faults();
    service().release_delays();
}

// The drop of a paused upload at sign-out sends the stored token; no copy of it stays behind.
TEST_F(TransferCommands, DroppingPausedUploadsAtSignOutLeavesNoCopyOfTheToken) {
    const test::MaskedSecret token(600);
    const json auth = json::array({json::array({"Authorization", "Bearer tok-1"})});
    ASSERT_EQ(call_body("auth_token_set", token.around(R"({"token":")", R"("})")).json, R"("stored")");
    const auto before = service().call("GET", "/__test/transfer/uploads");
    const auto next_id = "up-" + std::to_string(json::parse(before->body)["uploads"].size() + 1);
    service().set_faults(json{{"path", "/storage/uploads/" + next_id + "/chunks/0"}, {"method", "PUT"},
                              {"status", 401}, {"times", 1}});
    ASSERT_TRUE(call("upload_open", {{"id", "w1"}}).resolved);
    ASSERT_TRUE(call("upload_chunk_b64", {{"id", "w1"}, {"data", base64("paused")}}).resolved);
    auto paused = call("upload_send_chunked",
                       {{"args", {{"id", "w1"}, {"apiBase", service().base_url()}, {"fileName", "w.bin"}, {"headers", auth}}}});
    ASSERT_EQ(json::parse(paused.json)["status"], 401) << paused.json;
    service().clear_requests();

    ASSERT_TRUE(call("auth_token_clear", json::object()).resolved);
    harness.reset();
    EXPECT_EQ(token.freed_copies_in_memory(), 0u);
    // The stand-in's request log holds the token: read after the count.
    std::size_t drops = 0;
    for (const auto& r : service().requests())
        drops += r["method"] == "DELETE" && r["path"] == "/storage/uploads/" + next_id;
    EXPECT_EQ(drops, 1u);
}

TEST_F(TransferCommands, SecondDownloadToOneDestinationIsRefused) {
    ASSERT_TRUE(service().call("POST", "/__test/transfer/files", R"({"name":"big.bin","size":3000000})"));
    // The first download is held at the service while the second asks for the same place.
    service().set_faults(json{{"path", "/storage/files/big.bin"}, {"delayMs", 30000}, {"times", 1}});
    const fs::path dest = root / "big.bin";
    const json args = {{"args",
                        {{"id", "d1"},
                         {"url", service().base_url() + "/storage/files/big.bin"},
                         {"dest", dest.string()},
                         {"headers", json::array({json::array({"Authorization", "Bearer tok-1"})})}}}};
    std::thread first([&] {
        auto a = call("dl_start", args);
        EXPECT_TRUE(a.resolved) << a.json;
        EXPECT_EQ(json::parse(a.json)["ok"], true) << a.json;
    });
    const auto first_held = [&] {
        for (const auto& r : service().requests())
            if (r.value("path", "") == "/storage/files/big.bin") return true;
        return false;
    };
    for (int i = 0; i < 500 && !first_held(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(first_held());
    json second_args = args;
    second_args["args"]["id"] = "d2";
    auto second = call("dl_start", second_args);
    service().release_delays();
    first.join();
    ASSERT_TRUE(second.resolved) << second.json;
    EXPECT_EQ(json::parse(second.json)["code"], "exists");
    EXPECT_EQ(fs::file_size(dest), 3'000'000u);
}

// Staging anew under the id of an upload being sent leaves the file it sends alone: the service gets
// the bytes that were staged when the send began.
TEST_F(TransferCommands, StagingAnewUnderASendingIdLeavesItsFileAlone) {
    constexpr std::size_t k_size = 32u << 20;
    std::string content(k_size, '\0');
    std::mt19937 rng(5);
    for (auto& ch : content) ch = static_cast<char>(rng());
    ASSERT_TRUE(call("upload_open", {{"id", "o1"}}).resolved);
    ASSERT_TRUE(call_raw("upload_chunk", content, "o1").resolved);
    // The service takes none of the body until released, so the send is under way meanwhile.
    service().set_faults(json{{"path", "/storage/forms"}, {"delayMs", 600000}, {"times", 1}});
    service().clear_requests();
    test::CallAnswer sent;
    std::thread sending([&] {
        sent = call("upload_send", {{"args",
                                     {{"id", "o1"},
                                      {"url", service().base_url() + "/storage/forms"},
                                      {"fileName", "o.bin"},
                                      {"headers", json::array({json::array({"Authorization", "Bearer tok-1"})})}}}});
    });
    ASSERT_TRUE(test::core_task::eventually([&] {
        for (const auto& r : service().requests())
            if (r.value("path", "") == "/storage/forms") return true;
        return false;
    }));
    if (call("upload_open", {{"id", "o1"}}).resolved) {
        (void)call_raw("upload_chunk", std::string(k_size, 'n'), "o1");
    }
    service().release_delays();
    sending.join();
    ASSERT_TRUE(sent.resolved) << sent.json;
    const auto result = json::parse(sent.json);
    ASSERT_EQ(result["status"], 200) << sent.json;
    EXPECT_EQ(json::parse(result["body"].get<std::string>())["file"]["sha256"], core::transfer::sha256_hex(content));
}

// A user's file replaced while its chunks are being sent is not completed from the chunks of both
// files: the upload fails and is dropped, at the service and on disk.
TEST_F(TransferCommands, AFileReplacedWhileItsChunksAreSentIsNotCompleted) {
    const json auth = json::array({json::array({"Authorization", "Bearer tok-1"})});
    std::string content(200'000, '\0');
    std::mt19937 rng(9);
    for (auto& ch : content) ch = static_cast<char>(rng());
    fs::create_directories(root);
    const fs::path own = root / "own.bin";
    std::ofstream(own, std::ios::binary) << content;
    ASSERT_TRUE(call("upload_stage_path", {{"id", "c9"}, {"path", own.string()}}).resolved);
    const auto before = service().call("GET", "/__test/transfer/uploads");
    const auto next_id = "up-" + std::to_string(json::parse(before->body)["uploads"].size() + 1);
    // Both chunk senders are held on their first chunks while the file is replaced.
    service().set_faults(json{{"path", "/storage/uploads/" + next_id + "/chunks/*"}, {"method", "PUT"},
                              {"delayMs", 600000}, {"times", 2}});
    service().clear_requests();
    test::CallAnswer sent;
    std::thread sending([&] {
        sent = call("upload_send_chunked",
                    {{"args", {{"id", "c9"}, {"apiBase", service().base_url()}, {"fileName", "own.bin"}, {"headers", auth}}}});
    });
    ASSERT_TRUE(test::core_task::eventually([&] {
        std::size_t held = 0;
        for (const auto& r : service().requests())
            held += r.value("method", "") == "PUT" && r.value("path", "").starts_with("/storage/uploads/" + next_id + "/chunks/");
        return held == 2;
    }));
    const fs::path replacement = root / "own.bin.new";
    std::ofstream(replacement, std::ios::binary) << std::string(content.size(), 'r');
    fs::rename(replacement, own);
    service().release_delays();
    sending.join();
    const auto answer = json::parse(sent.json);
    EXPECT_FALSE(sent.resolved && answer["status"] == 200) << sent.json;
    EXPECT_EQ(call("upload_resumable_list", json::object()).json, "[]");
    const auto deleted = json::parse(service().call("GET", "/__test/transfer/uploads")->body)["deleted"];
    EXPECT_NE(std::find(deleted.begin(), deleted.end(), next_id), deleted.end()) << deleted.dump();
}

// Staging anew under the id of a paused upload replaces the file its record names: that record is not
// resumed with the new file's bytes after the chunks the service holds of the old one.
TEST_F(TransferCommands, StagingAnewUnderAPausedIdEndsItsRecord) {
    const json auth = json::array({json::array({"Authorization", "Bearer tok-1"})});
    std::string old_bytes(200'000, '\0');
    std::mt19937 rng(11);
    for (auto& ch : old_bytes) ch = static_cast<char>(rng());
    const auto before = service().call("GET", "/__test/transfer/uploads");
    const auto next_id = "up-" + std::to_string(json::parse(before->body)["uploads"].size() + 1);
    // Chunk 1 pauses the upload: chunk 0 of the old file is at the service by then.
    service().set_faults(json{{"path", "/storage/uploads/" + next_id + "/chunks/1"}, {"method", "PUT"},
                              {"status", 401}, {"times", 1}});
    ASSERT_TRUE(call("upload_open", {{"id", "q1"}}).resolved);
    ASSERT_TRUE(call_raw("upload_chunk", old_bytes, "q1").resolved);
    auto paused = call("upload_send_chunked",
                       {{"args", {{"id", "q1"}, {"apiBase", service().base_url()}, {"fileName", "q.bin"}, {"headers", auth}}}});
    ASSERT_EQ(json::parse(paused.json)["status"], 401) << paused.json;

    ASSERT_TRUE(call("upload_open", {{"id", "q1"}}).resolved);
    ASSERT_TRUE(call_raw("upload_chunk", std::string(old_bytes.size(), 'n'), "q1").resolved);
    const auto resumed = call("upload_resume", {{"id", "q1"}, {"headers", auth}});
    EXPECT_FALSE(resumed.resolved && json::parse(resumed.json)["status"] == 200) << resumed.json;
}

// A user's file changed after its paused upload began is not resumed: the chunks the service holds are
// of the file as it was, the rest would be of the file as it is. One left as it was resumes, whatever
// its time says.
TEST_F(TransferCommands, APausedUploadResumesOnlyWithTheFileItBeganWith) {
    enum class Change { None, EditedLater, RewrittenTimeSetBack, ReplacedSameTime };
    struct Case {
        const char* label;
        std::chrono::minutes start_time;  // the file's time when staged, from now
        Change change;
        bool resumes;
    };
    const Case cases[] = {
        {"unchanged, its time a day ahead", std::chrono::hours(24), Change::None, true},
        {"edited in place, its time later", std::chrono::minutes(-60), Change::EditedLater, false},
        {"rewritten in place, its time set back", std::chrono::minutes(-60), Change::RewrittenTimeSetBack, false},
        {"replaced by a file of its size and time", std::chrono::minutes(-60), Change::ReplacedSameTime, false},
    };
    const json auth = json::array({json::array({"Authorization", "Bearer tok-1"})});
    std::string content(200'000, '\0');
    std::mt19937 rng(13);
    for (auto& ch : content) ch = static_cast<char>(rng());
    fs::create_directories(root);
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string id = "e" + std::to_string(++n);
        const fs::path own = root / (id + ".bin");
        std::ofstream(own, std::ios::binary) << content;
        fs::last_write_time(own, fs::file_time_type::clock::now() + c.start_time);
        struct stat staged {};
        ASSERT_EQ(::stat(own.c_str(), &staged), 0);
        ASSERT_TRUE(call("upload_stage_path", {{"id", id}, {"path", own.string()}}).resolved);
        // The service numbers its uploads; the ones dropped before are no longer listed.
        const auto before = json::parse(service().call("GET", "/__test/transfer/uploads")->body);
        int last = 0;
        for (const auto& [upload, _] : before["uploads"].items()) last = std::max(last, std::stoi(upload.substr(3)));
        for (const auto& upload : before["deleted"]) last = std::max(last, std::stoi(upload.get<std::string>().substr(3)));
        const auto next_id = "up-" + std::to_string(last + 1);
        service().set_faults(json{{"path", "/storage/uploads/" + next_id + "/chunks/1"}, {"method", "PUT"},
                                  {"status", 401}, {"times", 1}});
        auto paused = call("upload_send_chunked", {{"args",
                                                    {{"id", id},
                                                     {"apiBase", service().base_url()},
                                                     {"fileName", id + ".bin"},
                                                     {"headers", auth}}}});
        ASSERT_EQ(json::parse(paused.json)["status"], 401) << paused.json;

        const std::string other(content.size(), 'e');
        const timespec same[2] = {staged.st_atim, staged.st_mtim};
        timespec back[2] = {staged.st_atim, staged.st_mtim};
        back[1].tv_sec -= 60;
        switch (c.change) {
            case Change::None: break;
            case Change::EditedLater:
                std::ofstream(own, std::ios::binary | std::ios::trunc) << other;
                fs::last_write_time(own, fs::file_time_type::clock::now() + std::chrono::minutes(5));
                break;
            case Change::RewrittenTimeSetBack:
                std::ofstream(own, std::ios::binary | std::ios::trunc) << other;
                ASSERT_EQ(::utimensat(AT_FDCWD, own.c_str(), back, 0), 0);
                break;
            case Change::ReplacedSameTime: {
                const fs::path replacement = root / (id + ".new");
                std::ofstream(replacement, std::ios::binary) << other;
                ASSERT_EQ(::utimensat(AT_FDCWD, replacement.c_str(), same, 0), 0);
                fs::rename(replacement, own);
                break;
            }
        }
        const auto resumed = call("upload_resume", {{"id", id}, {"headers", auth}});
        EXPECT_EQ(resumed.resolved && json::parse(resumed.json)["status"] == 200, c.resumes) << resumed.json;
        EXPECT_EQ(call("upload_resumable_list", json::object()).json, "[]");
        EXPECT_TRUE(fs::exists(own));
    }
}

// A resume or send of an upload that is already being sent is refused as one that runs: the running
// send stays the one a cancel or a sign-out ends, and its record stays.
TEST_F(TransferCommands, ASecondSendOfARunningUploadIsRefused) {
    const json auth = json::array({json::array({"Authorization", "Bearer tok-1"})});
    const auto before = service().call("GET", "/__test/transfer/uploads");
    const auto next_id = "up-" + std::to_string(json::parse(before->body)["uploads"].size() + 1);
    service().set_faults(json{{"path", "/storage/uploads/" + next_id + "/chunks/0"}, {"method", "PUT"},
                              {"status", 401}, {"times", 1}});
    ASSERT_TRUE(call("upload_open", {{"id", "r1"}}).resolved);
    ASSERT_TRUE(call("upload_chunk_b64", {{"id", "r1"}, {"data", base64("resumed twice")}}).resolved);
    auto paused = call("upload_send_chunked",
                       {{"args", {{"id", "r1"}, {"apiBase", service().base_url()}, {"fileName", "r.bin"}, {"headers", auth}}}});
    ASSERT_EQ(json::parse(paused.json)["status"], 401) << paused.json;
    // The first resume is held at the service's missing-chunk query.
    service().set_faults(json{{"path", "/storage/uploads/" + next_id}, {"method", "GET"}, {"delayMs", 600000}, {"times", 1}});
    service().clear_requests();
    test::CallAnswer first;
    std::thread resuming([&] { first = call("upload_resume", {{"id", "r1"}, {"headers", auth}}); });
    ASSERT_TRUE(test::core_task::eventually([&] {
        for (const auto& r : service().requests())
            if (r.value("path", "") == "/storage/uploads/" + next_id) return true;
        return false;
    }));
    fs::create_directories(root);
    const fs::path own = root / "again.bin";
    std::ofstream(own, std::ios::binary) << "staged again";
    const std::pair<const char*, json> again[] = {
        {"upload_resume", {{"id", "r1"}, {"headers", auth}}},
        {"upload_send", {{"args", {{"id", "r1"}, {"url", service().base_url() + "/storage/forms"}, {"fileName", "r.bin"}}}}},
        {"upload_send_chunked",
         {{"args", {{"id", "r1"}, {"apiBase", service().base_url()}, {"fileName", "r.bin"}, {"headers", auth}}}}},
    };
    for (const auto& [command, args] : again) {
        // A send takes a staged entry first: the id has one again, of a user's file.
        if (std::string_view(command) != "upload_resume") {
            ASSERT_TRUE(call("upload_stage_path", {{"id", "r1"}, {"path", own.string()}}).resolved) << command;
        }
        EXPECT_EQ(error_of(call(command, args)), "yükleme sürüyor") << command;
    }
    EXPECT_TRUE(fs::exists(own));
    EXPECT_EQ(json::parse(call("upload_resumable_list", json::object()).json).size(), 1u);
    service().release_delays();
    resuming.join();
    ASSERT_TRUE(first.resolved) << first.json;
    EXPECT_EQ(json::parse(first.json)["status"], 200) << first.json;
}

// A sign-out ends the running downloads as a cancel that keeps their files: none goes on with the
// signed-out user's token. One ended before the server's answer has nothing on the disk yet.
TEST_F(TransferCommands, ASignOutEndsTheRunningDownloads) {
    ASSERT_TRUE(service().call("POST", "/__test/transfer/files", R"({"name":"so.bin","size":100000})"));
    struct Case {
        const char* dest;
        bool before_answer;  // the service holds the request before its answer, else its body after 50 kB
    };
    const std::vector<Case> cases = {{"so-held.bin", true}, {"so.bin", false}};
    for (const auto& c : cases) {
        ASSERT_TRUE(call("auth_token_set", {{"token", "tok-1"}}).resolved);
        service().clear_requests();
        if (c.before_answer) {
            service().set_faults(json{{"path", "/storage/files/so.bin"}, {"delayMs", 600'000}, {"times", 1}});
        } else {
            ASSERT_TRUE(service().call("POST", "/__test/transfer/cut", R"({"name":"so.bin","after":50000,"hold":true})"));
        }
        const fs::path dest = root / c.dest;
        const json args = {{"args",
                            {{"id", "so"},
                             {"url", service().base_url() + "/storage/files/so.bin"},
                             {"dest", dest.string()},
                             {"headers", json::array({json::array({"Authorization", "Bearer tok-1"})})}}}};
        test::CallAnswer answer;
        std::atomic<bool> ended{false};
        std::thread download([&] {
            answer = call("dl_start", args);
            ended = true;
        });
        ASSERT_TRUE(test::core_task::eventually([&] {
            if (c.before_answer) {
                for (const auto& r : service().requests())
                    if (r["path"] == "/storage/files/so.bin") return true;
                return false;
            }
            std::error_code ec;
            return fs::file_size(app::transfer::download::partial_path(dest), ec) >= 50000 && !ec;
        })) << c.dest;
        ASSERT_TRUE(call("auth_token_clear", json::object()).resolved);
        // The download ends while the service still holds it; only one the sign-out missed needs the
        // release to finish.
        EXPECT_TRUE(test::core_task::eventually([&] { return ended.load(); })) << c.dest << " went on after the sign-out";
        service().release_delays();
        download.join();
        ASSERT_TRUE(answer.resolved) << c.dest << " " << answer.json;
        EXPECT_TRUE(json::parse(answer.json)["canceled"].get<bool>()) << c.dest << " " << answer.json;
        EXPECT_FALSE(fs::exists(fs::symlink_status(dest))) << c.dest;
        EXPECT_EQ(fs::exists(fs::symlink_status(app::transfer::download::sidecar_path(dest))),
                  !c.before_answer)
            << c.dest;
        EXPECT_EQ(fs::exists(fs::symlink_status(app::transfer::download::partial_path(dest))),
                  !c.before_answer)
            << c.dest;
    }
}

TEST_F(TransferCommands, ArchiveCommandsGoThroughThePathGuard) {
    const fs::path outside = harness->root() / "elsewhere.zip";
    std::ofstream(outside) << "not an archive";
    EXPECT_EQ(error_of(call("archive_list", {{"path", outside.string()}})),
              "Bu konuma erişim izni yok. Dosyayı ya da klasörü seçim penceresiyle seçin.");
    std::ofstream(root / "a.txt") << "hello";
    auto created = call("archive_create", {{"format", "zip"},
                                           {"output", (root / "out.zip").string()},
                                           {"items", json::array({(root / "a.txt").string()})}});
    ASSERT_TRUE(created.resolved) << created.json;
    auto listed = call("archive_list", {{"path", (root / "out.zip").string()}});
    ASSERT_TRUE(listed.resolved) << listed.json;
    EXPECT_EQ(json::parse(listed.json)[0]["name"], "a.txt");
}

}  // namespace
}  // namespace velorn
