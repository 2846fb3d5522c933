// Chunked uploads against the stand-in service: a whole upload, a dropped chunk resumed, and an
// expired token that pauses the upload with its record kept.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <stdio.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <random>
#include <thread>

#include "app/src/transfer/upload/chunked_upload.hpp"
#include "app/src/transfer/upload/multipart_send.hpp"
#include "app/src/transfer/upload/secure_encrypt_staged.hpp"
#include "app/src/transfer/upload/commands.hpp"
#include "core/src/ctx/spawn.hpp"
#include "core/src/transfer/digest.hpp"
#include "core/src/transfer/service_host.hpp"
#include "tests/support/granted_paths.hpp"
#include "tests/support/open_gate.hpp"
#include "tests/support/pipe_swap.hpp"
#include "tests/support/service_fixture.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/transfer/upload/fake_secure_area.hpp"
#include "tests/transfer/common/no_wait.hpp"

// g++ 12 reports the frame allocator of asio's awaitables as a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace velorn {
namespace {

namespace fs = std::filesystem;
using test::NoWait;
namespace asio = boost::asio;
using namespace app::transfer::upload;

class UploadService : public test::ServiceTest {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        service().add_users(nlohmann::json{{"token", "tok-1"}, {"userId", 7}});
        auto cfg = service().call("POST", "/__test/transfer/upload-config", R"({"chunkSize":1048576})");
        ASSERT_TRUE(cfg && cfg->status == 200);
        core::net::HttpClientOptions options;
        options.extra_ca_file = service().ca_file();
        options.resolve = {service().curl_resolve_entry()};
        auto client = core::net::make_http_client(options);
        ASSERT_TRUE(client) << client.error().text();
        deps.client = std::shared_ptr<core::net::HttpClient>(std::move(*client));
        deps.service_domain = service().domain();
        deps.sleeper = std::make_shared<NoWait>();
        deps.clock = &SystemClock::instance();
        deps.merging = &merging;
        deps.emit = [this](std::string_view, const nlohmann::ordered_json& p) {
            std::lock_guard lock(m_mutex);
            events.push_back(p);
        };
        deps.resume_env.cache_dir = tmp / "cache";
        deps.resume_env.access = &access;
        const std::string domain = service().domain();
        deps.resume_env.is_service_host = [domain](std::string_view url) {
            return core::transfer::is_service_host(url, domain);
        };
        uploads = *uploads_dir(deps.resume_env);
        staged = uploads / "u1";
        std::mt19937 rng(5);
        content.resize(2'621'440 + 123);
        for (auto& c : content) c = static_cast<char>(rng());
        std::ofstream(staged, std::ios::binary) << content;
    }

    InitRequest job() {
        InitRequest j;
        j.id = "u1";
        j.api_base = service().base_url();
        j.file_name = "veri.bin";
        j.headers = {{"Authorization", "Bearer tok-1"}, {"X-Vl-Enc-Meta", "m1"}};
        j.path = staged.string();
        j.size = content.size();
        return j;
    }
    Result<UploadResult> run_init(InitRequest j) {
        auto joined = core::ctx::spawn_on(core::ctx::core_runtime_handle(),
                                          upload_init(deps, std::move(j), nullptr, nullptr))
                          .join();
        EXPECT_TRUE(joined);
        return *joined;
    }
    Result<UploadResult> run_resume(const HeaderPairs& headers) {
        auto rec = load_resume_rec(deps.resume_env, "u1");
        EXPECT_TRUE(rec) << rec.error().text();
        auto joined = core::ctx::spawn_on(core::ctx::core_runtime_handle(),
                                          upload_missing(deps, *rec, merged_resume_headers(headers, *rec), nullptr))
                          .join();
        EXPECT_TRUE(joined);
        return *joined;
    }
    std::vector<std::string> chunk_puts() {
        std::vector<std::string> out;
        for (const auto& r : service().requests()) {
            if (r["method"] == "PUT") out.push_back(r["path"].get<std::string>());
        }
        return out;
    }

    test::TempDir tmp;
    test::GrantedPaths access;
    MergingIds merging;
    UploadDeps deps;
    fs::path uploads;
    fs::path staged;
    std::string content;
    std::mutex m_mutex;
    std::vector<nlohmann::ordered_json> events;
};

