#include "app/src/transfer/download/commands.hpp"

// g++ 12 reports the frame allocator of asio's awaitables as a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <nlohmann/json.hpp>

#include <atomic>

#include "app/src/transfer/download/partial_file.hpp"
#include "app/src/transfer/download/pickers.hpp"
#include "app/src/lib/command_args.hpp"
#include "app/src/transfer/common/dest_guard.hpp"
#include "core/src/ctx/async_wait.hpp"
#include "core/src/ctx/spawn.hpp"
#include "core/src/transfer/service_host.hpp"

namespace velorn::app::transfer::download {

bool DownloadState::register_task(const std::string& id, core::net::CancelToken token) {
    std::lock_guard lock(m_tasks_mutex);
    if (m_tasks.contains(id)) return false;
    m_tasks.emplace(id, std::move(token));
    std::lock_guard flags(m_flags_mutex);
    m_discard.erase(id);
    return true;
}
void DownloadState::unregister_task(const std::string& id) {
    std::lock_guard lock(m_tasks_mutex);
    m_tasks.erase(id);
}
bool DownloadState::has_task(const std::string& id) {
    std::lock_guard lock(m_tasks_mutex);
    return m_tasks.contains(id);
}
void DownloadState::abort_task(const std::string& id) {
    std::lock_guard lock(m_tasks_mutex);
    if (auto it = m_tasks.find(id); it != m_tasks.end() && it->second) it->second->store(true);
}
void DownloadState::abort_all() {
    std::lock_guard lock(m_tasks_mutex);
    std::lock_guard flags(m_flags_mutex);
    for (const auto& [id, token] : m_tasks) {
        m_discard.try_emplace(id, false);
        if (token) token->store(true);
    }
}
void DownloadState::set_discard(const std::string& id, bool discard) {
    std::lock_guard lock(m_flags_mutex);
    m_discard[id] = discard;
}
std::optional<bool> DownloadState::take_discard(const std::string& id) {
    std::lock_guard lock(m_flags_mutex);
    auto it = m_discard.find(id);
    if (it == m_discard.end()) return std::nullopt;
    const bool v = it->second;
    m_discard.erase(it);
    return v;
}
bool DownloadState::claim_dest(const std::string& dest, core::net::CancelToken token) {
    std::lock_guard lock(m_dests_mutex);
    return m_dests.try_emplace(dest, DestClaim{std::move(token)}).second;
}
std::optional<core::ctx::Pending<void>> DownloadState::claim_dest_or_discard(const std::string& dest) {
    std::lock_guard lock(m_dests_mutex);
    auto [it, claimed] = m_dests.try_emplace(dest);
    it->second.discard = true;
    if (claimed) return std::nullopt;
    if (it->second.token) it->second.token->store(true);
    return it->second.released.pending();
}
bool DownloadState::dest_discarded(const std::string& dest) {
    std::lock_guard lock(m_dests_mutex);
    auto it = m_dests.find(dest);
    return it != m_dests.end() && it->second.discard;
}
std::optional<core::ctx::Pending<void>> DownloadState::discard_under_way(const std::string& dest) {
    std::lock_guard lock(m_dests_mutex);
    auto it = m_dests.find(dest);
    if (it == m_dests.end() || !it->second.discard) return std::nullopt;
    return it->second.released.pending();
}
void DownloadState::release_dest(const std::string& dest) {
    std::unique_lock lock(m_dests_mutex);
    auto node = m_dests.extract(dest);
    lock.unlock();
    if (node) node.mapped().released.set();
}

namespace {

// How long a start waits for a discard of its destination to finish.
constexpr std::chrono::seconds k_discard_wait{10};

bool valid_download_id(std::string_view id) {
    if (id.empty() || id.size() > 128) return false;
    for (char c : id) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '_' || c == ':';
        if (!ok) return false;
    }
    return true;
}

// A destination the page may name: no control character anywhere, a plain file name (no direction
// override or other invisible character), and not the name of another download's partial file or
// sidecar, which a start or a discard of that download would take for its own.
bool usable_dest(std::string_view dest) {
    for (unsigned char c : dest) {
        if (c < 0x20 || c == 0x7F) return false;
    }
    const std::string name = std::filesystem::path(dest).filename().string();
    return plain_file_name(name) && !name.ends_with(".vldl") && !name.ends_with(".vldl.json");
}

nlohmann::ordered_json exists_result() {
    DlResult r;
    r.code = "exists";
    r.message = "exists";
    return to_json(r);
}

}  // namespace

