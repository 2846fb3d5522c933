#pragma once
// The resume record of a chunked upload (`<id>.resume.json` in the uploads folder): what is needed to
// carry on after an interruption. Every read checks it, among other rules against a MAC under a key
// that exists only in the running process; a record of an earlier run may name a staging file in the
// uploads folder, or a user's file only while the path guard grants it.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/src/transfer/common/path_access.hpp"
#include "core/src/base/error.hpp"

namespace velorn::app::transfer::upload {

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

// Chunk sizes the service may give: 1 byte to 64 MiB, and never so small that the file is cut into
// more than 1,048,576 chunks (one request each, and one place each in the list of chunks to send).
inline constexpr std::uint64_t k_max_chunk_size = 67'108'864;
inline constexpr std::uint64_t k_max_chunk_count = 1'048'576;
// Whether `chunk` is such a size for a file of `size` bytes.
bool chunk_size_ok(std::uint64_t size, std::uint64_t chunk);

struct ResumeRec {
    std::string id;
    std::string upload_id;
    std::string path;
    std::string file_name;
    std::uint64_t size = 0;
    std::uint64_t chunk_size = 0;
    std::uint64_t total_chunks = 0;
    std::string api_base;
    std::optional<std::int64_t> folder_id;
    bool keep = false;
    HeaderPairs extra_headers;  // only "x-vl-" headers: never a credential
    // The file as it was when the upload began (absent in older records): a resume goes on only with
    // that very file, whatever its clock says.
    std::optional<std::int64_t> mtime_ns;
    std::optional<std::uint64_t> dev;
    std::optional<std::uint64_t> ino;
    std::optional<std::string> kid;
    std::optional<std::string> mac;

    bool operator==(const ResumeRec&) const = default;
};

// Compact JSON, members in the fixed order, the file's stamp, kid and mac only when present. The same record gives the
// same bytes every time (the MAC is computed over them).
std::string write_resume_rec(const ResumeRec& rec);
// Members in any order, unknown ones skipped; a repeated member, a missing required one, a wrong type
// or trailing text is an error with the reader's text.
Result<ResumeRec> read_resume_rec(std::string_view text);

struct ResumeKey {
    std::array<std::uint8_t, 32> key{};
    std::string kid;  // 16 lower-case hex digits
};
// Made once per process from the secure generator; never stored.
const ResumeKey& resume_key();

std::string resume_rec_mac(const ResumeRec& rec);
enum class MacVerdict { Unverifiable, Mismatch, Verified };
MacVerdict verify_resume_mac(std::string_view kid, const ResumeRec& rec);

// The pairs of `headers` whose name begins with "x-vl-" in any letter case.
HeaderPairs extra_vl_headers(const HeaderPairs& headers);

// Where records live and what their checks consult.
struct ResumeEnv {
    std::filesystem::path cache_dir;  // empty: no cache folder
    std::function<bool(std::string_view)> is_service_host;
    transfer::common::PathAccess* access = nullptr;
};

// The "uploads" folder of the cache folder, created when missing.
Result<std::filesystem::path> uploads_dir(const ResumeEnv& env);
bool valid_upload_id(std::string_view id);
Result<std::filesystem::path> resume_rec_path(const ResumeEnv& env, std::string_view id);
Result<> check_resume_rec(const ResumeEnv& env, std::string_view id, const ResumeRec& rec);
Result<ResumeRec> load_resume_rec(const ResumeEnv& env, std::string_view id);
// Stamps kid and mac into `rec` and writes it atomically; failures are ignored.
void save_resume_rec(const ResumeEnv& env, ResumeRec& rec);
// Every usable record whose file still exists, in folder order.
std::vector<ResumeRec> list_resumable_uploads(const ResumeEnv& env);
// The name of an encrypted copy of a staged upload in the secure folder: "up-" and 16 lower-case hex
// digits.
bool upload_work_name(std::string_view name);
// Deletes `path` while it names the file of device `dev` and inode `ino` (without them, whatever it
// names): a newer upload's file made under the same name since stays.
void remove_same_file(const std::filesystem::path& path, std::optional<std::uint64_t> dev,
                      std::optional<std::uint64_t> ino);
// Deletes the staging file (never a kept user file) as remove_same_file, then the record file unless it
// is another upload's record (a newer send of the id); failures are ignored.
void discard_upload_local(const ResumeEnv& env, const ResumeRec& rec);

}  // namespace velorn::app::transfer::upload
