// The assistant's jobs hold a few threads of the blocking pool at most: the other features' blocking
// commands answer while the pool would otherwise be full of jobs waiting on the network, a job past
// the limits is refused, and the waiting ones run once running ones end.

#include "app/src/agent/jobs/slots.hpp"
#include "app/src/agent/jobs/dispatch.hpp"
#include "app/src/agent/jobs/read_confirm.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <fmt/format.h>
#include <condition_variable>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/src/startup/run_events.hpp"
#include "app/src/sync/sync_feature.hpp"
#include "core/src/ctx/spawn.hpp"
#include "core/src/net/service_http.hpp"
#include "tests/support/app_harness.hpp"
#include "tests/support/core_task.hpp"
#include "tests/support/service_fixture.hpp"

namespace velorn::app::agent::jobs {
namespace job_slots_test {

using nlohmann::json;

class AgentJobSlots : public test::ServiceTest {
  protected:
    void SetUp() override {
        ServiceTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        start_app();
    }
    void TearDown() override { end_app(); }

    // A signed-in device's application of its own.
    void start_app() {
        core::net::set_service_http_options(
            {.extra_ca_file = service().ca_file(), .resolve = {service().curl_resolve_entry()}});
        service().add_users(json::array({json{{"token", "slots-token"}, {"userId", 1}},
                                         json{{"device", "501"}, {"key", "slots-key"}, {"userId", 1}}}));
        m_harness = std::make_unique<test::AppHarness>();
        as_device();
    }
    void as_device() {
        test::sync_as_device(*m_harness, 501, std::string("slots-key"));
        m_harness->app().states().get<sync::SyncFeature>()->state().with([&](core::sync::SyncRecord& r) {
            r.api_base = service().base_url();
            r.session_token.assign("slots-token");
        });
    }
    void end_app() {
        if (m_harness) {
            service().clear_faults();
            service().release_delays();
        }
        m_harness.reset();
    }

    std::size_t ended_jobs() {
        std::size_t n = 0;
        for (const auto& e : m_harness->shell().emitted_named("agent:job"))
            if (json::parse(e.payload)["status"] != "running") ++n;
        return n;
    }

