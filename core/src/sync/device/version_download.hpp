#pragma once
// Downloading one version of a synced file to where the engine keeps that file, checking the bytes
// against the version's digest before they replace anything, and recording them in the index.

#include <cstdint>
#include <filesystem>
#include <string>

#include "core/src/sync/device/sync_env.hpp"

namespace velorn::core::sync::device {

struct DownloadArgs {
    std::int64_t device_id = 0;
    std::string path;
    std::int64_t version_id = 0;
    std::string hash;
};

// A local file there with edits the index does not know as synced is kept beside it as a conflict copy
// first ("name (çakışma …).ext"); when that copy cannot be made nothing is replaced. The bytes arrive in
// a temporary file of this download alone beside the target: its whole name, a random tag and
// ".velorn-tmp" (a.txt and a.pdf, or two downloads of one file, never share one).
// The local path written, or one error text: "Geçersiz yol", "Geçersiz hedef", "hash_mismatch" (the
// received bytes are not the version's content; nothing is replaced), the client's or the file
// system's text.
Result<std::filesystem::path> sync_download(const SyncEnv& env, const DownloadArgs& args);

}  // namespace velorn::core::sync::device
