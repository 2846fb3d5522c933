// Clone, fetch, pull and push through the application's transport against the stand-in service, which
// serves real repositories through `git http-backend` over HTTPS with its test CA.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>

#include "app/src/git/git_error.hpp"
#include "app/src/git/operation.hpp"
#include "app/src/git/op_context.hpp"
#include "app/src/git/progress.hpp"
#include "app/src/git/repo_open.hpp"
#include "app/src/git/repo_ops.hpp"
#include "app/src/git/transport.hpp"
#include "tests/support/app_harness.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/masked_secret.hpp"
#include "tests/support/service_fixture.hpp"
#include "tests/support/temp_home.hpp"

namespace velorn::app::git {
namespace git_remote_test {

constexpr const char* k_token = "git-token-0123456789abcdef";

int sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }
std::string q(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

void write_file(const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen());
    return s;
}

class GitRemoteTest : public test::ServiceTest {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        if (sh("git --version") != 0) GTEST_SKIP() << "git is not installed";
        git_library_init();
        service().add_users(nlohmann::json{{"token", k_token}, {"userId", 7}});
        behave({});
        auto root = service().call("GET", "/__test/git/root");
        ASSERT_TRUE(root);
        m_root = nlohmann::json::parse(root->body)["root"].get<std::string>();
    }
    void TearDown() override {
        set_transport_tuning({});
        set_git_allocation_limit(k_max_git_allocation);
    }

    void behave(const nlohmann::json& b) { ASSERT_TRUE(service().call("POST", "/__test/git/behaviour", b.dump())); }

    // A bare repository `name` on the service with the commits made by `fill` in a scratch clone.
    void make_repo(const std::string& name, const std::function<void(const std::filesystem::path&)>& fill = {}) {
        const auto bare = std::filesystem::path(m_root) / (name + ".git");
        std::filesystem::remove_all(bare);
        ASSERT_EQ(sh("git init -q --bare -b main " + q(bare)), 0);
        if (!fill) return;
        const auto work = m_scratch / ("seed-" + name);
        std::filesystem::remove_all(work);
        ASSERT_EQ(sh("git init -q -b main " + q(work)), 0);
        fill(work);
        ASSERT_EQ(sh("git -C " + q(work) + " push -q " + q(bare) + " main"), 0);
    }
    static void commit_file(const std::filesystem::path& work, const std::string& file, const std::string& text,
                            const std::string& message = "c") {
        write_file(work / file, text);
        ASSERT_EQ(sh("git -C " + q(work) + " add -A && git -C " + q(work) + " -c user.name=t -c user.email=t@x commit -qm " +
                     message),
                  0);
    }

    std::string url(const std::string& name) const { return service().base_url() + "/git/" + name + ".git"; }

    GitOpContext context(std::optional<std::string> token = std::string(k_token)) const {
        GitOpContext c;
        c.token = std::move(token);
        c.client.extra_ca_file = service().ca_file();
        c.client.resolve = {service().curl_resolve_entry()};
        c.domain = "velorn.test";
        c.cancel = m_cancel;
        return c;
    }

    // Runs `work` as an operation would: context installed on this thread, a sink recording events.
    template <class F>
    auto run(F work, std::optional<std::string> token = std::string(k_token)) {
        ScopedOpContext scoped(context(std::move(token)));
        ProgressSink sink("op", m_cancel, [this](const nlohmann::json& p) {
            std::lock_guard lock(m_mutex);
            m_events.push_back(p);
            if (m_cancel_on_first_event) m_cancel->store(true);
        }, SystemClock::instance());
        return work(sink);
    }

    GitResult<> clone(const std::string& name, const std::filesystem::path& target,
                      std::optional<std::string> token = std::string(k_token)) {
        return run([&](ProgressSink& s) { return repo_clone(url(name), target, std::nullopt, s); }, std::move(token));
    }

    // Waits until the service has received a `method` request whose path starts with `prefix`.
    bool wait_for_request(const std::string& prefix, const std::string& method) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            for (const auto& r : requests_to(prefix))
                if (r["method"] == method) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    std::vector<nlohmann::json> requests_to(const std::string& path_prefix) const {
        std::vector<nlohmann::json> out;
        for (const auto& r : service().requests())
            if (r["path"].get<std::string>().starts_with(path_prefix)) out.push_back(r);
        return out;
    }

    test::TempDir m_scratch;
    std::string m_root;
    CancelFlag m_cancel = std::make_shared<std::atomic<bool>>(false);
    bool m_cancel_on_first_event = false;
    std::mutex m_mutex;
    std::vector<nlohmann::json> m_events;
};

