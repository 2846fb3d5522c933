#pragma once
// Files between the job's remote host and My Files, staged on disk in a private folder of the job so
// that memory holds a few pieces of a file at a time, never the whole file: "sftp_fetch" reads the
// remote file into the folder and posts it to the storage as a multipart form streamed from disk;
// "sftp_put" writes the storage's answer into the folder and streams it to the remote file.

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "core/src/base/error.hpp"
#include "core/src/net/http.hpp"
#include "core/src/ssh/sftp_client.hpp"

namespace velorn::app::agent {

struct SshJobServices;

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

}  // namespace velorn::app::agent
