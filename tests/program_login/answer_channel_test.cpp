// The answers of one sign-in request: none is lost, whoever sends it and however many wait.

#include <gtest/gtest.h>

#include <future>

#include "app/src/programs/login/login_flow.hpp"

namespace velorn::test {
namespace answer_channel_test {

namespace pl = app::programs::login;
using Clock = std::chrono::steady_clock;

pl::AnswerMsg front_end_answer(std::int64_t tag, std::shared_ptr<pl::ReplySlot> reply) {
    return pl::AnswerMsg{tag, std::nullopt, true, std::move(reply)};
}

// Four answers of the front end fill its room; the native dialog's answer, which must not wait, is
// still taken, and a fifth of the front end's waits for room instead of being dropped.
TEST(LoginAnswers, EveryAnswerReachesTheFlowInOrder) {
    pl::AnswerChannel channel;
    for (std::int64_t tag = 1; tag <= 4; ++tag)
        ASSERT_TRUE(channel.push(front_end_answer(tag, std::make_shared<pl::ReplySlot>())));
    ASSERT_TRUE(channel.push_dialog_answer(pl::AnswerMsg{99, std::nullopt, true, nullptr}));
    auto fifth = std::async(std::launch::async, [&] {
        return channel.push(front_end_answer(5, std::make_shared<pl::ReplySlot>()));
    });

    std::vector<std::int64_t> seen;
    const auto deadline = Clock::now() + std::chrono::minutes(1);
    for (int i = 0; i < 6; ++i) {
        pl::AnswerMsg msg;
        ASSERT_EQ(channel.wait(deadline, std::nullopt, msg), pl::AnswerChannel::Wake::Message);
        seen.push_back(msg.folderId.value_or(0));
    }
    EXPECT_TRUE(fifth.get());
    EXPECT_EQ(seen, (std::vector<std::int64_t>{1, 2, 3, 4, 99, 5}));
}

// Once the flow has ended, each sender is told: queued answers get "not_found", later ones are refused.
TEST(LoginAnswers, AfterTheEndEverySenderIsTold) {
    pl::AnswerChannel channel;
    std::vector<std::shared_ptr<pl::ReplySlot>> replies;
    for (std::int64_t tag = 1; tag <= 4; ++tag) {
        replies.push_back(std::make_shared<pl::ReplySlot>());
        ASSERT_TRUE(channel.push(front_end_answer(tag, replies.back())));
    }
    ASSERT_TRUE(channel.push_dialog_answer(pl::AnswerMsg{99, std::nullopt, true, nullptr}));
    auto waiting = std::async(std::launch::async, [&] {
        return channel.push(front_end_answer(5, std::make_shared<pl::ReplySlot>()));
    });
    channel.close();
    EXPECT_FALSE(waiting.get());
    for (const auto& r : replies) EXPECT_EQ(r->wait(), "not_found");
    EXPECT_FALSE(channel.push_dialog_answer(pl::AnswerMsg{99, std::nullopt, true, nullptr}));
    EXPECT_FALSE(channel.push(front_end_answer(6, std::make_shared<pl::ReplySlot>())));
}

}  // namespace answer_channel_test
}  // namespace velorn::test
