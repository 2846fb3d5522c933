#pragma once
// Files between the job's remote host and My Files, staged on disk in a private folder of the job so
// that memory holds a few pieces of a file at a time, never the whole file: "sftp_fetch" reads the
// remote file into the folder and posts it to the storage as a multipart form streamed from disk;
// "sftp_put" writes the storage's answer into the folder and streams it to the remote file.

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "core/src/base/error.hpp"
#include "core/src/net/http.hpp"
#include "core/src/ssh/sftp_client.hpp"

namespace velorn::app::agent::jobs {

struct SshJobServices;

// A transfer's private staging folder "job-XXXXXX" under the scratch folder (0700), carrying this
// process's owner mark; removed with what it holds when the transfer ends.
class StagingFolder {
  public:
    static Result<StagingFolder> make(const std::filesystem::path& scratch);
    StagingFolder(StagingFolder&& o) noexcept : m_path(std::exchange(o.m_path, {})) {}
    StagingFolder(const StagingFolder&) = delete;
    ~StagingFolder();
    const std::filesystem::path& path() const { return m_path; }
    std::filesystem::path file() const { return m_path / "file"; }

  private:
    explicit StagingFolder(std::filesystem::path p) : m_path(std::move(p)) {}
    std::filesystem::path m_path;
};

// Removes the staging folders under `scratch` whose owner mark names a process no longer running (a
// run that crashed or was killed mid-transfer), once per process; a running one's stay.
void remove_dead_staging(const std::filesystem::path& scratch);

// The name a fetched file is uploaded under: what follows the path's last "/", "dosya" when empty.
std::string fetch_upload_name(const std::string& path);

// {fileId, fileName, size} from the storage's answer ("file", else "item", else the answer itself).
nlohmann::ordered_json fetch_job_answer(const std::string& answer_body, const std::string& upload_name,
                                        std::uint64_t size);

Result<nlohmann::ordered_json> sftp_fetch(core::ssh::SftpClient& sftp, const std::string& path,
                                          const nlohmann::json& args, const SshJobServices& services,
                                          const core::net::CancelToken& cancel);
Result<nlohmann::ordered_json> sftp_put(core::ssh::SftpClient& sftp, const std::string& path,
                                        const nlohmann::json& args, const SshJobServices& services,
                                        const core::net::CancelToken& cancel);

}  // namespace velorn::app::agent::jobs
