#pragma once
// This device's layout kept in step between `kvm_layout.json` and the service: the load (with the
// seed from the account-wide layout), the quiet upload of a stored record and the upload of a new
// layout. One process-wide lock serialises every read-request-write sequence.

// clang-format off
#include <utility>  // before Boost 1.74 coroutine headers, which use std::exchange without it
// clang-format on

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <optional>

#include "core/src/base/error.hpp"
#include "core/src/ctx/async_wait.hpp"
#include "core/src/kvm/session/api.hpp"
#include "core/src/kvm/layout/layout_record.hpp"

namespace velorn::core::kvm::layout {

// Held across every sequence that reads the record, asks the service and writes the record; waiters
// are served in arrival order.
ctx::AsyncMutex& layout_store_lock();
// True while the service's last answer about this device's layout was "not_found" or
// "server_unavailable".
std::atomic<bool>& server_layout_absent();

struct LoadOutcome {
    nlohmann::ordered_json reply;  // {"version", "layout"}
    // The stored record is an unpublished edit and the service holds a newer layout: the edit is kept
    // as it is (nothing written or sent) and the reply is the edit's.
    bool conflict = false;
    std::int64_t server_version = 0;  // with `conflict`
};

// GET of a layout answer at `path`: one longer than k_layout_answer_max_bytes ends unparsed, with
// "layout_too_large".
boost::asio::awaitable<Result<nlohmann::json>> kvm_layout_fetch(const kvm::session::KvmApiClient& client, std::string path);

// Takes the lock itself. Fails only when the record must be seeded and neither the account-wide
// layout nor anything else is there to answer with (that request's error code).
boost::asio::awaitable<Result<LoadOutcome>> kvm_layout_load(std::filesystem::path folder, kvm::session::KvmApiClient client);

// PUT of the record's layout on `expected`; on success the record published with the service's
// version (expected + 1 when the reply has none) and written; on failure the record as it was.
// Called under the lock.
boost::asio::awaitable<LayoutRecord> kvm_layout_upload_quiet(LayoutRecord record, kvm::session::KvmApiClient client,
                                                             std::filesystem::path folder, std::int64_t expected);

// What a new layout is based on: the stored record (or none), or a version of the service that the
// user chose to build on over a conflicting unpublished edit.
struct UploadBase {
    std::optional<LayoutRecord> previous;
    std::optional<std::int64_t> server_version;
};

// The upload of a new layout, called under the lock from before the previous record was read. A
// conflict is "version_conflict" and writes nothing; an unpublished previous record is retried once
// on the service's version, but only when the service has not moved past what the record was based
// on. Any other failure stores the layout unpublished (version + 1) and counts as done, unless the
// file cannot be written either: then the write's error, and nothing is kept.
boost::asio::awaitable<Result<LayoutRecord>> kvm_layout_upload(nlohmann::ordered_json layout, UploadBase base,
                                                               kvm::session::KvmApiClient client, std::filesystem::path folder);

}  // namespace velorn::core::kvm::layout