    std::unique_ptr<test::AppHarness> m_harness;
};

TEST_F(AgentJobSlots, OtherFeaturesBlockingCommandsAnswerWhileJobsWait) {
    // Every job waits on its saved connection until the test lets the service answer.
    service().set_faults(json{{"path", "/api/connections/*"}, {"delayMs", 300000}});
    const std::size_t admitted = k_jobs_running + k_jobs_waiting;
    const auto body = [](std::size_t i) {
        return json{
            {"job", {{"jobId", "slot-" + std::to_string(i)}, {"kind", "db_tables"}, {"connectionId", 40}}}}
            .dump();
    };
    for (std::size_t i = 0; i < admitted; ++i)
        ASSERT_EQ(m_harness->call("agent_run_job", body(i)).json, "null") << i;
    const auto refused = m_harness->call("agent_run_job", body(admitted));
    EXPECT_FALSE(refused.resolved);
    EXPECT_NE(refused.json.find("busy"), std::string::npos) << refused.json;

    // A blocking command of the sync feature still gets a thread, and so does the blocking work the
    // core's features spawn (the application runs the core on its own runtime; a test process may not).
    const auto other = m_harness->call("sync_default_mirror_root");
    EXPECT_TRUE(other.resolved) << other.json;
    auto ran = std::make_shared<std::promise<void>>();
    (void)core::ctx::core_spawn_blocking([ran] { ran->set_value(); });
    EXPECT_EQ(ran->get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);

    // Let go: a waiting job runs to its end once a running one has ended (the stop drops the rest).
    service().clear_faults();
    service().release_delays();
    ASSERT_TRUE(test::core_task::eventually([&] { return ended_jobs() > k_jobs_running; }, std::chrono::seconds(60)))
        << ended_jobs() << " ended";
}

// The command admits a job by its id: a twin sent while the first waits on the service is refused.
TEST_F(AgentJobSlots, ATwinOfAJobUnderWayIsRefused) {
    service().set_faults(json{{"path", "/api/connections/*"}, {"delayMs", 300000}});
    const std::string body = R"({"job":{"jobId":"twin","kind":"db_tables","connectionId":40}})";
    ASSERT_EQ(m_harness->call("agent_run_job", body).json, "null");
    const auto twin = m_harness->call("agent_run_job", body);
    EXPECT_FALSE(twin.resolved);
    EXPECT_NE(twin.json.find("busy"), std::string::npos) << twin.json;
    service().clear_faults();
    service().release_delays();
    ASSERT_TRUE(test::core_task::eventually([&] { return ended_jobs() == 1; }, std::chrono::seconds(60)));
}

// Signing out, signing in as another user (whether the page's extensions' session or the sync engine
// learns of it first) or turning the assistant off ends the jobs under way, however long their
// request would wait; a job sent afterwards runs, and the other part learning of the same user does
// not end it.
TEST_F(AgentJobSlots, SignOutAndTurningTheAssistantOffEndTheJobsUnderWay) {
    const auto session_of = [&](int user) {
        return json{{"token", "slots-token"}, {"api", service().base_url()}, {"userId", user}}.dump();
    };
    const auto bind_of = [&](int user) {
        return json{{"token", "slots-token"}, {"api", service().base_url()}, {"userId", user}, {"username", "iki"}}
            .dump();
    };
    const struct {
        const char* command;
        std::string args;
        int user_before;  // the user the page reported first (0: none)
    } cases[] = {
        {"auth_token_clear", "{}", 0},
        {"agent_device_put", R"({"deviceId":501,"body":{"enabled":false}})", 0},
        {"ext_session", session_of(2), 1},
        {"sync_bind_user", bind_of(2), 1},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        if (c.user_before) {
            ASSERT_TRUE(m_harness->call("ext_session", session_of(c.user_before)).resolved);
        }
        m_harness->shell().clear_events();
        service().clear_requests();
        service().set_faults(json{{"path", "/api/connections/*"}, {"delayMs", 300000}});
        const int jobs = 3;
        for (int i = 0; i < jobs; ++i) {
            const json body{{"job", {{"jobId", fmt::format("off-{}", n++)}, {"kind", "db_tables"}, {"connectionId", 40}}}};
            ASSERT_EQ(m_harness->call("agent_run_job", body.dump()).json, "null");
        }
        // Each job waits on its saved connection.
        const auto waiting = [&] {
            int held = 0;
            for (const auto& q : service().requests())
                if (q["path"].get<std::string>().starts_with("/api/connections/")) ++held;
            return held;
        };
        ASSERT_TRUE(test::core_task::eventually([&] { return waiting() == jobs; }, std::chrono::seconds(60)));
        agent_session_grant_add(77, "app@db.example:5432/shop");
        // Not waited for: the token store may take its time with the keyring.
        auto sent = m_harness->shell().begin(shell::InvokeCall{.command = c.command, .window_label = "main",
                                                               .page_url = "velorn-app://localhost/index.html",
                                                               .headers = {{"origin", "velorn-app://localhost"}},
                                                               .body = c.args});
        ASSERT_TRUE(test::core_task::eventually([&] { return ended_jobs() == jobs; }, std::chrono::seconds(60)))
            << ended_jobs() << " ended";
        EXPECT_FALSE(agent_session_grant_has(77, "app@db.example:5432/shop"));  // the next read asks again
        for (const auto& e : m_harness->shell().emitted_named("agent:job")) {
            const auto event = json::parse(e.payload);
            if (event["status"] != "running") {
                EXPECT_EQ(event["error"], "İptal edildi") << event.dump();
            }
        }
        service().clear_faults();
        service().release_delays();
        // Until the sign-out has ended a job sent now would end with it.
        EXPECT_TRUE(sent.wait(std::chrono::seconds(120)).resolved) << c.command;
    }
    // The next job is not stopped by the earlier sign-out, nor by the extensions' session now naming
    // the user the sync engine already bound.
    as_device();  // the folder of user 2 holds no device of its own
    m_harness->shell().clear_events();
    service().clear_requests();
    service().set_faults(json{{"path", "/api/connections/*"}, {"delayMs", 300000}});
    ASSERT_EQ(m_harness->call("agent_run_job", R"({"job":{"jobId":"after","kind":"db_tables","connectionId":40}})").json,
              "null");
    ASSERT_TRUE(test::core_task::eventually(
        [&] {
            for (const auto& q : service().requests())
                if (q["path"].get<std::string>().starts_with("/api/connections/")) return true;
            return false;
        },
        std::chrono::seconds(60)));
    EXPECT_TRUE(m_harness->call("ext_session", session_of(2)).resolved);
    EXPECT_TRUE(m_harness->call("sync_bind_user", bind_of(2)).resolved);
    service().clear_faults();
    service().release_delays();
    ASSERT_TRUE(test::core_task::eventually([&] { return ended_jobs() == 1; }, std::chrono::seconds(60)));
    EXPECT_EQ(m_harness->shell().emitted_named("agent:job").back().payload.find("İptal edildi"), std::string::npos);
}

// A question on screen when the user signs out or turns the assistant off closes at once, answered
// no, and its job ends as a refusal ends it, long before the dialog's own time-out.
TEST_F(AgentJobSlots, SignOutClosesTheOpenQuestionsAsRefused) {
    const struct {
        const char* command;
        const char* args;
    } stops[] = {
        {"auth_token_clear", "{}"},
        {"agent_device_put", R"({"deviceId":501,"body":{"enabled":false}})"},
    };
    const struct {
        const char* kind;
        json args;
        std::string_view refusal;
    } asks[] = {
        {"db_tables", json::object(), k_err_read_denied},
        {"db_query", {{"query", "DELETE FROM orders"}}, k_err_job_denied},
    };
    m_harness->shell().hold_messages(true);
    int n = 0;
    for (const auto& stop : stops) {
        for (const auto& ask : asks) {
            SCOPED_TRACE(std::string(stop.command) + " " + ask.kind);
            const std::int64_t conn = 4200 + n;
            const std::string id = fmt::format("asked-{}", n++);
            auto reply = service().call("POST", "/__test/device-agent/connections",
                                        json{{std::to_string(conn),
                                              {{"host", "db.example"}, {"port", 5432}, {"username", "app"},
                                               {"database", "shop"}, {"dbType", "postgresql"}}}}
                                            .dump());
            ASSERT_TRUE(reply);
            m_harness->shell().clear_events();
            const json body{{"job", {{"jobId", id}, {"kind", ask.kind}, {"connectionId", conn}, {"args", ask.args}}}};
            ASSERT_EQ(m_harness->call("agent_run_job", body.dump()).json, "null");
            ASSERT_TRUE(test::core_task::eventually(
                [&] {
                    m_harness->shell().drain();  // the dialog is shown on the user-interface thread
                    return m_harness->shell().held_messages() == 1 || ended_jobs() > 0;
                },
                std::chrono::seconds(60)));
            ASSERT_EQ(ended_jobs(), 0u) << m_harness->shell().emitted_named("agent:job").back().payload;
            const auto closed = m_harness->shell().closed_messages();
            auto sent = m_harness->shell().begin(shell::InvokeCall{.command = stop.command, .window_label = "main",
                                                                   .page_url = "velorn-app://localhost/index.html",
                                                                   .headers = {{"origin", "velorn-app://localhost"}},
                                                                   .body = stop.args});
            // The job's end and the dialog's close come from different threads, in either order.
            ASSERT_TRUE(test::core_task::eventually(
                [&] {
                    m_harness->shell().drain();
                    return ended_jobs() == 1 && m_harness->shell().held_messages() == 0;
                },
                std::chrono::seconds(60)))
                << ended_jobs() << " ended, " << m_harness->shell().held_messages() << " dialogs held";
            EXPECT_EQ(m_harness->shell().closed_messages(), closed + 1);
            const auto last = json::parse(m_harness->shell().emitted_named("agent:job").back().payload);
            EXPECT_EQ(last["error"], ask.refusal) << last.dump();
            EXPECT_TRUE(sent.wait(std::chrono::seconds(120)).resolved);  // the next job comes after it
        }
    }
}

// An SSH job waiting on the question about the server's key is given up at the sign-out: the question
// closes as refused and the job ends, long before the question's own two minutes.
TEST_F(AgentJobSlots, SignOutGivesUpAnSshJobAskingAboutTheServersKey) {
    const char* port = std::getenv("VELORN_SSHD_PORT");
    if (!port || !*port) GTEST_SKIP() << "no SSH server: run scripts/servers/sshd start DIR as root and export DIR/env";
    const std::int64_t conn = 4300;
    ASSERT_TRUE(service().call("POST", "/__test/device-agent/connections",
                               json{{std::to_string(conn),
                                     {{"host", "127.0.0.1"}, {"port", port}, {"username", std::getenv("VELORN_SSHD_USER")},
                                      {"password", std::getenv("VELORN_SSHD_PASSWORD")}}}}
                                   .dump()));
    ASSERT_TRUE(service().call("POST", "/__test/device-agent/jobs", json{{"hostkey", {{"connectionId", conn}}}}.dump()));
    m_harness->shell().hold_messages(true);
    const json body{{"job", {{"jobId", "hostkey"}, {"kind", "sftp_list"}, {"connectionId", conn}, {"args", {{"path", "."}}}}}};
    ASSERT_EQ(m_harness->call("agent_run_job", body.dump()).json, "null");
    const auto asked = [&] {
        return test::core_task::eventually(
            [&] {
                m_harness->shell().drain();  // the dialog is shown on the user-interface thread
                return m_harness->shell().held_messages() == 1 || ended_jobs() > 0;
            },
            std::chrono::seconds(60));
    };
    // The read is allowed; then the server's key, new to this computer, is asked about.
    ASSERT_TRUE(asked());
    m_harness->shell().answer_held(true);
    ASSERT_TRUE(asked());
    ASSERT_EQ(ended_jobs(), 0u) << m_harness->shell().emitted_named("agent:job").back().payload;
    const auto closed = m_harness->shell().closed_messages();
    auto sent = m_harness->shell().begin(shell::InvokeCall{.command = "auth_token_clear", .window_label = "main",
                                                           .page_url = "velorn-app://localhost/index.html",
                                                           .headers = {{"origin", "velorn-app://localhost"}},
                                                           .body = "{}"});
    ASSERT_TRUE(test::core_task::eventually(
        [&] {
            m_harness->shell().drain();
            return ended_jobs() == 1;
        },
        std::chrono::seconds(60)));
    // The question's close is posted to the user-interface thread and may come after the job's end.
    EXPECT_TRUE(test::core_task::eventually(
        [&] {
            m_harness->shell().drain();
            return m_harness->shell().held_messages() == 0;
        },
        std::chrono::seconds(30)));
    EXPECT_EQ(m_harness->shell().closed_messages(), closed + 1);
    const auto last = json::parse(m_harness->shell().emitted_named("agent:job").back().payload);
    EXPECT_EQ(last["status"], "error") << last.dump();
    EXPECT_TRUE(sent.wait(std::chrono::seconds(120)).resolved);
}

// Whether process `pid` ends within `limit` (true when it is gone already).
bool ends_within(pid_t pid, std::chrono::milliseconds limit) {
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) return true;
    pollfd ended{pidfd, POLLIN, 0};
    const bool gone = ::poll(&ended, 1, static_cast<int>(limit.count())) == 1;
    ::close(pidfd);
    return gone;
}

// Quitting ends the jobs under way before the application goes, within the exit sequence's own step
// limits: a running job's command's processes on the server (a background child too) end with it
// rather than running on after the connection is gone, and a job whose confirmation is still open
// ends refused, its command never run.
TEST_F(AgentJobSlots, QuittingEndsTheJobsUnderWayAndTheirRemoteCommands) {
    const char* port = std::getenv("VELORN_SSHD_PORT");
    if (!port || !*port) GTEST_SKIP() << "no SSH server: run scripts/servers/sshd start DIR as root and export DIR/env";
    const std::filesystem::path home = std::getenv("VELORN_SSHD_HOME");
    const std::int64_t conn = 4301;
    ASSERT_TRUE(service().call("POST", "/__test/device-agent/connections",
                               json{{std::to_string(conn),
                                     {{"host", "127.0.0.1"}, {"port", port}, {"username", std::getenv("VELORN_SSHD_USER")},
                                      {"password", std::getenv("VELORN_SSHD_PASSWORD")}}}}
                                   .dump()));
    const struct {
        const char* id;
        bool confirmed;  // else quit while its confirmation is open
    } cases[] = {{"quit-running", true}, {"quit-asked", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        if (!m_harness) start_app();
        const std::string mark = std::string(c.id) + "-" + std::to_string(::getpid());
        std::filesystem::remove(home / mark);
        ASSERT_TRUE(service().call("POST", "/__test/device-agent/jobs", json{{c.id, {{"connectionId", conn}}}}.dump()));
        m_harness->shell().hold_messages(true);
        const std::string command = "sleep 120 & echo $$ $! > " + mark + ".tmp && mv " + mark + ".tmp " + mark + "; wait";
        const json body{{"job", {{"jobId", c.id}, {"kind", "ssh_exec"}, {"connectionId", conn}, {"timeoutSeconds", 40},
                                 {"args", {{"command", command}}}}}};
        ASSERT_EQ(m_harness->call("agent_run_job", body.dump()).json, "null");
        // The job's confirmation, then the question about the server's key (new to this computer), until
        // the command has started; or the confirmation only, left open.
        ASSERT_TRUE(test::core_task::eventually(
            [&] {
                m_harness->shell().drain();
                if (!c.confirmed) return m_harness->shell().held_messages() > 0 || ended_jobs() > 0;
                if (m_harness->shell().held_messages() > 0) m_harness->shell().answer_held(true);
                return std::filesystem::exists(home / mark) || ended_jobs() > 0;
            },
            std::chrono::seconds(60)));
        ASSERT_EQ(ended_jobs(), 0u) << m_harness->shell().emitted_named("agent:job").back().payload;
        pid_t shell_pid = 0, child_pid = 0;
        if (c.confirmed) {
            std::ifstream(home / mark) >> shell_pid >> child_pid;
            std::filesystem::remove(home / mark);
            ASSERT_GT(shell_pid, 0);
            ASSERT_GT(child_pid, 0);
        }

        // The exit sequence as a quit runs it, on this (the user-interface) thread, each step bounded.
        auto& events = m_harness->application().run_events();
        events.exit_sequence();
        EXPECT_FALSE(events.exit_incomplete()) << "a step of the exit passed its limit";
        EXPECT_EQ(ended_jobs(), 1u) << "the step returned while the job still ran";
        const auto last = json::parse(m_harness->shell().emitted_named("agent:job").back().payload);
        EXPECT_EQ(last["status"], "error") << last.dump();
        if (c.confirmed) {
            EXPECT_EQ(last["error"], "İptal edildi") << last.dump();
            EXPECT_TRUE(ends_within(shell_pid, std::chrono::seconds(10))) << "the remote command outlived the quit";
            EXPECT_TRUE(ends_within(child_pid, std::chrono::seconds(10))) << "its background child outlived the quit";
        } else {
            EXPECT_FALSE(std::filesystem::exists(home / mark)) << "the command ran";
        }
        end_app();
    }
}

// A job that runs until the test opens its gate.
struct Gates {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<int> started;
    std::vector<bool> open;

    void wait_open(int i) {
        std::unique_lock lock(mutex);
        started.push_back(i);
        changed.notify_all();
        changed.wait(lock, [&] { return open[i]; });
    }
    void let_go(int i) {
        std::lock_guard lock(mutex);
        open[i] = true;
        changed.notify_all();
    }
    void wait_started(std::size_t n) {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return started.size() >= n; });
    }
};

