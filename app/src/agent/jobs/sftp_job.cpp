#include "app/src/agent/jobs/sftp_job.hpp"

#include <algorithm>

#include "app/src/agent/jobs/args.hpp"
#include "app/src/agent/jobs/result.hpp"
#include "app/src/agent/jobs/ssh_job.hpp"
#include "app/src/agent/jobs/storage_transfer.hpp"
#include "app/src/redis/reply_json.hpp"
#include "core/src/base/utf8.hpp"

namespace velorn::app::agent::jobs {

namespace {

using J = nlohmann::ordered_json;

Error sftp_job_error(std::string_view text) { return Error::message(std::string(text)); }

// Entries are taken while the result stays within the job's result limit; past it the listing ends
// there, unread, and the result says it was cut.
Result<J> sftp_list_job(core::ssh::SftpClient& sftp, const std::string& path) {
    constexpr std::string_view frame = R"({"items":[],"truncated":true})";
    std::size_t used = frame.size();
    bool cut = false;
    J items = J::array();
    VL_TRY(sftp.list_each(path, [&](core::ssh::SftpEntry e) {
        J item = J::object();
        // A name not in UTF-8 shows U+FFFD in place of what is not: the entries after it are listed too.
        item["name"] = redis::decode_lossy(e.name);
        item["isDir"] = e.is_dir;
        item["size"] = e.size;
        item["modified"] = e.has_mtime ? J(static_cast<std::uint32_t>(e.mtime)) : J();
        const std::size_t len = json_encoded_len(item);
        const std::size_t comma = items.empty() ? 0 : 1;
        if (len >= k_result_limit || len + comma > k_result_limit - used) {
            cut = true;
            return false;
        }
        used += len + comma;
        items.push_back(std::move(item));
        return true;
    }));
    J out{{"items", std::move(items)}};
    if (cut) out["truncated"] = true;
    return out;
}

Result<J> sftp_read_job(core::ssh::SftpClient& sftp, const std::string& path, const nlohmann::json& args) {
    const auto limit = static_cast<std::size_t>(sftp_read_limit(args));
    std::string head;
    VL_TRY(sftp.read_file(path, [&](std::string_view piece) {
        head.append(piece.substr(0, limit + 1 - head.size()));
        return head.size() <= limit;
    }));
    return sftp_read_answer(std::move(head), limit);
}

Result<J> sftp_delete_job(core::ssh::SftpClient& sftp, const std::string& path) {
    // A path whose attributes cannot be read is removed as a file, and so is a link (to a folder too).
    const auto attributes = sftp.lstat(path);
    VL_TRY(sftp.remove(path, attributes && attributes->is_dir));
    return J::object();
}

}  // namespace

std::int64_t sftp_read_limit(const nlohmann::json& args) {
    const auto n = agent_arg_i64(args, "maxBytes");
    if (!n) return k_default_read_bytes;
    return std::clamp<std::int64_t>(*n, 1, k_max_read_bytes);
}

Result<J> sftp_read_answer(std::string head, std::size_t limit) {
    const bool truncated = head.size() > limit;
    if (truncated) head.resize(limit);
    if (head.find('\0') != std::string::npos) return fail(sftp_job_error(k_err_binary_read));
    if (!is_utf8(head)) {
        if (!truncated) return fail(sftp_job_error(k_err_not_utf8));
        // The longest valid prefix: a character cut by the limit goes, and all after a bad sequence.
        std::size_t valid = 0;
        for (std::size_t len = 1; valid < head.size(); valid += len) {
            if (utf8_scalar_at(head, valid, len) == k_not_scalar) break;
            if (valid + len > head.size()) break;
        }
        head.resize(valid);
    }
    J out = J::object();
    out["content"] = std::move(head);
    out["truncated"] = truncated;
    return out;
}

Result<J> sftp_run_kind(core::ssh::SftpClient& sftp, const std::string& kind, const nlohmann::json& args,
                        const SshJobServices& services, const core::net::CancelToken& cancel) {
    const std::string path = job_arg_str(args, "path").value_or(".");
    if (kind == "sftp_list") return sftp_list_job(sftp, path);
    if (kind == "sftp_read") return sftp_read_job(sftp, path, args);
    if (kind == "sftp_write") {
        VL_TRY(sftp.write_bytes(path, job_arg_str(args, "content").value_or("")));
        return J::object();
    }
    if (kind == "sftp_mkdir") {
        VL_TRY(sftp.mkdir(path));
        return J::object();
    }
    if (kind == "sftp_delete") return sftp_delete_job(sftp, path);
    if (kind == "sftp_rename") {
        const auto to = job_arg_str(args, "newPath");
        if (!to) return fail(sftp_job_error("newPath yok"));
        VL_TRY(sftp.rename(path, *to));
        return J::object();
    }
    if (kind == "sftp_fetch") return sftp_fetch(sftp, path, args, services, cancel);
    if (kind == "sftp_put") return sftp_put(sftp, path, args, services, cancel);
    return fail(Error::message("Bilinmeyen iş: " + kind));
}

}  // namespace velorn::app::agent::jobs