TEST_F(GitRemoteTest, CloneReportsPhasesInOrderAndSendsTheTokenOnlyToTheService) {
    make_repo("demo", [](const auto& w) {
        commit_file(w, "a.txt", "one");
        commit_file(w, "dir/b.txt", "two");
    });
    const auto target = m_scratch / "out" / "demo";
    ASSERT_TRUE(clone("demo", target));
    EXPECT_TRUE(std::filesystem::exists(target / "dir" / "b.txt"));
    std::vector<std::string> phases;
    for (const auto& e : m_events) {
        const std::string p = e["phase"];
        if (phases.empty() || phases.back() != p) phases.push_back(p);
    }
    const std::vector<std::string> order = {"receiving", "indexing", "checkout"};
    std::size_t at = 0;
    for (const auto& p : phases) {
        while (at < order.size() && order[at] != p) ++at;
        ASSERT_LT(at, order.size()) << "phase out of order: " << p;
    }
    ASSERT_FALSE(phases.empty());
    EXPECT_EQ(phases.back(), "checkout");
    EXPECT_EQ(m_events.back()["current"], m_events.back()["total"]);
    for (const auto& r : requests_to("/git/demo.git/")) {
        EXPECT_EQ(r["headers"].value("authorization", ""), std::string("Bearer ") + k_token);
        EXPECT_EQ(r["headers"].value("user-agent", ""), "git/2.0 (Velorn 0.3.9)");
    }

    auto status = repo_status(target.string());
    ASSERT_TRUE(status);
    EXPECT_EQ(status->branch, "main");
    EXPECT_EQ(status->upstream, "origin/main");
    EXPECT_TRUE(status->files.empty());
}

TEST_F(GitRemoteTest, AnotherHostAndARedirectNeverReceiveTheToken) {
    make_repo("demo", [](const auto& w) { commit_file(w, "a.txt", "one"); });
    const std::string foreign = "https://localhost:" + std::to_string(service().port()) + "/git/demo.git";
    {
        ScopedOpContext scoped(context());
        ProgressSink sink("op", m_cancel, {}, SystemClock::instance());
        auto r = repo_clone(foreign, m_scratch / "foreign", std::nullopt, sink);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code, "auth");
        EXPECT_EQ(r.error().status, 401);
    }
    auto seen = requests_to("/git/demo.git/");
    ASSERT_FALSE(seen.empty());
    for (const auto& r : seen) EXPECT_FALSE(r["headers"].contains("authorization")) << r.dump();
    EXPECT_FALSE(std::filesystem::exists(m_scratch / "foreign"));

    service().clear_requests();
    behave({{"redirect", {{"moved.git", foreign}}}});
    auto r = clone("moved", m_scratch / "moved");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "http");
    EXPECT_EQ(r.error().status, 302);
    EXPECT_TRUE(requests_to("/git/demo.git/").empty()) << "the redirect was followed";
}

// An origin on the service's host whose path leaves "/git/" once its dot segments are resolved gets
// no token: the client would send it to another path of the service.
TEST_F(GitRemoteTest, APathLeavingGitThroughDotSegmentsNeverReceivesTheToken) {
    make_repo("demo", [](const auto& w) { commit_file(w, "a.txt", "one"); });
    for (const std::string tail : {"/git/../api/x", "/git/%2e%2e/api/x", "/git/./../git/demo.git"}) {
        service().clear_requests();
        {
            ScopedOpContext scoped(context());
            ProgressSink sink("op", m_cancel, {}, SystemClock::instance());
            EXPECT_FALSE(repo_clone(service().base_url() + tail, m_scratch / "dots", std::nullopt, sink)) << tail;
        }
        const auto seen = requests_to("/");
        EXPECT_FALSE(seen.empty()) << tail;
        for (const auto& r : seen) EXPECT_FALSE(r["headers"].contains("authorization")) << tail << " " << r.dump();
        std::filesystem::remove_all(m_scratch / "dots");
    }
}

// An address that carries a user's password (a folder linked with such an origin, a remote typed so):
// whatever the exchange ends in, the password is in no log line and in no error record the page gets.
TEST_F(GitRemoteTest, APasswordInTheAddressIsNeitherLoggedNorReported) {
    make_repo("demo", [](const auto& w) { commit_file(w, "a.txt", "one"); });
    const std::string secret = "pw-0a1b2c3d4e5f";
    const std::string base = service().base_url();
    ASSERT_TRUE(base.starts_with("https://"));
    const std::string with_password = "https://someone:" + secret + "@" + base.substr(8);
    const struct {
        const char* what;
        nlohmann::json behaviour;
        std::string url;
    } cases[] = {
        {"refused", {}, with_password + "/git/demo.git"},
        {"failing", {{"answer", {{"status", 500}, {"body", "down"}}}}, with_password + "/git/demo.git"},
        {"redirected", {{"redirect", {{"moved.git", with_password + "/git/demo.git"}}}}, with_password + "/git/moved.git"},
        {"missing", {}, with_password + "/git/nothing-here.git"},
        {"no server", {}, "https://someone:" + secret + "@127.0.0.1:1/git/demo.git"},
    };
    test::capture_log();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        behave(c.behaviour);
        GitResult<> r;
        {
            ScopedOpContext scoped(context());
            ProgressSink sink("op", m_cancel, {}, SystemClock::instance());
            r = repo_clone(c.url, m_scratch / "pw", std::nullopt, sink);
        }
        ASSERT_FALSE(r);
        EXPECT_EQ(git_error_json(r.error()).find(secret), std::string::npos) << git_error_json(r.error());
        EXPECT_FALSE(std::filesystem::exists(m_scratch / "pw"));
    }
    behave({});
    EXPECT_EQ(test::logged_text().find(secret), std::string::npos);
}