// A job blocked where its stop cannot reach (a call on a dead network) does not hold the
// application's stop for ever: it gives up after the exit step's limit.
TEST_F(AgentJobSlots, TheStopGivesUpOnAJobThatDoesNotEnd) {
    Gates g;
    g.open.assign(1, false);
    auto pool = std::make_unique<core::ctx::BlockingPool>(core::ctx::BlockingPool::Options{.thread_name = "slots-stuck"});
    auto jobs = m_harness->app().states().get<JobSlots>();
    ASSERT_TRUE(jobs);
    ASSERT_TRUE(jobs->admit(*pool, [&g] { g.wait_open(0); }));
    g.wait_started(1);
    auto stopped = std::async(std::launch::async, [&] { m_harness->application().stop(); });
    const auto status = stopped.wait_for(std::chrono::seconds(60));
    g.let_go(0);
    EXPECT_EQ(status, std::future_status::ready) << "the stop waited on the job";
    stopped.get();
}

TEST(AgentJobSlotsLimits, WaitingJobsStartInOrderAsRunningOnesEndAndStopDropsThem) {
    Gates g;
    g.open.assign(5, false);
    auto pool = std::make_unique<core::ctx::BlockingPool>(
        core::ctx::BlockingPool::Options{.thread_name = "slots-test"});
    auto slots = std::make_shared<JobSlots>(JobSlots::Limits{.running = 2, .waiting = 2});
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(slots->admit(*pool, [&g, i] { g.wait_open(i); })) << i;
    const auto past = slots->admit(*pool, [] {});
    ASSERT_FALSE(past);
    EXPECT_EQ(past.error().code, "busy");

    g.wait_started(2);
    g.let_go(1);  // the first waiting job takes the slot that ended
    g.wait_started(3);
    g.let_go(2);
    g.wait_started(4);

    // After stop() nothing waiting starts and nothing new is taken; running jobs go on to their end.
    ASSERT_TRUE(slots->admit(*pool, [&g] { g.wait_open(4); }));
    slots->stop();
    const auto closed = slots->admit(*pool, [] {});
    g.let_go(0);
    g.let_go(3);
    g.let_go(4);  // a stop that failed to drop it must not hang the test
    pool.reset();
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().code, "closed");  // every pool thread has ended
    std::sort(g.started.begin(), g.started.begin() + 2);
    EXPECT_EQ(g.started, (std::vector<int>{0, 1, 2, 3}));
}

