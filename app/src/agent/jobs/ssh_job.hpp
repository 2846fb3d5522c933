#pragma once
// The assistant's SSH road: "ssh_exec" on an exec channel and the SFTP kinds on an SFTP session, both on
// one connection opened from the job's credentials, released on every exit; the job's time-out shuts
// the connection's socket so whatever waits on the server returns at once.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>

#include "app/src/agent/jobs/connection_record.hpp"
#include "app/src/agent/jobs/task.hpp"
#include "app/src/agent/jobs/staging_budget.hpp"
#include "app/src/ssh/open_session.hpp"
#include "core/src/ssh/exec.hpp"
#include "core/src/sync/server_client.hpp"

namespace velorn::app::agent::jobs {

inline constexpr std::size_t k_exec_capture_limit = 524'288;  // bytes kept per output stream
inline constexpr std::uint64_t k_staged_file_limit = std::uint64_t{8} << 30;  // 8 GiB

struct SshJobServices {
    // Opens the connection (server key checked, the user asked about a new one); `cancel` is shown
    // the socket while it is made, so a cancel ends the connect, key exchange or log-in at once.
    std::function<Result<std::unique_ptr<core::ssh::Connection>>(ssh::SshLogin, core::ssh::ConnectCancel cancel)>
        connect;
    // The service's client for transfers with My Files.
    std::function<Result<core::sync::SyncClient>()> client;
    // A private folder (0700) where transfers stage files, one folder per job, removed at its end.
    std::filesystem::path scratch;
    // The largest file a transfer stages there; a longer one fails the job.
    std::uint64_t max_staged_bytes = k_staged_file_limit;
    // What the running transfers stage there together (shared by every job); none: no total.
    std::shared_ptr<StagingBudget> staging;
    // How long a cancel waits for a command sent to the server to be killed there before it shuts the
    // connection.
    std::chrono::milliseconds kill_grace{2'000};
};

// `host` ("Bağlantıda host yok" without one), `port` (its low 16 bits; 22), `username`, `password`,
// `privateKey`.
Result<ssh::SshLogin> ssh_login_of(const ConnectionRecord& credentials);

// {exitCode (-1 without a status), stdout, stderr}, the bytes read as UTF-8 with U+FFFD for the rest.
nlohmann::ordered_json exec_job_answer(const core::ssh::ExecOutput& output);

std::shared_ptr<JobExecution> ssh_execution(SshJobServices services, const DispatchedJob& dispatched,
                                            const AgentJob& job);

}  // namespace velorn::app::agent::jobs
