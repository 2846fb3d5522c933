#include "app/src/agent/jobs/storage_transfer.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <system_error>

#include "app/src/agent/jobs/args.hpp"
#include "app/src/agent/jobs/service_requests.hpp"
#include "app/src/agent/jobs/ssh_job.hpp"
#include "app/src/transfer/upload/multipart_send.hpp"
#include "core/src/base/json_strict.hpp"
#include "core/src/base/random_id.hpp"
#include "core/src/fs/part_owner.hpp"

namespace velorn::app::agent::jobs {

namespace {

using J = nlohmann::ordered_json;

bool is_job_folder_name(std::string_view name) { return name.starts_with("job-"); }

// Staging folders without an owner mark (one it could not be given) that a run ending abruptly left
// behind: older than any job can last.
void remove_stale_folders(const std::filesystem::path& scratch) {
    std::error_code ec;
    const auto cutoff = std::filesystem::file_time_type::clock::now() - std::chrono::hours(24);
    for (const auto& entry : std::filesystem::directory_iterator(scratch, ec)) {
        if (!is_job_folder_name(entry.path().filename().string())) continue;
        std::error_code time_ec;
        if (std::filesystem::exists(entry.path() / "owner", time_ec)) continue;  // remove_dead_staging's
        if (entry.last_write_time(time_ec) < cutoff && !time_ec) std::filesystem::remove_all(entry.path(), time_ec);
    }
}

}  // namespace

void remove_dead_staging(const std::filesystem::path& scratch) {
    const int fd = ::open(scratch.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    core::fs::remove_dead_folders_at(fd, is_job_folder_name);
    ::close(fd);
}

Result<StagingFolder> StagingFolder::make(const std::filesystem::path& scratch) {
    std::error_code ec;
    std::filesystem::create_directories(scratch, ec);
    if (ec || ::chmod(scratch.c_str(), 0700) != 0) return fail(Error::message("Geçici klasör açılamadı"));
    remove_dead_staging(scratch);
    remove_stale_folders(scratch);
    std::string name = (scratch / "job-XXXXXX").string();
    if (!::mkdtemp(name.data())) return fail(Error::message("Geçici klasör açılamadı"));
    StagingFolder folder(name);
    // Marked as this process's, so the next start clears it should this process end before its job.
    const int fd = ::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        (void)core::fs::mark_folder_owner(fd);
        ::close(fd);
    }
    return folder;
}

StagingFolder::~StagingFolder() {
    std::error_code ec;
    if (!m_path.empty()) std::filesystem::remove_all(m_path, ec);
}

namespace {

Result<core::sync::SyncClient> storage_client(const SshJobServices& services, const core::net::CancelToken& cancel) {
    auto client = services.client();
    if (!client) return fail(Error::message(client.error().text()));
    client->set_cancel(cancel);
    return client;
}

// A transfer stopped because the running ones together would stage more than their total.
Error staged_total_error(std::string_view prefix, const SshJobServices& services) {
    return Error{"too_large", {},
                 fmt::format("{}aktarımlar birlikte {} bayttan büyük", prefix, services.staging->total()), 0};
}

StagingBudget::Lease staging_lease(const SshJobServices& services) {
    return services.staging ? services.staging->lease() : StagingBudget::Lease();
}

// A member of an object, or none.
const J* member(const J& object, std::string_view name) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

}  // namespace

std::string fetch_upload_name(const std::string& path) {
    const auto slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    return name.empty() ? "dosya" : name;
}

J fetch_job_answer(const std::string& answer_body, const std::string& upload_name, std::uint64_t size) {
    J answer = parse_ordered_json_or_discarded(answer_body);
    if (answer.is_discarded()) answer = nullptr;
    const J* record = member(answer, "file");
    if (!record) record = member(answer, "item");
    if (!record) record = &answer;
    const J* id = member(*record, "fileId");
    if (!id) id = member(*record, "id");
    const J* name = member(*record, "fileName");
    if (!name) name = member(*record, "name");
    J out = J::object();
    out["fileId"] = id ? *id : J();
    out["fileName"] = name ? *name : J(upload_name);
    out["size"] = size;
    return out;
}

Result<J> sftp_fetch(core::ssh::SftpClient& sftp, const std::string& path, const nlohmann::json& args,
                     const SshJobServices& services, const core::net::CancelToken& cancel) {
    auto lease = staging_lease(services);  // given back once the folder below is gone
    auto folder = VL_TRY(StagingFolder::make(services.scratch));
    bool over_total = false;
    auto staged = sftp.download(path, folder.file(), services.max_staged_bytes, [&](std::uint64_t bytes) {
        over_total = !lease.grow(bytes);
        return !over_total;
    });
    if (!staged && over_total) return fail(staged_total_error("Okuma hatası: ", services));
    if (!staged) return fail(staged.error());
    std::error_code ec;
    const auto size = std::filesystem::file_size(folder.file(), ec);
    if (ec) return fail(Error::message("Okuma hatası: " + ec.message()));
    const std::string name = fetch_upload_name(path);
    const auto folder_id = agent_arg_i64(args, "folderId");
    auto client = VL_TRY(storage_client(services, cancel));

    transfer::upload::SendJob form;
    form.file_name = name;
    const auto frame = transfer::upload::multipart_frame(form, "velorn-" + random_hex_id());
    auto request = client.request("POST", folder_id && *folder_id >= 1
                                              ? fmt::format("/api/storage/upload?folderId={}", *folder_id)
                                              : std::string("/api/storage/upload"));
    request.headers.emplace_back("Content-Type", frame.content_type);
    request.body = frame.prefix;
    request.body_file = folder.file();
    request.body_file_length = size;
    request.body_suffix = frame.suffix;
    request.timeout = std::chrono::milliseconds(0);  // a large file takes as long as it takes
    auto reply = client.send(std::move(request));
    if (!reply) return fail(Error::message("Yüklenemedi: " + reply.error().text()));
    if (reply->status < 200 || reply->status > 299)
        return fail(Error::message(fmt::format("Dosyalarım'a yüklenemedi (HTTP {})", reply->status)));
    auto answer = fetch_job_answer(reply->body, name, size);
    // Stored without an id to find it by is no file the caller can use.
    if (answer["fileId"].is_null())
        return fail(Error{"bad_response", {}, "Dosyalarım'a yüklenemedi: sunucu yanıtı anlaşılamadı", 0});
    return answer;
}

Result<J> sftp_put(core::ssh::SftpClient& sftp, const std::string& path, const nlohmann::json& args,
                   const SshJobServices& services, const core::net::CancelToken& cancel) {
    auto file_id = job_arg_str(args, "fileId");
    if (!file_id) {
        if (const auto n = agent_arg_i64(args, "fileId")) file_id = std::to_string(*n);
    }
    if (!file_id) return fail(Error::message("fileId yok"));
    auto client = VL_TRY(storage_client(services, cancel));
    auto lease = staging_lease(services);  // given back once the folder below is gone
    auto folder = VL_TRY(StagingFolder::make(services.scratch));
    bool over_total = false;
    auto request = client.request("GET", "/api/storage/download/" + path_segment(*file_id));
    request.response_file = folder.file();
    request.max_body_in_memory = 64 * 1024;  // what a refusal may say
    request.max_body_in_file = services.max_staged_bytes;
    request.timeout = std::chrono::milliseconds(0);
    // The body takes what its length announces (or, unannounced, the file bound) from the total first.
    request.on_headers = [&](long, const core::net::Headers& headers) -> core::net::BodyPlan {
        std::uint64_t want = services.max_staged_bytes;
        if (auto it = headers.find("content-length"); it != headers.end()) {
            std::uint64_t announced = 0;
            const auto& text = it->second;
            const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), announced);
            if (ec == std::errc() && end == text.data() + text.size()) want = std::min(want, announced);
        }
        if (!lease.grow(want)) {
            over_total = true;
            return core::net::BodyTarget::Stop;
        }
        return {core::net::BodyTarget::Replace, want};
    };
    auto reply = client.send(std::move(request));
    if (over_total) return fail(staged_total_error("Dosyalarım'dan indirilemedi: ", services));
    if (!reply && reply.error().code == "too_large") {
        const auto text = fmt::format("Dosyalarım'dan indirilemedi: dosya {} bayttan büyük", services.max_staged_bytes);
        return fail(Error{"too_large", {}, text, 0});
    }
    if (!reply) return fail(Error::message(reply.error().text()));
    if (reply->status < 200 || reply->status > 299)
        return fail(Error::message(fmt::format("Dosyalarım'dan indirilemedi (HTTP {})", reply->status)));
    VL_TRY(sftp.upload(folder.file(), path));
    return J::object();
}

}  // namespace velorn::app::agent::jobs
