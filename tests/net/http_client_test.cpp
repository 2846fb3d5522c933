#include "core/src/net/http.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <mutex>
#include <thread>
#include <nlohmann/json.hpp>
#include <sstream>

#include "core/src/fs/unique_fd.hpp"
#include "core/src/net/body_pipe.hpp"
#include "core/src/net/curl_transfer.hpp"
#include "tests/support/pipe_wait.hpp"
#include "tests/support/service_fixture.hpp"
#include "tests/support/temp_home.hpp"

namespace velorn::core::net {
namespace {

using nlohmann::json;

// The stand-in's byte pattern: byte i is i % 251.
std::string pattern(std::uint64_t start, std::uint64_t size) {
    std::string out(size, '\0');
    for (std::uint64_t i = 0; i < size; ++i) out[i] = static_cast<char>((start + i) % 251);
    return out;
}

std::string hex(std::string_view bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A loopback port with nothing listening on it.
int closed_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

class HttpClientTest : public test::ServiceTest {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        auto made = make_http_client(options());
        ASSERT_TRUE(made) << made.error().text();
        client = std::move(*made);
    }

    HttpClientOptions options() const {
        HttpClientOptions o;
        o.extra_ca_file = service().ca_file();
        o.resolve = {service().curl_resolve_entry()};
        return o;
    }

    HttpRequest get(const std::string& path) const {
        HttpRequest r;
        r.url = service().base_url() + path;
        return r;
    }

    Result<HttpResponse> run(HttpRequest r) { return run_on(*client, std::move(r)); }

    static Result<HttpResponse> run_on(HttpClient& c, HttpRequest r) {
        auto joined = c.send(std::move(r)).join();
        if (!joined) return fail("join", joined.error().what);
        return *joined;
    }

    std::unique_ptr<HttpClient> client;
    test::TempDir dir;
};

TEST_F(HttpClientTest, GetsAnAnswerOverVerifiedTls) {
    auto r = run(get("/api/health"));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(json::parse(r->body), json({{"ok", true}}));
    EXPECT_EQ(r->header("content-type").value_or("").substr(0, 16), "application/json");
    EXPECT_EQ(r->effective_url, service().base_url() + "/api/health");
}

TEST_F(HttpClientTest, RefusesAServerItsRootsDoNotVouchFor) {
    HttpClientOptions o = options();
    o.extra_ca_file.reset();
    auto bare = make_http_client(o);
    ASSERT_TRUE(bare);
    auto r = run_on(**bare, get("/api/health"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "net:connect");
}

TEST_F(HttpClientTest, AnErrorStatusIsAnAnswer) {
    auto r = run(get("/__test/http/status/404"));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->status, 404);
    EXPECT_EQ(r->body, "status body");
}

TEST_F(HttpClientTest, SendsHeadersAsGivenAndAddsNoFormType) {
    HttpRequest r = get("/__test/http/echo?a=1");
    r.method = "PUT";
    r.headers = {{"X-Sync-Device", "dev-1"}, {"X-Empty", ""}};
    r.body = "plain";
    auto answer = run(std::move(r));
    ASSERT_TRUE(answer) << answer.error().text();
    const json echo = json::parse(answer->body);
    EXPECT_EQ(echo["method"], "PUT");
    EXPECT_EQ(echo["size"], 5);
    EXPECT_EQ(echo["headers"]["x-sync-device"], "dev-1");
    EXPECT_EQ(echo["headers"]["x-empty"], "");
    EXPECT_FALSE(echo["headers"].contains("content-type"));
    EXPECT_FALSE(echo["headers"].contains("expect"));
    EXPECT_EQ(echo["query"]["a"], "1");
}

TEST_F(HttpClientTest, StreamsARangeOfAFileAsTheBody) {
    const auto file = dir / "upload.bin";
    std::ofstream(file, std::ios::binary) << pattern(0, 3'000'000);
    HttpRequest r = get("/__test/http/echo");
    r.method = "POST";
    r.headers = {{"Content-Type", "application/octet-stream"}};
    r.body_file = file;
    r.body_file_offset = 1000;
    r.body_file_length = 2'000'000;
    std::uint64_t sent_seen = 0;
    r.on_progress = [&](const Progress& p) { sent_seen = std::max(sent_seen, p.sent); };
    auto answer = run(std::move(r));
    ASSERT_TRUE(answer) << answer.error().text();
    const json echo = json::parse(answer->body);
    EXPECT_EQ(echo["size"], 2'000'000);
    EXPECT_EQ(echo["head"], hex(pattern(1000, 16)));
    EXPECT_EQ(echo["tail"], hex(pattern(1000 + 2'000'000 - 16, 16)));
    EXPECT_EQ(sent_seen, 2'000'000u);
}

TEST_F(HttpClientTest, SendsAFileRangeBetweenTextsWithoutHoldingIt) {
    const auto file = dir / "form.bin";
    std::ofstream(file, std::ios::binary) << pattern(0, 1'000'000);
    HttpRequest r = get("/__test/http/echo");
    r.method = "PUT";
    r.body = "--b\r\nhead\r\n";
    r.body_file = file;
    r.body_file_offset = 10;
    r.body_file_length = 900'000;
    r.body_suffix = "\r\n--b--\r\n";
    std::uint64_t file_read = 0;
    r.on_body_file_read = [&](std::uint64_t n) { file_read = n; };
    auto answer = run(std::move(r));
    ASSERT_TRUE(answer) << answer.error().text();
    const json echo = json::parse(answer->body);
    EXPECT_EQ(echo["method"], "PUT");
    EXPECT_EQ(echo["size"], 11 + 900'000 + 9);
    EXPECT_EQ(echo["head"], hex(std::string("--b\r\nhead\r\n") + pattern(10, 5)));
    EXPECT_EQ(echo["tail"], hex(pattern(900'003, 7) + "\r\n--b--\r\n"));
    EXPECT_EQ(file_read, 900'000u);
}

TEST_F(HttpClientTest, RefusesABodyRangePastTheFileEnd) {
    const auto file = dir / "short.bin";
    std::ofstream(file, std::ios::binary) << "0123456789";
    HttpRequest r = get("/__test/http/echo");
    r.method = "POST";
    r.body_file = file;
    r.body_file_offset = 4;
    r.body_file_length = 7;
    auto answer = run(std::move(r));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().code, "invalid_request");
}

// A body file that is a pipe is refused without being opened: the open would wait for a writer.
TEST_F(HttpClientTest, RefusesABodyFileThatIsAPipe) {
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    HttpRequest r = get("/__test/http/echo");
    r.method = "POST";
    r.body_file = dir / "pipe";
    Result<HttpResponse> answer = fail("not run");
    EXPECT_TRUE(velorn::test::ends_without_a_writer(dir / "pipe", [&] { answer = run(std::move(r)); }));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().code, "invalid_request");
}

// An answer file that is a pipe is refused without waiting: the open would wait for a reader and hold
// every transfer of the client's loop.
TEST_F(HttpClientTest, RefusesAResponseFileThatIsAPipe) {
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    HttpRequest r = get("/__test/http/bytes?n=5");
    r.response_file = dir / "pipe";
    Result<HttpResponse> answer = fail("not run");
    EXPECT_TRUE(velorn::test::ends_without_a_reader(dir / "pipe", [&] { answer = run(std::move(r)); }));
    EXPECT_FALSE(answer);
}

// Nor is a pipe with a reader opened before being refused: no writer ever comes to it.
TEST_F(HttpClientTest, NeverOpensAResponseFileThatIsNotRegular) {
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    const fs::UniqueFd reader(::open((dir / "pipe").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(reader.valid());
    HttpRequest r = get("/__test/http/bytes?n=5");
    r.response_file = dir / "pipe";
    EXPECT_FALSE(run(std::move(r)));
    pollfd p{reader.get(), POLLIN, 0};
    ASSERT_GE(::poll(&p, 1, 0), 0);
    EXPECT_EQ(p.revents & POLLHUP, 0) << "a writer opened the pipe and went";
}

// Large enough that the file's write-back is started a few times on the way (every 8 MiB).
TEST_F(HttpClientTest, AppendsASuccessfulAnswerToTheFile) {
    const auto file = dir / "download.part";
    std::ofstream(file, std::ios::binary) << "head";
    HttpRequest r = get("/__test/http/bytes?n=20000000");
    r.response_file = file;
    std::uint64_t total_seen = 0;
    r.on_progress = [&](const Progress& p) { total_seen = std::max(total_seen, p.received_total); };
    auto answer = run(std::move(r));
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_EQ(answer->status, 200);
    EXPECT_TRUE(answer->body.empty());
    EXPECT_EQ(answer->body_bytes, 20'000'000u);
    EXPECT_EQ(total_seen, 20'000'000u);
    EXPECT_TRUE(slurp(file) == "head" + pattern(0, 20'000'000));
}

TEST_F(HttpClientTest, KeepsAnErrorAnswerOutOfTheFile) {
    const auto file = dir / "download.part";
    HttpRequest r = get("/__test/http/status/404");
    r.response_file = file;
    auto answer = run(std::move(r));
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_EQ(answer->status, 404);
    EXPECT_EQ(answer->body, "status body");
    EXPECT_FALSE(std::filesystem::exists(file));
}

// A refusal's body past its memory cap is told apart from an answer file past its own cap.
TEST_F(HttpClientTest, ARefusalPastTheMemoryCapIsNotATooLargeFile) {
    HttpRequest r = get("/__test/http/status/404");
    r.response_file = dir / "download.part";
    r.max_body_in_memory = 5;  // "status body" is 11 bytes
    auto answer = run(std::move(r));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().code, "refusal_too_large");
}

// What on_headers chooses for a 2xx answer: append after the bytes held, start the file over, or stop
// before anything is written.
TEST_F(HttpClientTest, TheHeadersHookChoosesWhereTheBodyGoes) {
    struct Case {
        BodyTarget target;
        std::string file_after;
        std::string error;
    };
    const std::vector<Case> cases = {
        {BodyTarget::Append, "held" + pattern(0, 70'000), ""},
        {BodyTarget::Replace, pattern(0, 70'000), ""},
        {BodyTarget::Stop, "held", "stopped"},
    };
    for (const auto& c : cases) {
        const auto file = dir / "hook.part";
        std::ofstream(file, std::ios::binary | std::ios::trunc) << "held";
        HttpRequest r = get("/__test/http/bytes?n=70000");
        r.response_file = file;
        long seen_status = 0;
        std::string seen_length;
        r.on_headers = [&](long status, const Headers& h) {
            seen_status = status;
            if (auto it = h.find("content-length"); it != h.end()) seen_length = it->second;
            return c.target;
        };
        auto answer = run(std::move(r));
        EXPECT_EQ(seen_status, 200);
        EXPECT_EQ(seen_length, "70000");
        if (c.error.empty()) {
            EXPECT_TRUE(answer) << answer.error().text();
        } else {
            ASSERT_FALSE(answer);
            EXPECT_EQ(answer.error().code, c.error);
        }
        EXPECT_EQ(slurp(file), c.file_after) << static_cast<int>(c.target);
    }
}

// An answer cut short keeps what arrived in the file, so a later ranged request can go on from there.
TEST_F(HttpClientTest, AnInterruptedAnswerKeepsTheBytesThatArrived) {
    service().add_users(json{{"token", "tok-h"}, {"userId", 3}});
    ASSERT_TRUE(service().call("POST", "/__test/transfer/files", R"({"name":"cut.bin","size":400000})"));
    ASSERT_TRUE(service().call("POST", "/__test/transfer/cut", R"({"name":"cut.bin","after":150000,"times":1})"));
    const auto file = dir / "cut.part";
    HttpRequest r = get("/storage/files/cut.bin");
    r.headers = {{"Authorization", "Bearer tok-h"}};
    r.response_file = file;
    bool replaced = false;
    r.on_headers = [&](long, const Headers&) {
        replaced = true;
        return BodyTarget::Replace;
    };
    auto answer = run(std::move(r));
    ASSERT_FALSE(answer);
    EXPECT_TRUE(replaced);
    EXPECT_EQ(std::filesystem::file_size(file), 150'000u);
}

// The bytes of an answer whose server then sends nothing are in the file while it waits: none wait in
// memory for a fuller write, so a process ended meanwhile resumes after all of them.
TEST_F(HttpClientTest, AnAnswerHeldOpenHasItsBytesInTheFileMeanwhile) {
    service().add_users(json{{"token", "tok-h"}, {"userId", 3}});
    ASSERT_TRUE(service().call("POST", "/__test/transfer/files", R"({"name":"held.bin","size":400000})"));
    ASSERT_TRUE(service().call("POST", "/__test/transfer/cut", R"({"name":"held.bin","after":150000,"hold":true})"));
    const auto file = dir / "held.part";
    HttpRequest r = get("/storage/files/held.bin");
    r.headers = {{"Authorization", "Bearer tok-h"}};
    r.response_file = file;
    r.cancel = std::make_shared<std::atomic<bool>>(false);
    auto arrived = std::make_shared<std::promise<void>>();
    auto told = std::make_shared<std::atomic<bool>>(false);
    r.on_progress = [arrived, told](const Progress& p) {
        if (p.received >= 150'000 && !told->exchange(true)) arrived->set_value();
    };
    auto cancel = r.cancel;
    auto pending = client->send(std::move(r));
    ASSERT_EQ(arrived->get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
    // The write follows the read on the client's loop: the file catches up without more data.
    std::error_code ec;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::filesystem::file_size(file, ec) < 150'000u && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(std::filesystem::file_size(file, ec), 150'000u);
    cancel->store(true);
    auto joined = pending.join();
    ASSERT_TRUE(joined);
    ASSERT_FALSE(*joined);
    EXPECT_EQ(joined->error().code, "cancelled");
    EXPECT_EQ(std::filesystem::file_size(file, ec), 150'000u);
    service().release_delays();
}

TEST_F(HttpClientTest, CapsTheAnswerHeldInMemory) {
    HttpRequest r = get("/__test/http/bytes?n=5000");
    r.max_body_in_memory = 1000;
    auto answer = run(std::move(r));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().code, "too_large");
}

TEST_F(HttpClientTest, CapsTheAnswerGoingToAFileAsItArrives) {
    // 20 MB in pieces 50 ms apart: only a cap checked while streaming ends this at once.
    for (std::uint64_t cap : {0ull, 1000ull, 100'000ull}) {
        const auto file = dir / fmt::format("capped-{}.part", cap);
        HttpRequest r = get("/__test/http/bytes?n=20000000&chunkMs=50");
        r.response_file = file;
        r.max_body_in_file = cap;
        r.timeout = std::chrono::seconds(20);
        auto answer = run(std::move(r));
        ASSERT_FALSE(answer) << cap;
        EXPECT_EQ(answer.error().code, "too_large") << cap;
        EXPECT_LE(std::filesystem::file_size(file), cap);
    }
    // An answer of exactly the cap is whole.
    HttpRequest r = get("/__test/http/bytes?n=5000");
    r.response_file = dir / "exact.part";
    r.max_body_in_file = 5000;
    auto answer = run(std::move(r));
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_EQ(slurp(dir / "exact.part"), pattern(0, 5000));
}

TEST_F(HttpClientTest, ASlowAnswerTimesOut) {
    service().set_faults({{"path", "/api/health"}, {"delayMs", 5000}});
    HttpRequest r = get("/api/health");
    r.timeout = std::chrono::milliseconds(300);
    auto answer = run(std::move(r));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().code, "net:timeout");
}

TEST_F(HttpClientTest, ADroppedConnectionIsAnError) {
    service().set_faults({{"path", "/api/health"}, {"drop", true}});
    auto answer = run(get("/api/health"));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().code, "net:other");
}

// Answers that end before their body is whole, however the server ends them: only a body whose end
// the protocol marks (its length reached, its last chunk, TLS's closing alert for a body without
// either) is an answer; every other ending is an error, in memory and going to a file alike, and a
// file keeps no more than what arrived. A body longer than announced is taken to its announced length.
TEST_F(HttpClientTest, AnAnswerCutShortIsAnErrorHoweverItEnds) {
    struct Case {
        const char* name;
        json cut;
        std::uint64_t whole;  // the body's size when it is an answer; 0: an error
    };
    const Case cases[] = {
        {"length, alert", {{"send", 3000}, {"length", 9000}}, 0},
        {"length, no alert", {{"send", 3000}, {"length", 9000}, {"notify", false}}, 0},
        {"chunked, alert", {{"send", 3000}, {"chunked", true}}, 0},
        {"chunked, no alert", {{"send", 3000}, {"chunked", true}, {"notify", false}}, 0},
        {"chunked, nothing", {{"send", 0}, {"chunked", true}, {"notify", false}}, 0},
        {"no length, no alert", {{"send", 3000}, {"notify", false}}, 0},
        {"no length, alert", {{"send", 3000}}, 3000},
        {"longer than announced", {{"send", 3000}, {"length", 1000}, {"notify", false}}, 1000},
    };
    for (const auto& c : cases) {
        for (const bool to_file : {false, true}) {
            SCOPED_TRACE(fmt::format("{} {}", c.name, to_file ? "to a file" : "in memory"));
            service().set_faults({{"path", "/api/health"}, {"cut", c.cut}});
            HttpRequest r = get("/api/health");
            const auto file = dir / fmt::format("cut-{}.part", &c - cases);
            std::filesystem::remove(file);
            if (to_file) r.response_file = file;
            auto answer = run(std::move(r));
            const std::string arrived = to_file ? slurp(file) : std::string();
            if (c.whole == 0) {
                ASSERT_FALSE(answer) << answer->body_bytes;
                EXPECT_EQ(answer.error().code, "net:other");
                EXPECT_LE(arrived.size(), 3000u);
                EXPECT_EQ(arrived, pattern(0, arrived.size()));
            } else {
                ASSERT_TRUE(answer) << answer.error().text();
                EXPECT_EQ(answer->body_bytes, c.whole);
                EXPECT_EQ(to_file ? arrived : answer->body, pattern(0, c.whole));
            }
        }
    }
}

TEST_F(HttpClientTest, NothingListeningIsAConnectError) {
    HttpClientOptions o = options();
    const int port = closed_port();
    o.resolve = {fmt::format("{}:{}:127.0.0.1", service().domain(), port)};
    auto c = make_http_client(o);
    ASSERT_TRUE(c);
    HttpRequest r;
    r.url = fmt::format("https://{}:{}/api/health", service().domain(), port);
    auto answer = run_on(**c, std::move(r));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().code, "net:connect");
}

TEST_F(HttpClientTest, TheCancelTokenStopsARunningTransfer) {
    HttpRequest r = get("/__test/http/bytes?n=20000000&chunkMs=50");
    r.response_file = dir / "big.part";
    r.cancel = std::make_shared<std::atomic<bool>>(false);
    r.on_progress = [token = r.cancel](const Progress& p) {
        if (p.received > 0) token->store(true);
    };
    auto answer = run(std::move(r));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().code, "cancelled");
}

TEST_F(HttpClientTest, DestroyingTheClientCancelsItsRequests) {
    service().set_faults({{"path", "/api/health"}, {"delayMs", 10000}});
    auto pending = client->send(get("/api/health"));
    client.reset();
    auto joined = pending.join();
    ASSERT_TRUE(joined);
    ASSERT_FALSE(*joined);
    EXPECT_EQ(joined->error().code, "cancelled");
}

TEST_F(HttpClientTest, RunsManyRequestsAtOnce) {
    std::vector<ctx::Pending<Result<HttpResponse>>> all;
    for (int i = 0; i < 24; ++i) all.push_back(client->send(get(fmt::format("/__test/http/bytes?n={}", 1000 + i))));
    for (int i = 0; i < 24; ++i) {
        auto joined = all[i].join();
        ASSERT_TRUE(joined && *joined);
        EXPECT_EQ((*joined)->body, pattern(0, 1000 + i));
    }
}

// A finished answer's file is flushed to disk off the client's loop: a slow disk holds up only that answer.
TEST_F(HttpClientTest, AFileAnswersFlushHoldsUpNoOtherRequest) {
    struct Held {
        std::promise<void> entered;
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        std::atomic<bool> first{true};
        std::once_flag let_go;
        void go() { std::call_once(let_go, [this] { release.set_value(); }); }
    };
    auto held = std::make_shared<Held>();
    set_answer_sync_test_hook([held] {
        if (held->first.exchange(false)) {
            held->entered.set_value();
            held->released.wait();
        }
    });
    struct Restore {
        std::shared_ptr<Held> held;
        ~Restore() {
            held->go();
            set_answer_sync_test_hook({});
        }
    } restore{held};

    HttpRequest r = get("/__test/http/bytes?n=300000");
    const auto file = dir / "slow-disk.part";
    r.response_file = file;
    auto download = client->send(std::move(r));
    ASSERT_EQ(held->entered.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);

    auto other = client->send(get("/__test/http/bytes?n=10"));
    auto answered = std::make_shared<std::promise<void>>();
    other.on_ready([answered](const auto&) { answered->set_value(); });
    EXPECT_EQ(answered->get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready)
        << "another request waited for the file's flush";

    held->go();
    auto joined = download.join();
    ASSERT_TRUE(joined && *joined);
    EXPECT_EQ((*joined)->body_bytes, 300'000u);
    EXPECT_TRUE(slurp(file) == pattern(0, 300'000));
}

// Requests performed one after the other share handles: nothing of one (method, credentials, body)
// goes along with the next.
TEST_F(HttpClientTest, PerformCarriesNothingOverToTheNextRequest) {
    HttpRequest put = get("/__test/http/echo");
    put.method = "PUT";
    put.headers = {{"Authorization", "Bearer tok-1"}, {"X-Sync-Key", "key-1"}};
    put.body = "payload";
    auto first = client->perform(std::move(put));
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ(json::parse(first->body)["headers"]["x-sync-key"], "key-1");

    auto next = client->perform(get("/__test/http/echo"));
    ASSERT_TRUE(next) << next.error().text();
    const json echo = json::parse(next->body);
    EXPECT_EQ(echo["method"], "GET");
    EXPECT_EQ(echo["size"], 0);
    EXPECT_FALSE(echo["headers"].contains("authorization"));
    EXPECT_FALSE(echo["headers"].contains("x-sync-key"));
}

// perform() runs on the calling thread with the same checks and outcomes as send().
TEST_F(HttpClientTest, PerformAnswersOnTheCallingThreadAsSendDoes) {
    for (int i = 0; i < 3; ++i) {  // later requests reuse the pooled connection
        auto r = client->perform(get(fmt::format("/__test/http/bytes?n={}", 1000 + i)));
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(r->body, pattern(0, 1000 + i));
    }
    HttpRequest put = get(fmt::format("/__test/http/redirect?status=307&to={}/__test/http/echo", service().base_url()));
    put.method = "PUT";
    put.body = "payload";
    put.follow_same_host_redirects = true;
    auto moved = client->perform(std::move(put));
    ASSERT_TRUE(moved) << moved.error().text();
    EXPECT_EQ(json::parse(moved->body)["size"], 7);

    HttpRequest cancelled = get("/__test/http/bytes?n=20000000&chunkMs=50");
    cancelled.response_file = dir / "big.part";
    cancelled.cancel = std::make_shared<std::atomic<bool>>(false);
    cancelled.on_progress = [token = cancelled.cancel](const Progress& p) {
        if (p.received > 0) token->store(true);
    };
    auto stopped = client->perform(std::move(cancelled));
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().code, "cancelled");

    service().set_faults({{"path", "/api/health"}, {"delayMs", 5000}});
    HttpRequest slow = get("/api/health");
    slow.timeout = std::chrono::milliseconds(300);
    auto late = client->perform(std::move(slow));
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().code, "net:timeout");

    HttpRequest bad = get("/api/health");
    bad.method = "GE T";
    auto refused = client->perform(std::move(bad));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "invalid_request");
}

struct RedirectCase {
    const char* name;
    bool follow;
    std::string method;
    int status;
    bool other_host;
    long expect_status;
    std::string expect_method;  // at the echo, when followed
};

class HttpRedirectTest : public HttpClientTest, public ::testing::WithParamInterface<RedirectCase> {};

TEST_P(HttpRedirectTest, FollowsOnlyToTheSameHost) {
    const RedirectCase& c = GetParam();
    const std::string host = c.other_host ? fmt::format("https://other.velorn.test:{}", service().port())
                                          : service().base_url();
    HttpRequest r = get(fmt::format("/__test/http/redirect?status={}&to={}/__test/http/echo", c.status, host));
    r.method = c.method;
    if (c.method != "GET") r.body = "payload";
    r.follow_same_host_redirects = c.follow;
    auto answer = run(std::move(r));
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_EQ(answer->status, c.expect_status);
    if (c.expect_status == 200) {
        const json echo = json::parse(answer->body);
        EXPECT_EQ(echo["method"], c.expect_method);
        EXPECT_EQ(echo["size"], c.expect_method == "GET" ? 0 : 7);
        EXPECT_EQ(answer->effective_url, service().base_url() + "/__test/http/echo");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HttpRedirectTest,
    ::testing::Values(RedirectCase{"SameHost", true, "GET", 302, false, 200, "GET"},
                      RedirectCase{"NotAskedFor", false, "GET", 302, false, 302, ""},
                      RedirectCase{"OtherHost", true, "GET", 302, true, 302, ""},
                      RedirectCase{"SeeOtherTurnsPostIntoGet", true, "POST", 303, false, 200, "GET"},
                      RedirectCase{"TemporaryKeepsPostAndBody", true, "POST", 307, false, 200, "POST"},
                      RedirectCase{"PermanentKeepsPutAndBody", true, "PUT", 308, false, 200, "PUT"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

struct InvalidCase {
    const char* name;
    std::string method;
    std::string url;  // "" = the service's echo
    std::pair<std::string, std::string> header;
};

class HttpInvalidRequestTest : public HttpClientTest, public ::testing::WithParamInterface<InvalidCase> {};

TEST_P(HttpInvalidRequestTest, IsRefusedBeforeAnythingIsSent) {
    const InvalidCase& c = GetParam();
    HttpRequest r = get("/__test/http/echo");
    r.method = c.method;
    if (!c.url.empty()) r.url = c.url;
    if (!c.header.first.empty()) r.headers = {c.header};
    HttpRequest piped = r;
    auto answer = run(std::move(r));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().code, "invalid_request");
    // A streamed exchange says so through its pipe too: a reader waiting there is not left hanging.
    auto pipe = std::make_shared<BodyPipe>();
    (void)send_piped(*client, std::move(piped), pipe, false);
    auto head = pipe->try_head();
    ASSERT_TRUE(head);
    ASSERT_FALSE(*head);
    EXPECT_EQ(head->error().code, "invalid_request");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HttpInvalidRequestTest,
    ::testing::Values(InvalidCase{"NoUrl", "GET", "not a url", {}},
                      InvalidCase{"OtherScheme", "GET", "ftp://api.velorn.test/x", {}},
                      InvalidCase{"MethodWithSpace", "GET X", "", {}},
                      InvalidCase{"HeaderValueWithLineBreak", "GET", "", {"X-A", "v\r\nX-B: injected"}},
                      InvalidCase{"HeaderNameWithColon", "GET", "", {"X:A", "v"}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace velorn::core::net
