#include "core/src/kvm/ctl/clip/send.hpp"

#include <gtest/gtest.h>

#include "core/src/sync/block_hash.hpp"

namespace velorn::core::kvm::ctl::clip {
namespace clip_send_test {

using namespace std::chrono_literals;
namespace in = kvm::input;

ClipSendJob job(std::size_t limit, std::optional<std::array<std::uint8_t, 32>> skip = std::nullopt) {
    return ClipSendJob{"s1", nullptr, skip, limit, 9};
}

TEST(KvmClipSend, OutcomesBeforeAnythingIsOffered) {
    const std::string text = "hello";
    const auto digest =
        sync::sha256_digest(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    struct Case {
        std::optional<std::string> text;
        bool concealed;
        ClipSendJob job;
        const char* outcome;
    } cases[] = {
        {std::nullopt, false, job(10), "empty"},
        {" \n\t", false, job(10), "empty"},
        {text, true, job(10), "concealed"},
        {text, false, job(4), "too_large"},
        {text, false, job(5), ""},
        {text, false, job(10, digest), "unchanged"},
    };
    for (const auto& c : cases) {
        const auto plan = kvm_clip_plan(c.text, c.concealed, c.job);
        EXPECT_EQ(plan.outcome, c.outcome) << c.outcome;
        EXPECT_EQ(plan.pieces.empty(), std::string(c.outcome) != "") << c.outcome;
    }
}

TEST(KvmClipSend, PiecesArePacedAndStopAtAClosedPlane) {
    const std::string text(30'000, 'x');
    std::vector<PlaneCommand> queued;
    int accept = 100;
    ClipSendJob j = job(65'536);
    j.plane = [&](PlaneCommand c) {
        if (accept-- <= 0) return false;
        queued.push_back(std::move(c));
        return true;
    };
    const auto plan = kvm_clip_plan(text, false, j);
    ASSERT_EQ(plan.pieces.size(), 4U);  // offer, 12,288 + 12,288 + 5,424
    EXPECT_EQ(std::get<in::ClipChunk>(plan.pieces[3]).offset, 24'576U);
    EXPECT_EQ(std::get<in::ClipChunk>(plan.pieces[3]).data.size(), 5'424U);
    std::vector<std::size_t> pauses_at;
    std::optional<std::string> sent_sha;
    kvm_clip_send_run(plan, j,
                      {[&](const std::string&, const std::string& sha) { sent_sha = sha; }, nullptr,
                       [&](std::chrono::milliseconds d) {
                           EXPECT_EQ(d, 375ms);
                           pauses_at.push_back(queued.size());
                           return true;
                       }});
    EXPECT_EQ(queued.size(), 4U);
    EXPECT_EQ(pauses_at, (std::vector<std::size_t>{2, 3}));
    EXPECT_EQ(sent_sha, plan.sha_hex);

    queued.clear();
    accept = 2;
    kvm_clip_send_run(plan, j, {nullptr, nullptr, [](std::chrono::milliseconds) { return true; }});
    EXPECT_EQ(queued.size(), 2U);
}

TEST(KvmClipSend, RefusedOutcomesAreReported) {
    std::vector<nlohmann::json> emitted;
    kvm_clip_send_run(kvm_clip_plan(std::string("abc"), false, job(2)), job(2),
                      {nullptr, [&](const nlohmann::json& j) { emitted.push_back(j); }, nullptr});
    ASSERT_EQ(emitted.size(), 1U);
    EXPECT_EQ(emitted[0], (nlohmann::json{{"direction", "out"}, {"ok", false}, {"reason", "too_large"}}));
}

}  // namespace clip_send_test
}  // namespace velorn::core::kvm::ctl::clip
