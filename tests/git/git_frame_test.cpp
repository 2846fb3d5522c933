// The operation frame: the work runs on the blocking pool with its own context and a sink, a failing
// run becomes an error record, and an operation id stays registered for cancel while it runs.

#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>

#include "app/src/git/operation.hpp"

namespace velorn::app::git {
namespace git_frame_test {

std::shared_ptr<GitFeature> make_feature(std::vector<nlohmann::json>* events) {
    GitFeature::Options o;
    o.domain = "velorn.test";
    if (events) o.emit = [events](const nlohmann::json& p) { events->push_back(p); };
    return std::make_shared<GitFeature>(std::move(o));
}

template <class T>
GitResult<T> run_op(std::shared_ptr<GitFeature> f, std::string id, std::string token,
                    std::function<GitResult<T>(ProgressSink&)> work) {
    auto joined = core::ctx::core_spawn(git_run_operation<T>(f, std::move(id), std::move(token), std::move(work))).join();
    EXPECT_TRUE(joined.has_value());
    return std::move(*joined);
}

TEST(GitFrame, WorkSeesItsTokenAndSanitisedIdAndNoContextOutside) {
    std::vector<nlohmann::json> events;
    auto f = make_feature(&events);
    auto r = run_op<std::string>(f, "a b/c", "secret-token", [](ProgressSink& sink) -> GitResult<std::string> {
        const GitOpContext* c = current_op_context();
        if (!c || !c->token) return std::string("no token");
        sink.report({"receiving", 1, 2, 3});
        return *c->token + "|" + c->domain;
    });
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, "secret-token|velorn.test");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["opId"], "abc");
    auto empty = run_op<bool>(f, "x", "", [](ProgressSink&) -> GitResult<bool> {
        return current_op_context() && !current_op_context()->token;
    });
    ASSERT_TRUE(empty);
    EXPECT_TRUE(*empty) << "an empty token must give a context without token";
    EXPECT_EQ(current_op_context(), nullptr);
}

TEST(GitFrame, AThrowingWorkAnswersGitAndLeavesNothingRegistered) {
    auto f = make_feature(nullptr);
    auto r = run_op<bool>(f, "boom", "t", [](ProgressSink&) -> GitResult<bool> { throw std::runtime_error("work broke"); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "git");
    EXPECT_EQ(r.error().message, "work broke");
    // A later operation on a pool thread does not inherit a context.
    auto later = run_op<bool>(f, "after", "t2", [](ProgressSink&) -> GitResult<bool> {
        return current_op_context() && current_op_context()->token == std::optional<std::string>("t2");
    });
    ASSERT_TRUE(later);
    EXPECT_TRUE(*later);
}

TEST(GitFrame, CancelReachesARunningOperationUnderItsId) {
    auto f = make_feature(nullptr);
    std::promise<void> started;
    auto started_future = started.get_future();
    auto pending = core::ctx::core_spawn(git_run_operation<bool>(
        f, "op-1", "", std::function<GitResult<bool>(ProgressSink&)>([&started](ProgressSink& sink) -> GitResult<bool> {
            started.set_value();
            for (int i = 0; i < 2000; ++i) {
                if (!sink.report({"receiving", 1, 10, 0})) return git_fail("canceled", "iptal edildi");
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            return true;
        })));
    started_future.wait();
    f->state().cancel("op-1");
    auto joined = pending.join();
    ASSERT_TRUE(joined);
    ASSERT_FALSE(*joined);
    EXPECT_EQ(joined->error().code, "canceled");
}

// An operation given the user's token before a sign-out, and registered only after the sign-out
// cancelled the ones that ran, does not run with that token; one without a token, or given its token
// after the sign-out, runs.
TEST(GitFrame, AnOperationGivenItsTokenBeforeASignOutDoesNotRun) {
    struct Case {
        const char* name;
        const char* token;
        bool sign_out_between;
        bool runs;
    };
    const Case cases[] = {
        {"token, sign-out between", "old-token", true, false},
        {"no token, sign-out between", "", true, true},
        {"token, no sign-out", "new-token", false, true},
    };
    auto f = make_feature(nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::uint64_t given = f->state().sign_out_count();
        if (c.sign_out_between) f->state().cancel_with_token();
        bool ran = false;
        auto joined = core::ctx::core_spawn(git_run_operation<bool>(
                                                f, "op", c.token,
                                                [&ran](ProgressSink&) -> GitResult<bool> {
                                                    ran = true;
                                                    return true;
                                                },
                                                given))
                          .join();
        ASSERT_TRUE(joined);
        EXPECT_EQ(ran, c.runs);
        if (c.runs) {
            EXPECT_TRUE(*joined) << joined->error().code;
        } else {
            ASSERT_FALSE(*joined);
            EXPECT_EQ(joined->error().code, "canceled");
        }
    }
}

}  // namespace git_frame_test
}  // namespace velorn::app::git