boost::asio::awaitable<Result<nlohmann::ordered_json>> dl_start(DownloadCommands c, std::string window, DlArgs args) {
    if (window != "main") co_return fail(Error::message("forbidden"));
    if (!core::transfer::is_service_host(args.url, c.deps.service_domain)) {
        co_return fail(Error::message("izin verilmeyen indirme adresi"));
    }
    if (!valid_download_id(args.id)) co_return fail(Error::message("geçersiz id"));
    if (!usable_dest(args.dest)) {
        co_return fail(Error::message(lib::invalid_args_text(
            "args", "dl_start", lib::range_mismatch_text(args.dest, "a destination with a plain file name"))));
    }
    auto token = std::make_shared<std::atomic<bool>>(false);
    // Registered before anything is waited for: a cancel that comes while the start still waits (for a
    // discard of its destination, say) ends it as it would end the running download, instead of being
    // lost. Another download under the id would lose its cancel to this one.
    if (!c.state.register_task(args.id, token)) co_return exists_result();
    const std::string id = args.id;
    struct Unregister {
        DownloadState& s;
        std::string id;
        ~Unregister() { s.unregister_task(id); }
    } unregister{c.state, id};
    // Written by the held folder's name: a folder of the path swapped for a link meanwhile cannot
    // redirect the partial file, its sidecar or the finished file.
    auto held =
        transfer::common::hold_download_dest(c.access, args.dest, transfer::common::MissingFolders::make);
    if (!held && held.error().os_errno != 0) co_return fail(Error::message("io: " + held.error().text()));
    if (!held) co_return fail(held.error());
    // Shared with the task and its jobs: the held name below stays valid while any of them runs.
    const auto kept = std::make_shared<const pathguard::HeldPath>(std::move(*held));
    const std::filesystem::path dest = kept->canonical;
    const std::filesystem::path io = kept->io_path();
    if (transfer::common::exists_no_follow(io)) co_return exists_result();
    // A second download into a destination being written would share its partial file. A discard
    // of it under way is waited out (bounded): the page asked for the files to go, then to start anew.
    const auto discard_deadline = std::chrono::steady_clock::now() + k_discard_wait;
    while (!c.state.claim_dest(dest.native(), token)) {
        auto discarding = c.state.discard_under_way(dest.native());
        if (!discarding) co_return exists_result();
        if (!co_await core::ctx::wait_until(std::move(*discarding), discard_deadline)) co_return exists_result();
    }
    struct Release {
        DownloadState& s;
        std::string d;
        ~Release() { s.release_dest(d); }
    } release{c.state, dest.native()};
    // The download a discard ended may have finished its file first.
    if (transfer::common::exists_no_follow(io)) co_return exists_result();
    if (!prepare_partial_download(io, args.url, args.expected_size)) {
        (void)c.state.take_discard(id);
        co_return exists_result();
    }

    auto task = download_task(c.deps, std::move(args), kept, token);
    auto outcome = co_await std::move(task);
    if (c.deps.task_ended) c.deps.task_ended();
    const std::optional<bool> discard = c.state.take_discard(id);
    // A discard of the destination meanwhile: its files go now that nothing writes them.
    const bool discarded = c.state.dest_discarded(dest.native());
    if (discarded && !(outcome && outcome->ok)) (void)remove_partial_download(io);
    if (!outcome && outcome.error().code == k_aborted) {
        if (discard.value_or(true) && !discarded) (void)remove_partial_download(io);
        DlResult r;
        r.canceled = true;
        co_return to_json(r);
    }
    if (!outcome) co_return fail(outcome.error());
    co_return to_json(*outcome);
}

Result<nlohmann::ordered_json> dl_cancel(DownloadCommands c, const std::string& window, const std::string& id,
                                         bool discard) {
    if (window != "main") return fail(Error::message("forbidden"));
    c.state.set_discard(id, discard);
    c.state.abort_task(id);
    return nlohmann::ordered_json(nullptr);
}

boost::asio::awaitable<Result<nlohmann::ordered_json>> dl_discard(DownloadCommands c, std::string window,
                                                                  std::string dest) {
    if (window != "main") co_return fail(Error::message("forbidden"));
    auto held = transfer::common::hold_download_dest(c.access, dest);
    if (!held && held.error().os_errno == 0) co_return fail(held.error());
    if (!held) co_return nlohmann::ordered_json(nullptr);
    const std::string claimed = held->canonical.native();
    // A running download is ended first; it drops the files as it ends, deleting them under it
    // would only fail it at its final move. The answer waits for that end.
    if (auto running = c.state.claim_dest_or_discard(claimed)) {
        (void)co_await core::ctx::async_join(std::move(*running));
        co_return nlohmann::ordered_json(nullptr);
    }
    (void)remove_partial_download(held->io_path());
    c.state.release_dest(claimed);
    co_return nlohmann::ordered_json(nullptr);
}

}  // namespace velorn::app::transfer::download