TEST_F(UploadService, WholeUploadCompletesAndCleansUp) {
    auto r = run_init(job());
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(nlohmann::json::parse(r->body)["sha256"], core::transfer::sha256_hex(content));
    EXPECT_FALSE(fs::exists(staged));
    EXPECT_FALSE(fs::exists(uploads / "u1.resume.json"));
    std::lock_guard lock(m_mutex);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["phase"], "send");
    EXPECT_EQ(events.back()["sent"], content.size());
    // The stored headers travelled with every chunk.
    for (const auto& req : service().requests()) {
        if (req["method"] == "PUT") {
            EXPECT_EQ(req["headers"]["x-vl-enc-meta"], "m1");
        }
    }
}

TEST_F(UploadService, DroppedChunkIsResumedAlone) {
    // Every attempt at chunk 1 of the next upload loses its connection.
    const auto before = service().call("GET", "/__test/transfer/uploads");
    const auto next_id = "up-" + std::to_string(nlohmann::json::parse(before->body)["uploads"].size() + 1);
    service().set_faults(nlohmann::json{{"path", "/storage/uploads/" + next_id + "/chunks/1"}, {"method", "PUT"},
                                        {"drop", true}, {"times", 1000}});
    auto r = run_init(job());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with("net:")) << r.error().text();
    ASSERT_TRUE(fs::exists(uploads / "u1.resume.json"));
    ASSERT_TRUE(fs::exists(staged));

    service().clear_faults();
    service().clear_requests();
    auto resumed = run_resume({{"Authorization", "Bearer tok-1"}});
    ASSERT_TRUE(resumed) << resumed.error().text();
    EXPECT_EQ(resumed->status, 200);
    EXPECT_EQ(nlohmann::json::parse(resumed->body)["sha256"], core::transfer::sha256_hex(content));
    EXPECT_EQ(chunk_puts(), (std::vector<std::string>{"/storage/uploads/" + next_id + "/chunks/1"}));
    EXPECT_FALSE(fs::exists(uploads / "u1.resume.json"));
}

// A chunk that a missing list of the service names more than once is sent once for that list: the
// list the resume asks for, and one a completion answers with (a re-send pass).
TEST_F(UploadService, AChunkNamedTwiceInAMissingListIsSentOnceForIt) {
    struct Row {
        const char* list;
        std::string method;
        std::string path_after_id;
        int status;
        nlohmann::json body;
        std::size_t puts;  // of chunk 1, the one dropped
    };
    const std::vector<Row> rows = {
        {"resume", "GET", "", 200, {{"missing", {1, 1, 1}}, {"totalChunks", 3}}, 1},
        {"completion", "POST", "/complete", 400, {{"error", "missing_chunks"}, {"missing", {1, 1}}}, 2},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.list);
        std::ofstream(staged, std::ios::binary) << content;
        const auto before = service().call("GET", "/__test/transfer/uploads");
        const auto id = "up-" + std::to_string(nlohmann::json::parse(before->body)["uploads"].size() + 1);
        const std::string base = "/storage/uploads/" + id;
        service().set_faults(nlohmann::json{{"path", base + "/chunks/1"}, {"method", "PUT"}, {"drop", true},
                                            {"times", 1000}});
        ASSERT_FALSE(run_init(job()));

        service().clear_faults();
        service().set_faults(nlohmann::json{{"path", base + row.path_after_id}, {"method", row.method},
                                            {"status", row.status}, {"body", row.body}, {"times", 1}});
        service().clear_requests();
        auto resumed = run_resume({{"Authorization", "Bearer tok-1"}});
        ASSERT_TRUE(resumed) << resumed.error().text();
        EXPECT_EQ(resumed->status, 200) << resumed->body;
        EXPECT_EQ(chunk_puts(), std::vector<std::string>(row.puts, base + "/chunks/1"));
    }
}