// Jobs of one id would share the session "agent-{id}" (one replacing the other's connection, its
// requests going where the other's were approved): while a job of an id runs or waits, another of that
// id is refused; the id is free once the job has ended or was dropped.
TEST(AgentJobSlotsLimits, AJobIdIsAdmittedOnceAtATime) {
    Gates g;
    g.open.assign(4, false);
    auto pool = std::make_unique<core::ctx::BlockingPool>(
        core::ctx::BlockingPool::Options{.thread_name = "slots-ids"});
    auto slots = std::make_shared<JobSlots>(JobSlots::Limits{.running = 1, .waiting = 2});
    struct LetAllGo {
        Gates& g;
        ~LetAllGo() {
            for (int i = 0; i < 4; ++i) g.let_go(i);
        }
    } let_all_go{g};  // a failed step leaves no job waiting on its gate while the pool joins
    const auto admit = [&](const std::string& id, int gate) {
        return slots->admit(*pool, id, [&g, gate](std::shared_ptr<JobStop>) { g.wait_open(gate); });
    };
    ASSERT_TRUE(admit("a", 0));
    g.wait_started(1);
    ASSERT_TRUE(admit("b", 1));  // waits
    for (const char* twin : {"a", "b"}) {
        const auto refused = admit(twin, 3);
        ASSERT_FALSE(refused) << twin;
        EXPECT_EQ(refused.error().code, "busy");
    }
    (void)slots->end_session();  // drops the waiting "b"
    ASSERT_TRUE(admit("b", 2));
    g.let_go(0);
    g.wait_started(2);  // "a" has ended: the waiting "b" took its slot
    EXPECT_TRUE(admit("a", 3));
    g.let_go(2);
    g.let_go(3);
    pool.reset();
    EXPECT_EQ(g.started, (std::vector<int>{0, 2, 3}));
}