TEST_F(GitRemoteTest, ServiceFailuresBecomeErrorRecords) {
    make_repo("demo", [](const auto& w) { commit_file(w, "a.txt", "one"); });
    struct Case {
        nlohmann::json answer;
        std::string code;
        std::optional<std::uint16_t> status;
        std::optional<std::uint64_t> retry_after;
    };
    const std::vector<Case> cases = {
        {{{"status", 429}, {"headers", {{"Retry-After", "30"}}}}, "rate_limited", 429, 30},
        {{{"status", 429}, {"headers", {{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}}}}, "rate_limited", 429, {}},
        {{{"status", 503}, {"body", "Repository is RESTORING from cold storage"}}, "restoring", 503, {}},
        {{{"status", 503}, {"body", "arşivden açılıyor"}}, "restoring", 503, {}},
        {{{"status", 503}, {"body", ""}}, "busy", 503, {}},
        {{{"status", 403}, {"headers", {{"X-Git-State", "Quota"}}}, {"body", "full"}}, "quota", 403, {}},
        {{{"status", 404}, {"headers", {{"X-Git-State", "quota1"}}}}, "not_found", 404, {}},
        {{{"status", 200}, {"headers", {{"Content-Type", "text/html"}}}, {"body", "<html>login</html>"}},
         "not_smart_http", {}, {}},
        {{{"status", 500}, {"headers", {{"Content-Type", "text/html"}}}, {"body", std::string(10'000, 'x') + "\n"}},
         "http", 500, {}},
    };
    for (const auto& c : cases) {
        behave({{"answer", c.answer}});
        auto r = clone("demo", m_scratch / "err");
        ASSERT_FALSE(r) << c.answer.dump();
        EXPECT_EQ(r.error().code, c.code) << c.answer.dump();
        EXPECT_EQ(r.error().status, c.status) << c.answer.dump();
        EXPECT_EQ(r.error().retry_after, c.retry_after) << c.answer.dump();
        EXPECT_LE(r.error().message.size(), 300u);
        EXPECT_FALSE(std::filesystem::exists(m_scratch / "err"));
    }
    behave({});
    auto unauth = clone("demo", m_scratch / "err", std::nullopt);
    ASSERT_FALSE(unauth);
    EXPECT_EQ(unauth.error().code, "auth");
    auto missing = clone("nothing-here", m_scratch / "err");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, "not_found");
    EXPECT_EQ(missing.error().status, 404);
}

TEST_F(GitRemoteTest, CommitPushPullFastForwardDivergedAndRejected) {
    make_repo("shared", [](const auto& w) { commit_file(w, "a.txt", "one\n"); });
    const auto mine = m_scratch / "mine";
    const auto theirs = m_scratch / "theirs";
    ASSERT_TRUE(clone("shared", mine));
    ASSERT_TRUE(clone("shared", theirs));

    // Theirs commits twice and pushes; mine pulls fast-forward.
    write_file(theirs / "b.txt", "b\n");
    ASSERT_TRUE(repo_commit(theirs.string(), std::nullopt, "  add b  ", "T", "t@x"));
    write_file(theirs / "a.txt", "one\ntwo\n");
    auto pushed_head = repo_commit(theirs.string(), std::vector<std::string>{"a.txt"}, "edit a", "T", "t@x");
    ASSERT_TRUE(pushed_head);
    auto pushed = run([&](ProgressSink& s) { return repo_push(theirs.string(), s); });
    ASSERT_TRUE(pushed) << pushed.error().code << " " << pushed.error().message;
    EXPECT_EQ(pushed->branch, "main");
    EXPECT_EQ(pushed->head, *pushed_head);
    EXPECT_EQ(push_outcome_json(*pushed), R"({"branch":"main","head":")" + *pushed_head + R"("})");

    auto fetched = run([&](ProgressSink& s) { return repo_fetch(mine.string(), s); });
    ASSERT_TRUE(fetched);
    auto st = repo_status(mine.string());
    ASSERT_TRUE(st);
    EXPECT_EQ(st->behind, 2u);
    auto pulled = run([&](ProgressSink& s) { return repo_pull(mine.string(), s); });
    ASSERT_TRUE(pulled) << pulled.error().code;
    EXPECT_EQ(pulled->result, "fast_forward");
    EXPECT_EQ(pulled->commits, 2u);
    EXPECT_EQ(pulled->head, *pushed_head);
    auto clean = repo_status(mine.string());
    ASSERT_TRUE(clean);
    EXPECT_TRUE(clean->files.empty()) << local_status_json(*clean);
    auto again = run([&](ProgressSink& s) { return repo_pull(mine.string(), s); });
    ASSERT_TRUE(again);
    EXPECT_EQ(pull_outcome_json(*again), R"({"result":"up_to_date","head":")" + *pushed_head + R"(","commits":0})");

    // A local edit of a file the next remote commit changes: the pull is refused and nothing moves.
    write_file(theirs / "a.txt", "one\ntwo\nthree\n");
    ASSERT_TRUE(repo_commit(theirs.string(), std::nullopt, "three", "T", "t@x"));
    ASSERT_TRUE(run([&](ProgressSink& s) { return repo_push(theirs.string(), s); }));
    write_file(mine / "a.txt", "local edit\n");
    auto refused = run([&](ProgressSink& s) { return repo_pull(mine.string(), s); });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "conflict");
    EXPECT_EQ(refused.error().files, std::vector<std::string>{"a.txt"});
    auto after = repo_status(mine.string());
    ASSERT_TRUE(after);
    EXPECT_EQ(after->head, *pushed_head) << "the branch moved";
    ASSERT_EQ(after->files.size(), 1u) << local_status_json(*after);
    EXPECT_EQ(after->files[0].path, "a.txt");

    // A local commit on top: diverged; pushing it is rejected.
    ASSERT_TRUE(repo_commit(mine.string(), std::nullopt, "mine", "M", "m@x"));
    auto diverged = run([&](ProgressSink& s) { return repo_pull(mine.string(), s); });
    ASSERT_FALSE(diverged);
    EXPECT_EQ(diverged.error().code, "diverged");
    EXPECT_EQ(diverged.error().files, (std::vector<std::string>{"1", "1"}));
    EXPECT_EQ(diverged.error().message, "1 yerel, 1 uzak commit");
    auto rejected = run([&](ProgressSink& s) { return repo_push(mine.string(), s); });
    ASSERT_FALSE(rejected);
    EXPECT_EQ(rejected.error().code, "rejected") << rejected.error().message;
}

// Every reading is a second after the one before: no report is held back.
class LeapClock final : public Clock {
  public:
    std::chrono::steady_clock::time_point now() const override {
        return std::chrono::steady_clock::time_point(std::chrono::seconds(++m_ticks));
    }
    std::chrono::system_clock::time_point wall() const override { return std::chrono::system_clock::now(); }

  private:
    mutable std::atomic<std::int64_t> m_ticks{0};
};

TEST_F(GitRemoteTest, APullCutShortInItsCheckoutLeavesTheBranchWhereItsFilesAre) {
    make_repo("shared", [](const auto& w) { commit_file(w, "a.txt", "one\n"); });
    const auto mine = m_scratch / "mine";
    const auto theirs = m_scratch / "theirs";
    ASSERT_TRUE(clone("shared", mine));
    ASSERT_TRUE(clone("shared", theirs));
    write_file(theirs / "a.txt", "one\ntwo\n");
    auto theirs_head = repo_commit(theirs.string(), std::nullopt, "two", "T", "t@x");
    ASSERT_TRUE(theirs_head);
    ASSERT_TRUE(run([&](ProgressSink& s) { return repo_push(theirs.string(), s); }));
    const auto old_head = repo_status(mine.string())->head;

    // The pull is held at the checkout's first report, before any file is written: what a process
    // that died there leaves behind.
    std::promise<void> reached;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> held{false};
    auto pulling = std::async(std::launch::async, [&] {
        ScopedOpContext scoped(context());
        LeapClock clock;
        ProgressSink sink("op", m_cancel, [&](const nlohmann::ordered_json& p) {
            if (p["phase"] != "checkout" || held.exchange(true)) return;
            reached.set_value();
            released.wait();
        }, clock);
        auto r = repo_pull(mine.string(), sink);
        if (!held.exchange(true)) reached.set_value();
        return r;
    });
    reached.get_future().wait();
    auto cut = repo_status(mine.string());
    release.set_value();
    ASSERT_TRUE(pulling.get());
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->head, old_head);
    EXPECT_TRUE(cut->files.empty()) << local_status_json(*cut);

    auto after = repo_status(mine.string());
    ASSERT_TRUE(after);
    EXPECT_EQ(after->head, *theirs_head);
    EXPECT_TRUE(after->files.empty()) << local_status_json(*after);
}