TEST_F(UploadService, ExpiredTokenPausesWithTheRecordKept) {
    const auto before = service().call("GET", "/__test/transfer/uploads");
    const auto next_id = "up-" + std::to_string(nlohmann::json::parse(before->body)["uploads"].size() + 1);
    service().set_faults(nlohmann::json{{"path", "/storage/uploads/" + next_id + "/chunks/2"}, {"method", "PUT"},
                                        {"status", 401}, {"body", {{"error", "token_expired"}}}, {"times", 1}});
    auto r = run_init(job());
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->status, 401);
    EXPECT_TRUE(fs::exists(uploads / "u1.resume.json"));
    EXPECT_TRUE(fs::exists(staged));
    const auto info = nlohmann::json::parse(service().call("GET", "/__test/transfer/uploads")->body);
    EXPECT_TRUE(info["uploads"].contains(next_id)) << "the service's upload was dropped";
    EXPECT_TRUE(info["deleted"].empty());

    auto resumed = run_resume({{"Authorization", "Bearer tok-1"}});
    ASSERT_TRUE(resumed) << resumed.error().text();
    EXPECT_EQ(resumed->status, 200);
    EXPECT_EQ(nlohmann::json::parse(resumed->body)["sha256"], core::transfer::sha256_hex(content));
}


// The answer to a completion is cut off, and the one sent again finds the service still assembling
// the file or done with it: the upload is neither dropped at the service nor reported as refused.
TEST_F(UploadService, ACompletionAskedAgainAfterALostAnswerKeepsTheServicesFile) {
    struct Row {
        const char* code;
        int status;  // the result's
        bool assembled;
    };
    const std::vector<Row> rows = {
        {"merging", 200, true},
        {"already_completed", 409, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.code);
        std::ofstream(staged, std::ios::binary) << content;
        const auto before = nlohmann::json::parse(service().call("GET", "/__test/transfer/uploads")->body);
        // Every POST below an upload is its completion.
        const std::string complete = "/storage/uploads/*";
        service().set_faults(nlohmann::json::array(
            {{{"path", complete}, {"method", "POST"}, {"cut", {{"send", 10}, {"length", 200}}}, {"times", 1}},
             {{"path", complete},
              {"method", "POST"},
              {"status", 409},
              {"body", {{"error", row.code}}},
              {"times", 1}}}));
        auto r = run_init(job());
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(r->status, row.status) << r->body;
        if (row.assembled) {
            EXPECT_EQ(nlohmann::json::parse(r->body)["sha256"], core::transfer::sha256_hex(content));
        }
        const auto after = nlohmann::json::parse(service().call("GET", "/__test/transfer/uploads")->body);
        EXPECT_EQ(after["uploads"].size(), before["uploads"].size() + 1) << "the service's upload was dropped";
        EXPECT_EQ(after["deleted"], before["deleted"]);
        // Nothing is left here to resume: the service holds the whole file.
        EXPECT_FALSE(fs::exists(uploads / "u1.resume.json"));
        EXPECT_FALSE(fs::exists(staged));
        service().clear_faults();
    }
}

// A multipart upload ends as a time-out once the service has taken none of its bytes and sent none for
// the idle limit, however long the whole exchange may take; a service that holds its answer for less
// still answers it.
TEST_F(UploadService, AMultipartUploadTheServiceStopsTakingEndsAsATimeOut) {
    struct Row {
        const char* what;
        int held_ms;
        bool answered;
    };
    const std::vector<Row> rows = {
        {"held for less than the limit", 300, true},
        {"held for ten minutes", 600'000, false},
    };
    deps.multipart_idle = std::chrono::seconds(2);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        service().set_faults(nlohmann::json{
            {"path", "/storage/forms"}, {"method", "POST"}, {"delayMs", row.held_ms}, {"times", 1}});
        SendJob j;
        j.id = "m1";
        j.url = service().base_url() + "/storage/forms";
        j.file_name = "veri.bin";
        j.headers = {{"Authorization", "Bearer tok-1"}};
        j.path = staged.string();
        j.size = content.size();
        auto sending = core::ctx::spawn_on(core::ctx::core_runtime_handle(), upload_request_send(deps, j, nullptr));
        const bool ended = sending.wait_for(std::chrono::seconds(60));
        service().release_delays();
        ASSERT_TRUE(ended) << "the upload still waits on a service that takes nothing";
        auto joined = sending.join();
        ASSERT_TRUE(joined);
        const Result<UploadResult>& r = *joined;
        if (row.answered) {
            ASSERT_TRUE(r) << r.error().text();
            EXPECT_EQ(r->status, 200);
            EXPECT_EQ(nlohmann::json::parse(r->body)["file"]["sha256"], core::transfer::sha256_hex(content));
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().text(), "net:timeout");
        }
        service().clear_faults();
    }
}

