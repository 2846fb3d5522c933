#pragma once
// The download commands: dl_start (answers when the download has ended), dl_cancel, dl_discard.
// Only the main window may call them.

#include <utility>  // before Boost 1.74 coroutine headers

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <map>
#include <mutex>
#include <string>

#include "app/src/transfer/download/task.hpp"
#include "app/src/transfer/common/path_access.hpp"
#include "core/src/ctx/pending.hpp"

namespace velorn::app::transfer::download {

// Running downloads and cancel requests, each table behind its own lock, for one run.
class DownloadState {
public:
    // Registers the abort token of a download and drops a cancel request left under its id; false,
    // changing nothing, while another download runs under the id.
    bool register_task(const std::string& id, core::net::CancelToken token);
    void unregister_task(const std::string& id);
    // Whether a start or download under `id` is under way (a cancel of `id` would reach it).
    bool has_task(const std::string& id);
    // Aborts the running download of `id`, if any.
    void abort_task(const std::string& id);
    // Aborts every running download as a cancel that keeps its files (unless a discard was asked).
    void abort_all();

    void set_discard(const std::string& id, bool discard);
    std::optional<bool> take_discard(const std::string& id);

    // One download per destination at a time: false when `dest` is already being written. `token`
    // aborts the download that claimed it.
    bool claim_dest(const std::string& dest, core::net::CancelToken token);
    void release_dest(const std::string& dest);
    // Claims `dest` for a discard (none); when a download writes into it, asks that one to end and to
    // drop its files instead, and gives what completes once it has released `dest`.
    std::optional<core::ctx::Pending<void>> claim_dest_or_discard(const std::string& dest);
    // Whether a discard asked the download that claimed `dest` to drop its files.
    bool dest_discarded(const std::string& dest);
    // What completes once a discard of `dest` under way (its own or that of the download it ends) has
    // released it; none when no discard holds `dest`.
    std::optional<core::ctx::Pending<void>> discard_under_way(const std::string& dest);

private:
    std::mutex m_tasks_mutex;
    std::map<std::string, core::net::CancelToken> m_tasks;
    std::mutex m_flags_mutex;
    std::map<std::string, bool> m_discard;
    struct DestClaim {
        core::net::CancelToken token;
        bool discard = false;
        core::ctx::Completer<void> released;
    };
    std::mutex m_dests_mutex;
    std::map<std::string, DestClaim> m_dests;
};

struct DownloadCommands {
    DownloadDeps deps;
    transfer::common::PathAccess& access;
    DownloadState& state;
};

boost::asio::awaitable<Result<nlohmann::ordered_json>> dl_start(DownloadCommands c, std::string window, DlArgs args);
Result<nlohmann::ordered_json> dl_cancel(DownloadCommands c, const std::string& window, const std::string& id,
                                         bool discard);
// A running download of `dest` is ended first and drops its files as it ends; answers once they are
// gone, so a start for `dest` after the answer finds it free.
boost::asio::awaitable<Result<nlohmann::ordered_json>> dl_discard(DownloadCommands c, std::string window,
                                                                  std::string dest);

}  // namespace velorn::app::transfer::download