TEST_F(GitRemoteTest, APushAddressOfTheClonesOwnIsRefused) {
    make_repo("shared", [](const auto& w) { commit_file(w, "a.txt", "one\n"); });
    const auto mine = m_scratch / "mine";
    ASSERT_TRUE(clone("shared", mine));
    write_file(mine / "b.txt", "b\n");
    ASSERT_TRUE(repo_commit(mine.string(), std::nullopt, "b", "M", "m@x"));
    const auto other = std::filesystem::path(m_root) / "other.git";
    const std::pair<std::string, std::string> settings[] = {
        {"remote.origin.pushurl", url("other")},
        {"url." + url("other") + ".pushInsteadOf", url("shared")},
    };
    for (const auto& [key, value] : settings) {
        SCOPED_TRACE(key);
        make_repo("other");
        ASSERT_EQ(sh("git -C " + q(mine) + " config " + q(key) + " " + q(value)), 0);
        auto pushed = run([&](ProgressSink& s) { return repo_push(mine.string(), s); });
        EXPECT_EQ(pushed ? std::string("pushed") : pushed.error().code, "origin_mismatch");
        EXPECT_NE(sh("git -C " + q(other) + " rev-parse -q --verify refs/heads/main"), 0) << "pushed elsewhere";
        ASSERT_EQ(sh("git -C " + q(mine) + " config --unset " + q(key)), 0);
    }
    EXPECT_TRUE(requests_to("/git/other").empty());
    EXPECT_TRUE(run([&](ProgressSink& s) { return repo_push(mine.string(), s); }));
}

