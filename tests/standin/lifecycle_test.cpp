#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/src/base/json_strict.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/service_fixture.hpp"
#include "tests/support/temp_home.hpp"

namespace velorn::test {
namespace {

namespace fs = std::filesystem;

// Starts a stand-in of its own, or skips like ServiceTest when this machine cannot run one.
#define START_OR_SKIP(var)                                                                     \
    auto var = StandInService::start();                                                        \
    if (!var && var.error().code == "standin_unavailable") GTEST_SKIP() << var.error().text(); \
    ASSERT_TRUE(var) << var.error().text()

TEST(StandInLifecycle, StoppingReleasesThePortAndTheStateFolder) {
    START_OR_SKIP(started);
    std::unique_ptr<StandInService> service = std::move(*started);
    const HttpsRequest health = service->prepare("GET", "/api/health");
    const fs::path state_dir = service->state_dir();
    ASSERT_TRUE(https_request(health));
    EXPECT_TRUE(fs::is_directory(state_dir));

    service.reset();

    auto after = https_request(health);
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().code, "connect") << after.error().text();
    EXPECT_FALSE(fs::exists(state_dir));
}

TEST(StandInLifecycle, TwoRunsGetTheirOwnPortsAndCas) {
    START_OR_SKIP(a);
    START_OR_SKIP(b);
    EXPECT_NE((*a)->port(), (*b)->port());
    EXPECT_NE((*a)->ca_file(), (*b)->ca_file());
}

TEST(StandInLifecycle, EndsWhenItsParentsPipeCloses) {
    if (::access(k_standin_python, X_OK) != 0) GTEST_SKIP() << k_standin_python << " is not installed";
    TempDir tmp;
    ASSERT_FALSE(tmp.path().empty());
    const std::string script = std::string(VELORN_SOURCE_DIR) + "/tests/service/standin.py";
    auto child = ChildProcess::spawn({k_standin_python, "-B", "-E", "-s", script, "--state-dir",
                                      (tmp.path() / "state").string(), "--exit-with-stdin"});
    ASSERT_TRUE(child) << child.error().text();
    auto ready = (*child)->read_line(std::chrono::seconds(30));
    ASSERT_TRUE(ready) << ready.error().text();
    if (ready->find("missing_module") != std::string::npos) GTEST_SKIP() << *ready;

    (*child)->close_input();
    const std::optional<int> ended = (*child)->wait_exit(std::chrono::seconds(30));
    ASSERT_TRUE(ended) << "still running after its input closed";
    EXPECT_EQ(describe_exit(*ended), "exited with status 0");
}

// Runs scripts/standin; its first output line, empty when it printed none.
Result<std::string> run_script(const std::vector<std::string>& args, int& exit_status) {
    std::vector<std::string> argv = {"/bin/bash", std::string(VELORN_SOURCE_DIR) + "/scripts/standin"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto child = VL_TRY(ChildProcess::spawn(argv));
    auto line = child->read_line(std::chrono::seconds(60));
    const std::optional<int> ended = child->wait_exit(std::chrono::seconds(60));
    exit_status = ended ? *ended : child->stop();
    if (!line && line.error().code == "exited") return std::string();
    return line;
}

// Stops a stand-in the script started, whatever the test's outcome.
class ScriptStop {
public:
    explicit ScriptStop(fs::path state) : m_state(std::move(state)) {}
    ScriptStop(const ScriptStop&) = delete;
    ScriptStop& operator=(const ScriptStop&) = delete;
    ~ScriptStop() {
        int status = 0;
        (void)run_script({"stop", m_state.string()}, status);
    }

private:
    fs::path m_state;
};

TEST(StandInScript, StartsInTheBackgroundAndStops) {
    if (::access(k_standin_python, X_OK) != 0) GTEST_SKIP() << k_standin_python << " is not installed";
    TempDir tmp;
    ASSERT_FALSE(tmp.path().empty());
    const fs::path state = tmp.path() / "standin";
    const ScriptStop stop_anyway(state);

    int status = -1;
    auto line = run_script({"start", state.string()}, status);
    ASSERT_TRUE(line) << line.error().text();
    ASSERT_EQ(status, 0) << describe_exit(status);
    auto ready = parse_json(*line);
    ASSERT_TRUE(ready && ready->is_object()) << *line;
    ASSERT_TRUE(fs::exists(state / "pid"));

    HttpsRequest health;
    health.url = (*ready)["baseUrl"].get<std::string>() + "/api/health";
    health.ca_file = (*ready)["ca"].get<std::string>();
    health.resolve = {
        fmt::format("{}:{}:127.0.0.1", (*ready)["domain"].get<std::string>(), (*ready)["port"].get<int>())};
    auto reply = https_request(health);
    ASSERT_TRUE(reply) << reply.error().text();
    EXPECT_EQ(reply->status, 200);

    ASSERT_TRUE(run_script({"stop", state.string()}, status));
    EXPECT_EQ(status, 0) << describe_exit(status);
    EXPECT_FALSE(fs::exists(state / "pid"));
    auto after = https_request(health);
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().code, "connect") << after.error().text();
}

}  // namespace
}  // namespace velorn::test