TEST(InitAnswer, Rules) {
    InitRequest j;
    j.id = "u";
    j.size = 100'000'000;
    auto rec = parse_upload_init(nlohmann::json{{"uploadId", 12345}}, j);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->upload_id, "12345");
    EXPECT_EQ(rec->chunk_size, 33'554'432u);
    EXPECT_EQ(rec->total_chunks, 3u);
    EXPECT_EQ(parse_upload_init(nlohmann::json{{"uploadId", "a_b"}}, j).error().text(), "geçersiz uploadId");
    EXPECT_EQ(parse_upload_init(nlohmann::json{{"uploadId", 1.5}}, j).error().text(), "uploadId yok");
    EXPECT_EQ(parse_upload_init(nlohmann::json{{"uploadId", "a"}, {"chunkSize", 0}}, j).error().text(),
              "geçersiz parça boyutu");
    EXPECT_EQ(parse_upload_init(nlohmann::json{{"uploadId", "a"}, {"totalChunks", "x"}, {"chunkSize", 0}}, j)
                  .error()
                  .text(),
              "geçersiz parça sayısı");
    // A chunk size that cuts the file into more than 1,048,576 chunks (as many requests) is refused.
    struct Geometry {
        std::uint64_t size;
        std::uint64_t chunk;
        std::optional<std::uint64_t> total;  // none: refused
    };
    const std::vector<Geometry> geometries{
        {100, 64, 2},
        {1'048'576, 1, 1'048'576},
        {1'048'577, 1, std::nullopt},
        {100'000'000, 1, std::nullopt},
        {1ull << 46, 67'108'864, 1'048'576},
        {(1ull << 46) + 1, 67'108'864, std::nullopt},
    };
    for (const auto& g : geometries) {
        j.size = g.size;
        auto r = parse_upload_init(nlohmann::json{{"uploadId", "a"}, {"chunkSize", g.chunk}}, j);
        if (g.total) {
            ASSERT_TRUE(r) << g.size << "/" << g.chunk << ": " << r.error().text();
            EXPECT_EQ(r->total_chunks, *g.total);
        } else {
            ASSERT_FALSE(r) << g.size << "/" << g.chunk;
            EXPECT_EQ(r.error().text(), "geçersiz parça boyutu");
        }
    }
    j.size = 0;
    EXPECT_EQ(parse_upload_init(nlohmann::json{{"uploadId", "a"}}, j)->total_chunks, 1u);
    EXPECT_EQ(parse_upload_init(nlohmann::json{{"uploadId", "a"}, {"totalChunks", 0}}, j).error().text(),
              "geçersiz parça sayısı");
    EXPECT_EQ(init_request_body(j), R"({"fileName":"","fileSize":0,"contentType":null,"folderId":null})");
    EXPECT_EQ(parse_missing_chunks(R"({"error":"missing_chunks","missing":[3,1]})"),
              (std::vector<std::uint64_t>{3, 1}));
    EXPECT_EQ(parse_missing_chunks(R"({"error":"other","missing":[3]})"), std::nullopt);
}

}  // namespace
}  // namespace velorn

