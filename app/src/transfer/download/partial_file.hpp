#pragma once
// The partial file of a resumable download (`<dest>.vldl`) and its sidecar record
// (`<dest>.vldl.json`): which address the bytes came from and which version of the server's file.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/src/base/error.hpp"

namespace velorn::app::transfer::download {

struct Sidecar {
    std::string url_sha256;  // lower-case hex SHA-256 of the address as the front end gave it
    std::optional<std::string> etag;
    std::optional<std::string> last_modified;
    std::uint64_t total = 0;  // 0: not known

    bool operator==(const Sidecar&) const = default;
};

// For a name too long for them (the sidecar's would pass 255 bytes), both are made from its start
// and a digest of the whole name.
std::filesystem::path partial_path(const std::filesystem::path& dest);
std::filesystem::path sidecar_path(const std::filesystem::path& dest);
std::string url_sha256(std::string_view url);

// Compact JSON, members in the order urlSha256, etag, lastModified, total.
std::string write_sidecar_text(const Sidecar& s);
// None when the text is not a sidecar (a repeated member, no urlSha256, a wrong type, trailing text).
std::optional<Sidecar> read_sidecar_text(std::string_view text);

std::optional<Sidecar> read_sidecar(const std::filesystem::path& dest);
// Replaces the sidecar whole (through a temporary sibling); failures: "io: <description>".
Result<> write_sidecar(const std::filesystem::path& dest, const Sidecar& s);
// A body that starts the file over: empties the partial file `fd` holds and flushes that, then
// replaces the sidecar with `s`, so that a crash between never leaves the new record beside the old
// bytes. Failures: "io: <description>".
Result<> start_partial_over(int fd, const std::filesystem::path& dest, const Sidecar& s);
// Deletes the partial file (failure ignored), then the sidecar (its failure is the result); only files
// this application made: the partial file when the sidecar reads as a record or the file carries a
// writer's mark, the sidecar when it reads as a record.
Result<> remove_partial_download(const std::filesystem::path& dest);

// Before a download starts: drops a marked partial file without a sidecar, drops both when the
// expected size contradicts the sidecar's total, drops a lone sidecar. A partial file of another
// address, a file under the sidecar's name that is no record, or an unmarked partial file without a
// sidecar (another program's files) fails with "exists" and is left alone.
Result<> prepare_partial_download(const std::filesystem::path& dest, std::string_view url,
                                  std::optional<std::uint64_t> expected_size);

}  // namespace velorn::app::transfer::download
