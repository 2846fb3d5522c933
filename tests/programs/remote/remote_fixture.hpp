#pragma once
// The application signed in as device A of user 31 at the stand-in service, with device B beside it,
// and the installed program acme.notes whose bridge (a Unix socket in the run folder) is served by a
// fake program running from the program's install folder.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/resource.h>

#include <memory>
#include <string>

#include "tests/support/app_harness.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/service_fixture.hpp"
#include "tests/support/temp_home.hpp"

namespace velorn::test {

// While alive, no file of this process grows past a few bytes: a write past them fails with EFBIG, as
// on a full disk (whoever runs the test, root too), while reads go on.
class FilesFull {
  public:
    FilesFull();
    ~FilesFull();
    FilesFull(const FilesFull&) = delete;
    FilesFull& operator=(const FilesFull&) = delete;

  private:
    rlimit m_was{};
    struct sigaction m_xfsz {};
};

class RemoteFixture : public ServiceTest {
  protected:
    static constexpr std::int64_t k_user = 31;
    static constexpr const char* k_token = "token-of-user-31";
    static constexpr const char* k_program = "acme.notes";
    // A second program whose bridge (HTTP, env handshake) is served by its background part.
    static constexpr const char* k_part_program = "acme.sync";

    void SetUp() override;
    void TearDown() override;

    // A control call of the stand-in, expected to answer 200.
    nlohmann::json control(const std::string& method, const std::string& path, const nlohmann::json& body = nullptr);
    // A request as device B (or A) would send it.
    HttpsReply as_device(std::int64_t device, const std::string& method, const std::string& path,
                         const nlohmann::json& body = nullptr, std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // The remote switch at the service, as any device of the account may set it.
    void service_enable(std::int64_t device, bool on, const std::string& program = k_program);
    // The local consent file, written as the application writes it.
    void local_allow(std::int64_t device, const std::vector<std::string>& programs);
    nlohmann::json call(const std::string& command, const nlohmann::json& args, bool* resolved = nullptr,
                        const std::string& label = "main");
    std::vector<std::string> bridge_lines() const;
    std::vector<std::string> part_lines() const;

    TempHome m_home;
    TempDir m_apps;
    std::int64_t m_a = 0, m_b = 0;
    std::string m_key_a, m_key_b;
    std::unique_ptr<AppHarness> m_harness;
    std::unique_ptr<ChildProcess> m_bridge;
    nlohmann::json m_part_json;
    std::string m_part_reply = "echo";  // how the background part answers (fake_bridge.py --reply)
};

}  // namespace velorn::test