// While a sign-out is under way (its hold lives) a job admitted belongs to the stop it fired and ends at
// once; the first job after the last hold runs. A read allowed to a stopped job grants nothing.
TEST(AgentJobSlotsLimits, JobsAdmittedWhileTheSessionEndsBelongToItsStop) {
    auto pool = std::make_unique<core::ctx::BlockingPool>(
        core::ctx::BlockingPool::Options{.thread_name = "slots-end"});
    auto slots = std::make_shared<JobSlots>();
    const auto stop_of = [&] {
        auto got = std::make_shared<std::promise<std::shared_ptr<JobStop>>>();
        EXPECT_TRUE(slots->admit(*pool, [got](std::shared_ptr<JobStop> stop) { got->set_value(std::move(stop)); }));
        return got->get_future().get();
    };
    const auto before = stop_of();
    auto first = slots->end_session();
    auto second = slots->end_session();  // a turn-off during the sign-out
    EXPECT_TRUE(before->stopped());
    const auto during = stop_of();
    EXPECT_TRUE(during->stopped());
    first.reset();
    EXPECT_TRUE(stop_of()->stopped());
    second.reset();
    const auto after = stop_of();
    EXPECT_FALSE(after->stopped());

    agent_session_grants_clear();
    agent_session_grant_add(91, "t", [&] { return during->stopped(); });
    agent_session_grant_add(92, "t", [&] { return after->stopped(); });
    EXPECT_FALSE(agent_session_grant_has(91, "t"));
    EXPECT_TRUE(agent_session_grant_has(92, "t"));
    agent_session_grants_clear();
}

}  // namespace job_slots_test
}  // namespace velorn::app::agent::jobs
