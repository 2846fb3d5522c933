#pragma once
// The updater: asks the update endpoint for the newest release, downloads its package with progress
// and accepts it only when its minisign signature is good, its signed comment names the announced
// version, that version is newer than the running one and the package is an executable of this
// processor.
//
// Error codes: "update_config" (no endpoint or key), "update_key_invalid", "update_invalid" (a release
// document that cannot be read, or a package for another processor), "update_http" (a status outside 2xx, with the status), the HTTP
// client's "net:*" codes, "too_large" (a package over the limit), "io" (the download folder or file),
// "signature_invalid" and "version_mismatch".

// clang-format off
#include <utility>  // before the Boost 1.74 coroutine headers
// clang-format on

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/src/self_update/minisign.hpp"
#include "app/src/self_update/release.hpp"
#include "core/src/base/error.hpp"

namespace velorn::core::net {
class HttpClient;
}

namespace velorn::app::self_update {

struct UpdaterConfig {
    std::string endpoint;    // https://<service API host>/updates/latest.json
    std::string public_key;  // see parse_minisign_key
    std::string running_version;
    std::string platform_key;  // "linux-x86_64"
    std::shared_ptr<core::net::HttpClient> client;  // none: the service's shared client
    // Where a package is streamed while it arrives (made 0700 when missing; a link or another user's
    // folder there fails the download with "io"); the file is read into
    // memory once whole and removed, so the download holds no more than the package in memory.
    std::filesystem::path download_dir;
    // A package larger than this fails with "too_large" as it arrives (with or without a length).
    std::uint64_t max_package_bytes = 1024ull * 1024 * 1024;
};

class Updater {
  public:
    static Result<Updater> build(UpdaterConfig config);

    // The newer release, or none when the endpoint announces nothing newer.
    boost::asio::awaitable<Result<std::optional<Release>>> check() const;
    // The verified package. `on_progress(received so far, announced length or 0)` runs on the client's
    // strand while the body arrives.
    boost::asio::awaitable<Result<std::vector<std::uint8_t>>> download(
        const Release& release, std::function<void(std::uint64_t got, std::uint64_t total)> on_progress) const;

  private:
    Updater(UpdaterConfig config, MinisignKey key, std::shared_ptr<core::net::HttpClient> client)
        : m_config(std::move(config)), m_key(key), m_client(std::move(client)) {}

    UpdaterConfig m_config;
    MinisignKey m_key;
    std::shared_ptr<core::net::HttpClient> m_client;
};

// Checks a downloaded package against a release; the last step of download().
Result<> verify_package(const MinisignKey& key, const Release& release, std::string_view running_version,
                        const std::vector<std::uint8_t>& package);

}  // namespace velorn::app::self_update