TEST_F(GitRemoteTest, LargePushIsStreamedToASlowServer) {
    make_repo("big", [](const auto& w) { commit_file(w, "seed.txt", "seed"); });
    const auto work = m_scratch / "big";
    ASSERT_TRUE(clone("big", work));
    write_file(work / "blob.bin", random_bytes(5 << 20, 3));
    ASSERT_TRUE(repo_commit(work.string(), std::nullopt, "big", "B", "b@x"));
    behave({{"readDelayMs", 20}});
    service().clear_requests();
    auto pushed = run([&](ProgressSink& s) { return repo_push(work.string(), s); });
    ASSERT_TRUE(pushed) << pushed.error().code << " " << pushed.error().message;
    bool streamed = false;
    for (const auto& r : requests_to("/git/big.git/git-receive-pack")) {
        if (r["method"] != "POST") continue;
        streamed = r["headers"].value("transfer-encoding", "") == "chunked" && !r["headers"].contains("content-length");
    }
    EXPECT_TRUE(streamed) << "the pack was not sent as a stream";
    bool pushing = false;
    for (const auto& e : m_events) pushing = pushing || e["phase"] == "pushing";
    EXPECT_TRUE(pushing);
    const auto verify = m_scratch / "verify";
    ASSERT_EQ(sh("git clone -q " + q(std::filesystem::path(m_root) / "big.git") + " " + q(verify)), 0);
    EXPECT_EQ(std::filesystem::file_size(verify / "blob.bin"), 5u << 20);
}

TEST_F(GitRemoteTest, SilentServerEndsWithTimeoutAfterTheIdleLimit) {
    make_repo("demo", [](const auto& w) { commit_file(w, "a.txt", "one"); });
    set_transport_tuning({std::chrono::seconds(1)});
    behave({{"stallMs", 4000}});
    auto r = clone("demo", m_scratch / "stalled");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "network");
    EXPECT_EQ(r.error().message, "timeout");
    EXPECT_FALSE(r.error().status.has_value());
}

TEST_F(GitRemoteTest, CancelDuringCloneLeavesNoFolder) {
    make_repo("many", [](const auto& w) {
        for (int i = 0; i < 40; ++i) write_file(w / ("f" + std::to_string(i)), random_bytes(40'000, i));
        commit_file(w, "last", "x");
    });
    m_cancel_on_first_event = true;
    const auto target = m_scratch / "cancelled";
    auto r = clone("many", target);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "canceled");
    EXPECT_EQ(r.error().message, "iptal edildi");
    EXPECT_FALSE(std::filesystem::exists(target));

    // An empty folder that existed before is emptied again, not removed.
    m_cancel->store(false);
    std::filesystem::create_directories(target);
    auto again = clone("many", target);
    ASSERT_FALSE(again);
    EXPECT_TRUE(std::filesystem::is_directory(target));
    EXPECT_TRUE(std::filesystem::is_empty(target));
}

// A pack of a few kilobytes can hold an object of gigabytes (a blob of zeros, a delta that copies its
// base again and again), which libgit2 would hold whole in memory. Past the bound on one allocation the
// clone fails and leaves no folder.
TEST_F(GitRemoteTest, AnObjectPastTheMemoryBoundFailsTheCloneAndLeavesNoFolder) {
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> fill;
    };
    const Case cases[] = {
        {"zeros", [](const auto& w) { commit_file(w, "zeros.bin", std::string(4 << 20, '\0')); }},
        {"delta",
         [](const auto& w) {
             std::string data = random_bytes(4 << 20, 9);
             commit_file(w, "data.bin", data);
             data[100] ^= 1;
             commit_file(w, "data.bin", data);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        make_repo(c.name, c.fill);
        set_git_allocation_limit(1 << 20);
        const auto target = m_scratch / "big" / c.name;
        auto r = clone(c.name, target);
        set_git_allocation_limit(k_max_git_allocation);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code, "too_large") << r.error().message;
        EXPECT_FALSE(std::filesystem::exists(target));
        // Under the bound the same repository clones.
        auto whole = clone(c.name, m_scratch / "whole" / c.name);
        EXPECT_TRUE(whole) << whole.error().message;
    }
}

// A pack declaring more objects than the bound (each costs libgit2 memory while it indexes, however
// small) ends the clone as it begins and leaves no folder; at the bound the same pack clones.
TEST_F(GitRemoteTest, APackOfMoreObjectsThanTheBoundEndsTheCloneAndLeavesNoFolder) {
    // One commit, its tree and three files: five objects.
    make_repo("many", [](const auto& w) {
        write_file(w / "a.txt", "a");
        write_file(w / "b.txt", "b");
        commit_file(w, "c.txt", "c");
    });
    set_transport_tuning({.max_pack_objects = 4});
    const auto target = m_scratch / "many";
    auto refused = clone("many", target);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "network");
    EXPECT_EQ(refused.error().message, "too_large");
    EXPECT_FALSE(std::filesystem::exists(target));
    set_transport_tuning({.max_pack_objects = 5});
    auto whole = clone("many", target);
    EXPECT_TRUE(whole) << whole.error().message;
}

