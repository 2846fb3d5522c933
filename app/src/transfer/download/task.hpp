#pragma once
// One resumable download: fetches an https address of the service into `<dest>.vldl` beside the
// destination, keeps the sidecar so an interrupted download continues with a ranged request, retries
// transport failures and transient answers with growing pauses, reports `download://progress`
// {id, loaded, total} and finally puts the file at the destination without replacing anything.

#include <utility>  // before Boost 1.74 coroutine headers

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/src/pathguard/held_path.hpp"
#include "core/src/base/error.hpp"
#include "core/src/fs/free_space.hpp"
#include "core/src/net/http.hpp"
#include "core/src/transfer/transfer_http.hpp"

namespace velorn::app::transfer::download {

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

struct DlArgs {
    std::string id;
    std::string url;
    std::string dest;
    std::optional<std::uint64_t> expected_size;
    HeaderPairs headers;
};

struct DlResult {
    bool ok = false;
    std::uint16_t status = 0;
    std::uint64_t loaded = 0;
    std::uint64_t total = 0;
    std::optional<std::string> path;
    std::optional<std::string> code;
    std::optional<std::string> message;
    bool canceled = false;
};

// {ok, status, loaded, total, path, code, message, canceled} in this order.
nlohmann::ordered_json to_json(const DlResult& r);

using EventSink = std::function<void(std::string_view event, const nlohmann::ordered_json& payload)>;

// What a download runs with; shared by every download of the process.
struct DownloadDeps {
    std::shared_ptr<core::net::HttpClient> client;
    std::string service_domain;  // redirects are followed only to it
    EventSink emit;
    std::shared_ptr<core::transfer::Sleeper> sleeper;
    // A body slower than a byte a second for this long ends its attempt ("net:timeout").
    std::chrono::seconds stall_window{90};
    // A body stops ("io: " with the disk-full description) once the disk under the destination has no
    // room for it: a body of known size when its bytes still to come and a small reserve pass the free
    // space, one of no known size once the free space falls below this, so that no server can fill the
    // disk.
    std::uint64_t min_free_bytes = core::fs::k_free_space_floor;
    // Test seam: runs as a download's task has ended, before a discard drops its files.
    std::function<void()> task_ended;
};

// The code of a task stopped through `abort`: it ends without an outcome.
inline constexpr std::string_view k_aborted = "aborted";

// `held` is the destination that passed the destination guard: its files are written by the held
// folder's name, which the task and its jobs keep open for as long as any of them runs; its canonical
// path is the one the outcome reports. Ends with an outcome, a failure text ("io: ...", "exists"), or
// k_aborted.
boost::asio::awaitable<Result<DlResult>> download_task(const DownloadDeps& deps, DlArgs args,
                                                       std::shared_ptr<const pathguard::HeldPath> held,
                                                       core::net::CancelToken abort);

}  // namespace velorn::app::transfer::download
