#pragma once
// One computer of a user against the stand-in service: a temporary home, the sync state with the secret
// store for its key, the folder gate with its picked list, and the events it sent.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/src/net/http.hpp"
#include "core/src/sync/device/folder_gate.hpp"
#include "core/src/sync/device/sync_env.hpp"
#include "core/src/sync/device/version_download.hpp"
#include "core/src/sync/state.hpp"
#include "tests/support/service_fixture.hpp"
#include "tests/support/temp_home.hpp"

namespace velorn::core::sync::device::test {

class Events {
  public:
    ctx::Emitter emitter();
    std::vector<nlohmann::json> payloads(const std::string& name) const;

  private:
    mutable std::mutex m_mutex;
    std::vector<std::pair<std::string, nlohmann::json>> m_events;
};

struct Computer {
    velorn::test::TempHome home;
    std::filesystem::path base = std::filesystem::canonical(home.home());
    std::filesystem::path data_dir = base / "appdata" / "sync";
    Events events;
    std::shared_ptr<secret_store::MemorySecretEntries> secrets =
        std::make_shared<secret_store::MemorySecretEntries>();
    PickedFolders picked;
    PolicyFolderGate gate{picked, base, {}};
    std::unique_ptr<SyncState> state;

    SyncEnv env() { return {*state, gate, data_dir}; }
    std::filesystem::path folder(const std::string& name);  // made and picked
    std::filesystem::path unpicked(const std::string& name);
    SyncConfig config() {
        return state->with([](const SyncRecord& r) { return r.config; });
    }
    std::filesystem::path bound() {
        return state->with([](const SyncRecord& r) { return r.folder; });
    }
};

class DeviceCommands : public velorn::test::ServiceTest {
  public:
    static constexpr std::int64_t k_user = 7;
    static constexpr std::int64_t k_other_user = 9;
    static constexpr const char* k_token = "token-of-user-7";
    static constexpr const char* k_other_token = "token-of-user-9";

  protected:
    void SetUp() override;
    std::unique_ptr<Computer> computer();

    nlohmann::json control(const std::string& method, const std::string& path,
                           const nlohmann::json& body = nullptr);
    std::vector<nlohmann::json> requests(const std::string& method, const std::string& prefix);
    std::string api() const { return service().base_url(); }
    // Registers `a` with "Docs" and pushes "Docs/report.txt" from it (defined beside the download tests).
    DownloadArgs pushed_report(Computer& a);
    // A computer that pushed "Docs/report.txt" (`args` downloads it) and a second one of the user,
    // registered with a "Docs" of its own (defined beside the download tests).
    struct ReportAndReader {
        std::unique_ptr<Computer> a, b;
        DownloadArgs args;
    };
    ReportAndReader report_and_reader();

    std::shared_ptr<net::HttpClient> m_http;
};

}  // namespace velorn::core::sync::device::test