namespace velorn {
namespace {

using namespace app::transfer::upload;

// What was taken or begun before a sign-out cannot come back into the state after it.
TEST(UploadStateGeneration, NothingFromBeforeADropComesBack) {
    UploadState state;
    StagedUpload fresh;
    fresh.generation = state.generation();
    ASSERT_TRUE(state.put_staged("a", std::move(fresh)));
    auto taken = state.take_staged("a");
    ASSERT_TRUE(taken);
    auto before = std::make_shared<std::atomic<bool>>(false);
    ASSERT_EQ(state.put_running("b", before, taken->generation), UploadState::RunningSlot::Taken);
    state.drop_all();
    EXPECT_TRUE(before->load());

    const std::uint64_t old = taken->generation;
    auto late = std::make_shared<std::atomic<bool>>(false);
    EXPECT_EQ(state.put_running("a", late, old), UploadState::RunningSlot::SignedOut);
    EXPECT_FALSE(state.put_staged("a", std::move(*taken)));
    bool ran = false;
    EXPECT_FALSE(state.while_current(old, [&] { ran = true; }));
    EXPECT_FALSE(ran);
    EXPECT_FALSE(state.take_staged("a"));

    EXPECT_TRUE(state.while_current(state.generation(), [&] { ran = true; }));
    EXPECT_TRUE(ran);
    ASSERT_EQ(state.put_running("a", late, state.generation()), UploadState::RunningSlot::Taken);
    state.drop_all();
    EXPECT_TRUE(late->load());
}

class UploadCommandsTest : public UploadService {
protected:
    UploadCommands cmds() { return UploadCommands{deps, state, access}; }
    Answer send(ChunkedArgs a) {
        auto joined = core::ctx::spawn_on(core::ctx::core_runtime_handle(),
                                          upload_send_chunked(cmds(), "main", std::move(a)))
                          .join();
        EXPECT_TRUE(joined);
        return *joined;
    }
    ChunkedArgs chunked(const std::string& id) {
        ChunkedArgs a;
        a.id = id;
        a.api_base = service().base_url();
        a.file_name = "   ";
        a.mime = "image/png";
        a.headers = {{"Authorization", "Bearer tok-1"}};
        return a;
    }
    UploadState state;
};

TEST_F(UploadCommandsTest, StagedPiecesAreSentAndNothingIsLeft) {
    ASSERT_TRUE(upload_open(cmds(), "main", "s1"));
    const std::string first = content.substr(0, 1'000'000);
    ASSERT_EQ(upload_chunk(cmds(), "main", std::string("s1"), &first)->get<std::uint64_t>(), 1'000'000u);
    EXPECT_EQ(upload_chunk_b64(cmds(), "main", "s1", "aGk").error().text(), "base64: Invalid input length: 3");
    EXPECT_EQ(upload_chunk_b64(cmds(), "main", "s1", "aGk=")->get<std::uint64_t>(), 1'000'002u);
    auto r = send(chunked("s1"));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ((*r)["status"], 200);
    EXPECT_EQ(nlohmann::json::parse((*r)["body"].get<std::string>())["sha256"],
              core::transfer::sha256_hex(first + "hi"));
    EXPECT_FALSE(fs::exists(uploads / "s1"));
    const auto inits = service().requests();
    ASSERT_FALSE(inits.empty());
    EXPECT_EQ(inits.front()["json"]["fileName"], "dosya.png");
    EXPECT_EQ(upload_resumable_list(cmds(), "main")->size(), 0u);
    EXPECT_EQ(send(chunked("s1")).error().text(), "yükleme bulunamadı");
}

// A send takes its staged file and counts as running in one step: an upload_open of the id just
// after the take is refused, and the file sent is the one staged, not an emptied one.
TEST_F(UploadCommandsTest, AnOpenRightAfterASendTookItsFileIsRefused) {
    struct Case {
        const char* send;
        std::function<std::string(const std::string& id)> sent_sha;
    };
    const std::vector<Case> cases{
        {"multipart",
         [&](const std::string& id) {
             SendArgs a;
             a.id = id;
             a.url = service().base_url() + "/storage/forms";
             a.file_name = "veri.bin";
             a.headers = {{"Authorization", "Bearer tok-1"}};
             auto joined = core::ctx::spawn_on(core::ctx::core_runtime_handle(), upload_send(cmds(), "main", a)).join();
             EXPECT_TRUE(joined && *joined) << (joined && !*joined ? (*joined).error().text() : "");
             if (!joined || !*joined) return std::string();
             const auto body = nlohmann::json::parse((**joined)["body"].get<std::string>());
             return body["file"]["sha256"].get<std::string>();
         }},
        {"chunked",
         [&](const std::string& id) {
             auto r = send(chunked(id));
             EXPECT_TRUE(r) << r.error().text();
             if (!r) return std::string();
             return nlohmann::json::parse((*r)["body"].get<std::string>())["sha256"].get<std::string>();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.send);
        const std::string id = std::string("race-") + c.send;
        ASSERT_TRUE(upload_open(cmds(), "main", id));
        const std::string bytes = content.substr(0, 300'000);
        ASSERT_TRUE(upload_chunk(cmds(), "main", id, &bytes));
        std::optional<Answer> reopened;
        deps.after_take = [&](const std::string& taken) { reopened = upload_open(cmds(), "main", taken); };
        EXPECT_EQ(c.sent_sha(id), core::transfer::sha256_hex(bytes));
        deps.after_take = nullptr;
        ASSERT_TRUE(reopened);
        ASSERT_FALSE(*reopened);
        EXPECT_EQ(reopened->error().text(), "yükleme sürüyor");
    }
}

// A send that a sign-out ended gives back only its own registration: a newer send of the id, begun
// after signing back in, still counts as running.
TEST_F(UploadCommandsTest, ASendEndedAfterASignOutLeavesTheNewerSendOfItsIdRunning) {
    std::string error;
    auto newer_runtime = core::ctx::Runtime::start({.thread_name = "upload-newer", .workers = 1}, &error);
    ASSERT_TRUE(newer_runtime) << error;
    const auto multipart = [&](const std::string& id) {
        SendArgs a;
        a.id = id;
        a.url = service().base_url() + "/storage/forms";
        a.file_name = "veri.bin";
        a.headers = {{"Authorization", "Bearer tok-1"}};
        return upload_send(cmds(), "main", a);
    };
    const std::string bytes = content.substr(0, 300'000);
    const auto stage = [&](const std::string& id) {
        return upload_open(cmds(), "main", id) && upload_chunk(cmds(), "main", id, &bytes);
    };
    struct Case {
        const char* send;
        std::function<Answer(const std::string& id)> run;
    };
    const std::vector<Case> cases{
        {"multipart",
         [&](const std::string& id) { return *core::ctx::spawn_on(core::ctx::core_runtime_handle(), multipart(id)).join(); }},
        {"chunked", [&](const std::string& id) { return send(chunked(id)); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.send);
        const std::string id = std::string("again-") + c.send;
        ASSERT_TRUE(stage(id));
        std::optional<core::ctx::Pending<Answer>> newer;
        // Set before the newer send starts: it may reach its take before `newer` holds its handle.
        std::atomic<bool> newer_begun{false};
        std::promise<void> newer_taken, newer_go;
        auto go = newer_go.get_future().share();
        // The newer send waits once it is registered, until the earlier one has ended.
        deps.after_take = [&](const std::string&) {
            if (!newer_begun) return;
            newer_taken.set_value();
            go.wait();
        };
        // As the earlier send's request ends: a sign-out, and the id staged and sent again.
        deps.before_release = [&](const std::string& ended) {
            if (newer_begun) return;
            state.drop_all();
            if (!stage(ended)) return;
            newer_begun = true;
            newer.emplace(core::ctx::spawn_on(newer_runtime->handle(), multipart(ended)));
            if (newer_taken.get_future().wait_for(std::chrono::seconds(60)) != std::future_status::ready)
                ADD_FAILURE() << "the newer send never took its file";
        };
        (void)c.run(id);
        deps.before_release = nullptr;
        ASSERT_TRUE(newer);
        EXPECT_TRUE(state.is_running(id)) << "the earlier send removed the newer one's registration";
        newer_go.set_value();
        ASSERT_TRUE(newer->join());
        deps.after_take = nullptr;
        EXPECT_FALSE(state.is_running(id));
    }
}

TEST_F(UploadCommandsTest, StagingChecksAndCancel) {
    EXPECT_EQ(upload_open(cmds(), "other", "s2").error().text(), "forbidden");
    EXPECT_EQ(upload_open(cmds(), "main", std::string(65, 'a')).error().text(), "geçersiz id");
    EXPECT_EQ(upload_open(cmds(), "main", "a.b").error().text(), "geçersiz id");
    ASSERT_TRUE(upload_open(cmds(), "main", std::string(64, 'a')));
    ASSERT_TRUE(upload_open(cmds(), "main", "s2"));
    ASSERT_TRUE(upload_cancel(cmds(), "main", "s2"));
    EXPECT_FALSE(fs::exists(uploads / "s2"));
    EXPECT_EQ(upload_chunk_b64(cmds(), "main", "s2", "aGk=").error().text(), "canceled");
    ASSERT_TRUE(upload_open(cmds(), "main", "s2"));
    EXPECT_TRUE(upload_chunk_b64(cmds(), "main", "s2", "aGk="));

    const fs::path mine = tmp / "Belgeler/rapor.PDF";
    fs::create_directories(mine.parent_path());
    std::ofstream(mine) << "pdf";
    EXPECT_EQ(upload_stage_path(cmds(), "main", "s3", mine.string()).error().text(),
              std::string(app::transfer::common::k_no_access));
    access.grant(mine.parent_path());
    auto info = upload_stage_path(cmds(), "main", "s3", mine.string());
    ASSERT_TRUE(info) << info.error().text();
    EXPECT_EQ(info->dump(), R"({"name":"rapor.PDF","size":3,"mime":"application/pdf"})");
    EXPECT_EQ(upload_stage_path(cmds(), "main", "s4", mine.parent_path().string()).error().text(),
              "Klasör yüklenemez (yalnız dosya)");
    ASSERT_TRUE(upload_cancel(cmds(), "main", "s3"));
    EXPECT_TRUE(fs::exists(mine));
}

// A pipe swapped in for the file while it is staged is never opened.
TEST_F(UploadCommandsTest, StagingNeverOpensAPipeSwappedInForTheFile) {
    const fs::path dir = tmp / "Belgeler";
    fs::create_directories(dir);
    access.grant(dir);
    auto swap = test::PipeSwap::start(dir, "rapor.pdf");
    if (!swap) GTEST_SKIP() << "no pipe that swaps names with a file here";
    bool opened = false;
    for (int i = 0; i < 2000 && !opened; ++i) {
        (void)upload_stage_path(cmds(), "main", "s5", (dir / "rapor.pdf").string());
        opened = swap->opened();
    }
    EXPECT_FALSE(opened) << "the pipe was opened";
    ASSERT_TRUE(upload_cancel(cmds(), "main", "s5"));
}

// A link swapped in for the checked file is not followed to a file outside the granted folder.
TEST_F(UploadCommandsTest, StagingNeverFollowsALinkSwappedInForTheFile) {
    const fs::path dir = tmp / "Belgeler";
    fs::create_directories(dir);
    access.grant(dir);
    std::ofstream(tmp / "gizli") << "gizli içerik";
    std::ofstream(dir / "rapor.pdf") << "x";
    fs::create_symlink(tmp / "gizli", dir / "rapor.pdf.link");
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        while (!stop.load())
            ::renameat2(AT_FDCWD, (dir / "rapor.pdf").c_str(), AT_FDCWD, (dir / "rapor.pdf.link").c_str(), RENAME_EXCHANGE);
    });
    int followed = 0;
    for (int i = 0; i < 2000; ++i) {
        auto info = upload_stage_path(cmds(), "main", "s6", (dir / "rapor.pdf").string());
        if (!info) continue;
        if ((*info)["size"] != 1) ++followed;
        EXPECT_TRUE(upload_cancel(cmds(), "main", "s6"));
    }
    stop = true;
    swapper.join();
    EXPECT_EQ(followed, 0);
}

// A file of the user's, sent from where it is, that another program writes to while it goes out (read
// in pieces, the first before the write and the rest after) ends as changed: the service never takes
// the two contents as one file, and the user's file stays.
TEST_F(UploadCommandsTest, AFileWrittenToWhileItIsSentEndsAsChanged) {
    struct Case {
        const char* send;
        std::size_t size;
    };
    const fs::path dir = tmp / "Belgeler";
    fs::create_directories(dir);
    access.grant(dir);
    for (const Case& k : {Case{"multipart", content.size()}, Case{"chunked", 900'000}}) {
        SCOPED_TRACE(k.send);
        const fs::path mine = dir / (std::string("kayit-") + k.send + ".bin");
        const std::string before = content.substr(0, k.size);
        const std::string after(before.rbegin(), before.rend());
        std::ofstream(mine, std::ios::binary) << before;
        const std::string id = std::string("written-") + k.send;
        ASSERT_TRUE(upload_stage_path(cmds(), "main", id, mine.string()));
        // Its first read goes as the file was; the file is rewritten in place before the second.
        test::ReadGate gate(mine, 2, [&] {
            const int fd = ::open(mine.c_str(), O_WRONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            EXPECT_EQ(::pwrite(fd, after.data(), after.size(), 0), static_cast<ssize_t>(after.size()));
            ::close(fd);
        });
        if (!gate.watching()) GTEST_SKIP() << "fanotify access permissions need CAP_SYS_ADMIN";
        Answer r = fail(Error::message("not sent"));
        if (std::string_view(k.send) == "multipart") {
            SendArgs a;
            a.id = id;
            a.url = service().base_url() + "/storage/forms";
            a.file_name = "kayit.bin";
            a.headers = {{"Authorization", "Bearer tok-1"}};
            auto joined = core::ctx::spawn_on(core::ctx::core_runtime_handle(), upload_send(cmds(), "main", a)).join();
            ASSERT_TRUE(joined);
            r = *joined;
        } else {
            r = send(chunked(id));
        }
        EXPECT_FALSE(r) << r->dump();
        if (!r) {
            EXPECT_EQ(r.error().text(), "io: dosya gönderilirken değişti");
        }
        EXPECT_TRUE(fs::exists(mine));
    }
}

TEST_F(UploadCommandsTest, ResumeAfterAPauseThenDiscard) {
    const auto before = service().call("GET", "/__test/transfer/uploads");
    const auto next_id = "up-" + std::to_string(nlohmann::json::parse(before->body)["uploads"].size() + 1);
    service().set_faults(nlohmann::json{{"path", "/storage/uploads/" + next_id + "/chunks/0"}, {"method", "PUT"},
                                        {"status", 403}, {"times", 1}});
    ASSERT_TRUE(upload_open(cmds(), "main", "u1"));
    ASSERT_TRUE(upload_chunk_b64(cmds(), "main", "u1", "aGVsbG8="));
    auto paused = send(chunked("u1"));
    ASSERT_TRUE(paused) << paused.error().text();
    EXPECT_EQ((*paused)["status"], 403);
    const auto listed = upload_resumable_list(cmds(), "main");
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0]["uploadId"], next_id);

    auto discarded = core::ctx::spawn_on(core::ctx::core_runtime_handle(),
                                         upload_resumable_discard(cmds(), "main", "u1",
                                                                  {{"Authorization", "Bearer tok-1"}}))
                         .join();
    ASSERT_TRUE(discarded && *discarded);
    EXPECT_EQ(upload_resumable_list(cmds(), "main")->size(), 0u);
    const auto info = nlohmann::json::parse(service().call("GET", "/__test/transfer/uploads")->body);
    EXPECT_EQ(info["deleted"].back(), next_id);
}

// The encrypted copy of a staged upload lies in the secure folder; paused there, it is listed and
// resumes to the end, and nothing of it is left.
TEST_F(UploadCommandsTest, EncryptedUploadPausedIsListedAndResumes) {
    const auto before = service().call("GET", "/__test/transfer/uploads");
    const auto next_id = "up-" + std::to_string(nlohmann::json::parse(before->body)["uploads"].size() + 1);
    service().set_faults(nlohmann::json{{"path", "/storage/uploads/" + next_id + "/chunks/0"}, {"method", "PUT"},
                                        {"status", 401}, {"times", 1}});
    ASSERT_TRUE(upload_open(cmds(), "main", "e1"));
    ASSERT_TRUE(upload_chunk_b64(cmds(), "main", "e1", "aGVsbG8="));
    test::FakeSecureArea secure(tmp / "cache/secure");
    auto enc = secure_encrypt_staged(secure, state, "e1", "", "AAAAAAAAAAAAAAAAAAAAAA").join();
    ASSERT_TRUE(enc && *enc) << (enc && !*enc ? enc->error().text() : "");
    const fs::path work = tmp / "cache/secure/up-0123456789abcdef";
    ASSERT_TRUE(fs::exists(work));

    auto paused = send(chunked("e1"));
    ASSERT_TRUE(paused) << paused.error().text();
    EXPECT_EQ((*paused)["status"], 401);
    const auto listed = upload_resumable_list(cmds(), "main");
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0]["path"], work.string());

    auto resumed = core::ctx::spawn_on(core::ctx::core_runtime_handle(),
                                       upload_resume(cmds(), "main", "e1", {{"Authorization", "Bearer tok-1"}}))
                       .join();
    ASSERT_TRUE(resumed && *resumed) << (resumed && !*resumed ? resumed->error().text() : "");
    EXPECT_EQ((**resumed)["status"], 200);
    EXPECT_EQ(nlohmann::json::parse((**resumed)["body"].get<std::string>())["sha256"],
              core::transfer::sha256_hex("hello" + std::string(16, 't')));
    EXPECT_FALSE(fs::exists(work));
    EXPECT_FALSE(fs::exists(uploads / "e1.resume.json"));
    EXPECT_EQ(upload_resumable_list(cmds(), "main")->size(), 0u);
}

}  // namespace
}  // namespace velorn