TEST_F(GitRemoteTest, NonEmptyTargetIsRefusedUntouched) {
    make_repo("demo", [](const auto& w) { commit_file(w, "a.txt", "one"); });
    const auto target = m_scratch / "full";
    write_file(target / "keep.txt", "mine");
    auto r = clone("demo", target);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "not_empty");
    EXPECT_TRUE(std::filesystem::exists(target / "keep.txt"));
    EXPECT_TRUE(requests_to("/git/").empty());
}

TEST_F(GitRemoteTest, CancelEndsAnExchangeThatIsBlockedOrWithoutEnd) {
    make_repo("demo", [](const auto& w) {
        for (int i = 0; i < 8; ++i) write_file(w / ("f" + std::to_string(i)), random_bytes(20'000, i));
        commit_file(w, "last", "x");
    });
    // A long idle limit and no cap on the listing: only the cancel can end these exchanges.
    set_transport_tuning({.idle_timeout = std::chrono::seconds(600), .max_advertisement = std::size_t(1) << 40});
    struct Case {
        const char* what;
        nlohmann::json behaviour;
        std::string request;  // the exchange the cancel comes in
        std::string method;
    };
    const std::vector<Case> cases = {
        {"a server that answers nothing", {{"stallMs", 600'000}}, "/git/demo.git/info/refs", "GET"},
        {"an answer trickled a byte at a time", {{"trickleMs", 300}}, "/git/demo.git/info/refs", "GET"},
        {"a reference listing without end", {{"endlessAdvertisement", true}}, "/git/demo.git/info/refs", "GET"},
        {"side-band progress without a pack", {{"endlessSideband", true}}, "/git/demo.git/git-upload-pack", "POST"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        behave(c.behaviour);
        service().clear_requests();
        m_cancel = std::make_shared<std::atomic<bool>>(false);
        const auto target = m_scratch / "cancelled";
        auto cloning = std::async(std::launch::async, [&] { return clone("demo", target); });
        ASSERT_TRUE(wait_for_request(c.request, c.method));
        m_cancel->store(true);
        ASSERT_EQ(cloning.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        auto r = cloning.get();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code, "canceled") << r.error().message;
        EXPECT_EQ(r.error().message, "iptal edildi");
        EXPECT_FALSE(std::filesystem::exists(target));
    }
}

TEST_F(GitRemoteTest, AReferenceListingWithoutEndIsCut) {
    make_repo("demo", [](const auto& w) { commit_file(w, "a.txt", "one"); });
    set_transport_tuning({.max_advertisement = 1 << 20});
    behave({{"endlessAdvertisement", true}});
    auto r = clone("demo", m_scratch / "endless");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "network");
    EXPECT_EQ(r.error().message, "too_large");
    EXPECT_FALSE(std::filesystem::exists(m_scratch / "endless"));
}

// What a failed fetch could leave in a clone's git folder: every path with its size, and the
// references' and FETCH_HEAD's contents.
std::string git_folder_state(const std::filesystem::path& work) {
    std::string out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(work / ".git")) {
        const auto rel = std::filesystem::relative(e.path(), work / ".git").string();
        out += rel;
        if (e.is_regular_file()) out += " " + std::to_string(e.file_size());
        if (e.is_regular_file() && (rel.starts_with("refs/") || rel == "FETCH_HEAD" || rel == "packed-refs")) {
            std::ifstream in(e.path(), std::ios::binary);
            out += " " + std::string(std::istreambuf_iterator<char>(in), {});
        }
        out += "\n";
    }
    return out;
}

// A fetch's answer without end, a pack or progress messages that never bring one, ends at its bound
// (moving progress counters keep an answer alive past the idle limit, not past its own bound)
// with nothing of it left: no clone folder, and in a clone no pack, reference or FETCH_HEAD of it.
TEST_F(GitRemoteTest, AFetchAnswerWithoutEndIsCutAndLeavesNothing) {
    make_repo("demo", [](const auto& w) { commit_file(w, "a.txt", "one"); });
    const auto work = m_scratch / "demo";
    ASSERT_TRUE(clone("demo", work));
    // The remote moves on, so that the fetch asks for a pack.
    const auto seed = m_scratch / "seed-demo";
    commit_file(seed, "b.txt", "two");
    ASSERT_EQ(sh("git -C " + q(seed) + " push -q " + q(std::filesystem::path(m_root) / "demo.git") + " main"), 0);
    const std::string before = git_folder_state(work);

    // Without a bound only the cancel ends the work: the test gives up on it after a minute.
    auto bounded = [this](auto exchange) {
        auto running = std::async(std::launch::async, exchange);
        if (running.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            ADD_FAILURE() << "the exchange did not end";
            m_cancel->store(true);
        }
        return running.get();
    };
    struct Case {
        const char* what;
        nlohmann::json behaviour;
        TransportTuning tuning;
        const char* message;
        std::chrono::milliseconds not_before{0};  // the answer is not cut sooner
    };
    using std::chrono::seconds;
    const Case cases[] = {
        {"a pack without end", {{"endlessPack", true}}, {.max_pack_answer = 4 << 20}, "too_large"},
        {"the same progress message again and again, with keep-alives",
         {{"endlessSideband", true}, {"sidebandRepeats", true}}, {.idle_timeout = seconds(1)}, "timeout"},
        // A server still counting objects is no idle one: only the longer bound ends its answer.
        {"progress messages whose counters move, without a pack", {{"endlessSideband", true}},
         {.idle_timeout = seconds(2), .max_pack_wait = seconds(5)}, "timeout", seconds(5)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        set_transport_tuning(c.tuning);
        behave(c.behaviour);
        m_cancel = std::make_shared<std::atomic<bool>>(false);
        auto started = std::chrono::steady_clock::now();
        auto fetched = bounded([&] { return run([&](ProgressSink& s) { return repo_fetch(work.string(), s); }); });
        EXPECT_GE(std::chrono::steady_clock::now() - started, c.not_before);
        ASSERT_FALSE(fetched);
        EXPECT_EQ(fetched.error().code, "network");
        EXPECT_EQ(fetched.error().message, c.message);
        EXPECT_EQ(git_folder_state(work), before);

        m_cancel = std::make_shared<std::atomic<bool>>(false);
        const auto target = m_scratch / "endless";
        started = std::chrono::steady_clock::now();
        auto cloned = bounded([&] { return clone("demo", target); });
        EXPECT_GE(std::chrono::steady_clock::now() - started, c.not_before);
        ASSERT_FALSE(cloned);
        EXPECT_EQ(cloned.error().code, "network");
        EXPECT_EQ(cloned.error().message, c.message);
        EXPECT_FALSE(std::filesystem::exists(target));
    }
}

// Pack data trickled, each byte soon enough to keep the answer alive, ends at the low-speed bound
// with the fetch's time-out, and leaves no clone folder.
TEST_F(GitRemoteTest, APackTrickledBelowTheLowSpeedBoundEndsWithTimeout) {
    make_repo("demo", [](const auto& w) {
        write_file(w / "big", random_bytes(20'000, 3));
        commit_file(w, "a.txt", "one");
    });
    set_transport_tuning({.idle_timeout = std::chrono::seconds(600),
                          .low_speed_bytes = 64,
                          .low_speed_window = std::chrono::seconds(1)});
    behave({{"packTrickleMs", 100}});
    const auto target = m_scratch / "trickled";
    auto cloning = std::async(std::launch::async, [&] { return clone("demo", target); });
    // Trickled whole, the pack would take over half an hour: only the cancel would end it.
    if (cloning.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        ADD_FAILURE() << "the clone did not end";
        m_cancel->store(true);
    }
    auto r = cloning.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "network");
    EXPECT_EQ(r.error().message, "timeout");
    EXPECT_FALSE(std::filesystem::exists(target));
}

TEST_F(GitRemoteTest, APushReportWithoutEndIsCut) {
    make_repo("demo", [](const auto& w) { commit_file(w, "a.txt", "one"); });
    const auto work = m_scratch / "demo";
    ASSERT_TRUE(clone("demo", work));
    write_file(work / "b.txt", "two");
    ASSERT_TRUE(repo_commit(work.string(), std::nullopt, "two", "B", "b@x"));
    set_transport_tuning({.max_advertisement = 1 << 20});
    behave({{"endlessReport", true}});
    auto pushed = run([&](ProgressSink& s) { return repo_push(work.string(), s); });
    ASSERT_FALSE(pushed);
    EXPECT_EQ(pushed.error().code, "network");
    EXPECT_EQ(pushed.error().message, "too_large");
}

// A push is done only when the server's report says the branch was updated: a report that leaves
// the branch out is no success, and the remote-tracking branch stays where the server has it.
TEST_F(GitRemoteTest, APushReportThatDoesNotNameTheBranchIsNoSuccess) {
    make_repo("demo", [](const auto& w) { commit_file(w, "a.txt", "one"); });
    const auto work = m_scratch / "demo";
    ASSERT_TRUE(clone("demo", work));
    write_file(work / "b.txt", "two");
    ASSERT_TRUE(repo_commit(work.string(), std::nullopt, "two", "B", "b@x"));
    struct Case {
        std::vector<std::string> report;
        const char* code;
    };
    const Case cases[] = {
        {{"unpack ok"}, "rejected"},
        // libgit2 takes a line for a reference the push did not send as a broken report.
        {{"unpack ok", "ok refs/heads/other"}, "network"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(nlohmann::json(c.report).dump());
        behave({{"report", c.report}});
        auto pushed = run([&](ProgressSink& s) { return repo_push(work.string(), s); });
        ASSERT_FALSE(pushed);
        EXPECT_EQ(pushed.error().code, c.code) << pushed.error().message;
        auto after = repo_status(work.string());
        ASSERT_TRUE(after);
        EXPECT_EQ(after->ahead, 1u);
    }
}

TEST_F(GitRemoteTest, APushToAServerThatReadsNothingEndsAtTheIdleLimit) {
    make_repo("big", [](const auto& w) { commit_file(w, "seed.txt", "seed"); });
    const auto work = m_scratch / "big";
    ASSERT_TRUE(clone("big", work));
    write_file(work / "blob.bin", random_bytes(4 << 20, 5));
    ASSERT_TRUE(repo_commit(work.string(), std::nullopt, "big", "B", "b@x"));
    set_transport_tuning({.idle_timeout = std::chrono::seconds(1)});
    // The connection is not read at all for 8 s: what the application's socket took is not progress.
    behave({{"readBytes", 65'536}, {"readDelayMs", 8'000}});
    auto pushed = run([&](ProgressSink& s) { return repo_push(work.string(), s); });
    ASSERT_FALSE(pushed);
    EXPECT_EQ(pushed.error().code, "network");
    EXPECT_EQ(pushed.error().message, "timeout");
}

TEST_F(GitRemoteTest, StoppingAtExitCancelsRunningOperationsAndLaterOnes) {
    make_repo("demo", [](const auto& w) { commit_file(w, "a.txt", "one"); });
    set_transport_tuning({.idle_timeout = std::chrono::seconds(600)});
    behave({{"stallMs", 600'000}});
    GitFeature::Options o;
    o.domain = "velorn.test";
    o.client = context().client;
    auto feature = std::make_shared<GitFeature>(std::move(o));
    const auto target = m_scratch / "at-exit";
    const std::string u = url("demo");
    auto work = [u, target](ProgressSink& sink) -> GitResult<bool> {
        if (auto r = repo_clone(u, target, std::nullopt, sink); !r) return std::unexpected(r.error());
        return true;
    };
    auto running = core::ctx::core_spawn(git_run_operation<bool>(feature, "op", k_token, work));
    ASSERT_TRUE(wait_for_request("/git/demo.git/info/refs", "GET"));
    feature->state().stop_all();  // returns once the operation has ended
    auto joined = running.join();
    ASSERT_TRUE(joined);
    ASSERT_FALSE(*joined);
    EXPECT_EQ(joined->error().code, "canceled");
    EXPECT_FALSE(std::filesystem::exists(target));

    // One started after the stop is cancelled before it sends anything.
    service().clear_requests();
    auto late = core::ctx::core_spawn(git_run_operation<bool>(feature, "late", k_token, work)).join();
    ASSERT_TRUE(late);
    ASSERT_FALSE(*late);
    EXPECT_EQ(late->error().code, "canceled");
    EXPECT_TRUE(requests_to("/git/").empty());
}

TEST_F(GitRemoteTest, NoCopyOfTheTokenStaysInMemoryAfterCloneAndFetch) {
    make_repo("demo", [](const auto& w) { commit_file(w, "a.txt", "one"); });
    const test::MaskedSecret token(40);
    service().add_users(nlohmann::json{{"tokenHex", token.hex()}, {"userId", 8}});
    ASSERT_EQ(token.copies_in_memory(), 0u);
    std::string folder;
    {
        test::AppHarness h;
        const auto parent = h.root().path() / "work";
        std::filesystem::create_directories(parent);
        h.shell().answer_dialogs_with(parent.string());
        auto invoke = [&h](const std::string& command, std::string body) {
            shell::InvokeCall c;
            c.command = command;
            c.window_label = "main";
            c.page_url = "velorn-app://localhost/index.html";
            c.headers = {{"origin", "velorn-app://localhost"}};
            c.body = std::move(body);
            return h.shell().send(std::move(c));
        };
        auto cloned = invoke("git_clone", token.around(R"({"repoId":1,"url":")" + url("demo") +
                                                           R"(","name":"demo","token":")",
                                                       R"(","opId":"c1"})"));
        ASSERT_TRUE(cloned.resolved) << cloned.json;
        folder = nlohmann::json::parse(cloned.json)["path"].get<std::string>();
        auto fetched = invoke("git_fetch", token.around(R"({"repoId":1,"path":)" + nlohmann::json(folder).dump() +
                                                            R"(,"token":")",
                                                        R"(","opId":"f1"})"));
        ASSERT_TRUE(fetched.resolved) << fetched.json;
        EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(folder) / "a.txt"));
    }
    // The clients' last connections close on their runtime a moment after the answers.
    auto copies = token.copies_in_memory();
    for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         copies != 0 && std::chrono::steady_clock::now() < deadline; copies = token.copies_in_memory()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(copies, 0u) << "copies of the token left in memory";
}

TEST(GitTransport, NoOperationContextMeansNoConnection) {
    git_library_init();
    test::TempDir dir;
    auto flag = std::make_shared<std::atomic<bool>>(false);
    ProgressSink sink("op", flag, {}, SystemClock::instance());
    auto r = repo_clone("https://api.velorn.test:1/git/x.git", dir.path() / "x", std::nullopt, sink);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "git");
    EXPECT_EQ(r.error().message, "git işlemi bağlamı yok");
}

}  // namespace git_remote_test
}  // namespace velorn::app::git
