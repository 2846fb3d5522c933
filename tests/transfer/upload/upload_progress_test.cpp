// upload://progress: the chunked reporter's throttle and phases, and the multipart rule.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/src/transfer/upload/progress.hpp"

namespace velorn::app::transfer::upload {
namespace {

using namespace std::chrono_literals;

// Moved by hand.
class ManualClock final : public Clock {
public:
    std::chrono::steady_clock::time_point now() const override { return m_now; }
    std::chrono::system_clock::time_point wall() const override { return {}; }
    void advance(std::chrono::nanoseconds by) { m_now += by; }

private:
    std::chrono::steady_clock::time_point m_now{std::chrono::hours(1)};
};

class Reporter : public testing::Test {
protected:
    UploadProgressReporter make(std::uint64_t total, std::uint64_t sent) {
        return UploadProgressReporter(
            [this](std::string_view, const nlohmann::ordered_json& p) { events.push_back(p.dump()); }, merging, clock,
            "u1", total, sent);
    }
    ManualClock clock;
    MergingIds merging;
    std::vector<std::string> events;
};

TEST_F(Reporter, ThrottledUnlessForcedAndCappedAtTotal) {
    auto r = make(100, 0);
    r.report(10, false);
    clock.advance(50ms);
    r.report(20, false);
    r.report(30, true);
    clock.advance(250ms);
    r.report(500, false);
    EXPECT_EQ(events, (std::vector<std::string>{
                          R"({"id":"u1","sent":10,"total":100,"phase":"send"})",
                          R"({"id":"u1","sent":30,"total":100,"phase":"send"})",
                          R"({"id":"u1","sent":100,"total":100,"phase":"send"})",
                      }));
}

TEST_F(Reporter, CommitPhaseGroupsAndTheLastEvent) {
    auto r = make(100, 0);
    r.merging_begin(std::nullopt);
    EXPECT_TRUE(merging.contains("u1"));
    r.merging_begin(read_merge_groups(R"({"forwardedGroups":7,"totalGroups":5})"));
    r.merging_begin(std::nullopt);
    r.merging_end(0);
    EXPECT_FALSE(merging.contains("u1"));
    EXPECT_EQ(events, (std::vector<std::string>{
                          R"({"id":"u1","sent":100,"total":100,"phase":"commit"})",
                          R"({"id":"u1","sent":100,"total":100,"phase":"commit","forwardedGroups":5,"totalGroups":5})",
                          R"({"id":"u1","sent":100,"total":100,"phase":"commit","forwardedGroups":5,"totalGroups":5})",
                          R"({"id":"u1","sent":100,"total":100,"phase":"send"})",
                      }));
    EXPECT_FALSE(read_merge_groups(R"({"forwardedGroups":1,"totalGroups":0})"));
}

TEST_F(Reporter, TakingBackNeverGoesBelowZero) {
    auto r = make(100, 10);
    r.take_back(30);
    EXPECT_EQ(r.sent().load(), 0u);
    r.merging_end(500);
    EXPECT_EQ(r.sent().load(), 0u);
}

TEST(MultipartProgressRule, EachMebibyteAndTheTotal) {
    MultipartProgress p("m", 3'000'000);
    std::vector<std::uint64_t> at;
    std::vector<std::string> phases;
    for (std::uint64_t sent = 262'144;; sent += 262'144) {
        sent = std::min<std::uint64_t>(sent, 3'000'000);
        if (auto e = p.on_read(sent)) {
            at.push_back((*e)["sent"].get<std::uint64_t>());
            phases.push_back((*e)["phase"].get<std::string>());
        }
        if (sent == 3'000'000) break;
    }
    EXPECT_EQ(at, (std::vector<std::uint64_t>{1'048'576, 2'097'152, 3'000'000}));
    EXPECT_EQ(phases, (std::vector<std::string>{"send", "send", "commit"}));
}

}  // namespace
}  // namespace velorn::app::transfer::upload
