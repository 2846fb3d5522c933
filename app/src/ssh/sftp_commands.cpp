#include "app/src/ssh/sftp_commands.hpp"

// g++ 12 reports the frame allocator of asio's awaitables as a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <nlohmann/json.hpp>

#include "app/src/lib/command_register.hpp"
#include "app/src/pathguard/path_guard.hpp"
#include "app/src/ssh/open_session.hpp"
#include "app/src/ssh/sftp_sessions.hpp"
#include "core/src/ctx/spawn.hpp"

namespace velorn::app::ssh {
namespace {

using lib::arg;
using lib::CommandContext;
using lib::CommandResult;
using lib::Reply;
using core::ssh::SftpClient;
using Secret = core::secret_store::SecretText;

inline constexpr std::string_view k_not_found = "SFTP oturumu bulunamadı";

// Taking a session down joins its thread and says goodbye to the server: never on the GTK thread or
// a runtime worker.
void release_later(lib::App& app, std::shared_ptr<SftpSession> session) {
    if (!session) return;
    app.runtime().blocking().post([session = std::move(session)]() mutable { session.reset(); });
}

// Jobs are built by plain functions, and the commands below hand their work to on_session without
// being coroutines themselves: g++ 12 relocates the moved captures of a lambda made inside a
// coroutine without fixing their inner pointers.
template <class F>
auto client_job(SftpClient* client, F work) {
    return [client, work = std::move(work)]() mutable -> CommandResult { return work(*client); };
}

std::move_only_function<Result<std::shared_ptr<SftpClient>>()> connect_job(lib::App& app, SshLogin login,
                                                                            std::shared_ptr<ConnectStop> stop) {
    return [&app, login = std::move(login), stop = std::move(stop)]() mutable -> Result<std::shared_ptr<SftpClient>> {
        // A close until the client is open shuts the connection's socket: the connect ends at once.
        auto opened = [&]() -> Result<std::shared_ptr<SftpClient>> {
            auto connection = VL_TRY(ssh_open_session(app, std::move(login), stop->give_up(), stop->connect_cancel()));
            return SftpClient::open(std::move(connection));
        }();
        stop->connect_over();
        if (!opened && stop->stopped()) return fail(Error{"cancelled", {}, {}, 0});
        return opened;
    };
}

SshLogin make_login(std::string host, std::uint16_t port, std::string username, std::optional<Secret> password,
                    std::optional<Secret> private_key) {
    SshLogin login;
    login.host = std::move(host);
    login.port = port;
    login.username = std::move(username);
    login.password = std::move(password);
    login.private_key = std::move(private_key);
    return login;
}

boost::asio::awaitable<CommandResult> failed(Error e) { co_return fail(std::move(e)); }

// Runs `work` on the session's thread with its client; the command keeps the session while it runs.
template <class F>
boost::asio::awaitable<CommandResult> on_session(lib::App& app, std::string id, F work) {
    auto table = app.states().get<SftpSessions>();
    auto session = table ? table->get(id) : nullptr;
    if (!session) co_return fail(Error::message(std::string(k_not_found)));
    SftpClient* client = session->client.get();
    auto joined = co_await core::ctx::async_join(session->thread->run(client_job(client, std::move(work))));
    release_later(app, std::move(session));
    if (!joined) co_return fail("internal", joined.error().what);
    co_return std::move(*joined);
}

boost::asio::awaitable<CommandResult> sftp_connect(CommandContext& ctx, std::string session_id, std::string host,
                                                   std::uint16_t port, std::string username,
                                                   std::optional<Secret> password,
                                                   std::optional<Secret> private_key) {
    lib::App& app = ctx.app();
    auto table = app.states().get<SftpSessions>();
    if (!table) co_return fail(Error::message("sftp: oturum tablosu yok"));
    auto thread = core::ssh::SessionThread::start("sftp");
    if (!thread) co_return fail(thread.error());
    // A close of the id from here on gives this connect up.
    const auto stop = table->connect_begin(session_id);
    auto opened = co_await core::ctx::async_join((*thread)->run(connect_job(
        app, make_login(std::move(host), port, std::move(username), std::move(password), std::move(private_key)),
        stop)));
    if (!opened || !*opened) table->connect_failed(session_id, stop.get());
    if (!opened) co_return fail("internal", opened.error().what);
    if (!*opened) co_return fail(opened->error());
    auto session = std::make_shared<SftpSession>();
    session->client = std::move(**opened);
    session->thread = std::move(*thread);
    auto put = table->put(session_id, std::move(session), stop.get());
    release_later(app, std::move(put.released));
    // Closed while it connected: the connection it opened is not kept.
    if (put.given_up) co_return fail(Error{"cancelled", {}, {}, 0});
    co_return Reply();
}

// A close stops the session's work: a transfer under way fails with "cancelled" and a download leaves
// no part file. It answers without waiting for that.
boost::asio::awaitable<CommandResult> sftp_close(CommandContext& ctx, std::string session_id) {
    auto table = ctx.app().states().get<SftpSessions>();
    auto session = table ? table->take(session_id) : nullptr;
    if (session) session->client->cancel();
    release_later(ctx.app(), std::move(session));
    co_return Reply();
}

boost::asio::awaitable<CommandResult> sftp_list(CommandContext& ctx, std::string session_id, std::string path) {
    return on_session(ctx.app(), session_id, [path = std::move(path)](SftpClient& c) -> CommandResult {
        auto entries = VL_TRY(c.list(path));
        nlohmann::ordered_json out = nlohmann::ordered_json::array();
        for (const auto& e : entries) out.push_back(e.to_json());
        return Reply(out);
    });
}

boost::asio::awaitable<CommandResult> sftp_realpath(CommandContext& ctx, std::string session_id, std::string path) {
    return on_session(ctx.app(), session_id, [path = std::move(path)](SftpClient& c) -> CommandResult {
        return Reply(lib::ReplyJson(VL_TRY(c.realpath(path))));
    });
}

boost::asio::awaitable<CommandResult> sftp_mkdir(CommandContext& ctx, std::string session_id, std::string path) {
    return on_session(ctx.app(), session_id, [path = std::move(path)](SftpClient& c) -> CommandResult {
        VL_TRY(c.mkdir(path));
        return Reply();
    });
}

boost::asio::awaitable<CommandResult> sftp_remove(CommandContext& ctx, std::string session_id, std::string path,
                                                  bool is_dir) {
    return on_session(ctx.app(), session_id,
                                  [path = std::move(path), is_dir](SftpClient& c) -> CommandResult {
                                      VL_TRY(c.remove(path, is_dir));
                                      return Reply();
                                  });
}

boost::asio::awaitable<CommandResult> sftp_rename(CommandContext& ctx, std::string session_id, std::string from,
                                                  std::string to) {
    return on_session(ctx.app(), session_id,
                                  [from = std::move(from), to = std::move(to)](SftpClient& c) -> CommandResult {
                                      VL_TRY(c.rename(from, to));
                                      return Reply();
                                  });
}

std::shared_ptr<core::ssh::SftpProgress> progress_of(lib::App& app, const std::string& id) {
    auto table = app.states().get<SftpSessions>();
    return table ? table->progress(id) : nullptr;
}

boost::asio::awaitable<CommandResult> sftp_upload(CommandContext& ctx, std::string session_id,
                                                  std::string local_path, std::string remote_path) {
    // Sent through what the guard holds: a local folder swapped for a link after the check cannot
    // lead the upload outside the grant.
    auto local = pathguard::pathguard_hold(ctx.app(), local_path);
    if (!local && local.error().os_errno != 0)
        return failed(Error::message("Yerel dosya okunamadı: " + local.error().text()));
    if (!local) return failed(local.error());
    return on_session(ctx.app(), session_id,
                                  [local = std::make_shared<pathguard::HeldPath>(std::move(*local)),
                                   remote = std::move(remote_path),
                                   progress = progress_of(ctx.app(), session_id)](SftpClient& c) -> CommandResult {
                                      VL_TRY(c.upload(local->io_path(), remote, progress.get()));
                                      return Reply();
                                  });
}

boost::asio::awaitable<CommandResult> sftp_download(CommandContext& ctx, std::string session_id,
                                                    std::string remote_path, std::string local_path) {
    auto guard = ctx.app().states().get<pathguard::PathGuard>();
    if (!guard) return failed(Error::message(std::string(pathguard::k_refusal)));
    // Written into the folder the guard holds, whatever its path names by the time the file is in.
    auto local = guard->hold_new(local_path);
    if (!local && local.error().os_errno != 0)
        return failed(Error::message("Diske yazılamadı: " + local.error().text()));
    if (!local) return failed(local.error());
    return on_session(ctx.app(), session_id,
                                  [local = std::make_shared<pathguard::HeldPath>(std::move(*local)),
                                   remote = std::move(remote_path),
                                   progress = progress_of(ctx.app(), session_id)](SftpClient& c) -> CommandResult {
                                      VL_TRY(c.download(remote, local->io_path(), std::nullopt, {},
                                                        core::fs::k_free_space_floor, progress.get()));
                                      return Reply();
                                  });
}

// How far the session's transfer under way has come: read off the session's thread, which the transfer
// holds. Null when none runs.
CommandResult sftp_transfer_progress(CommandContext& ctx, const std::string& session_id) {
    const auto progress = progress_of(ctx.app(), session_id);
    if (!progress) return fail(Error::message(std::string(k_not_found)));
    const auto& p = *progress;
    if (!p.running) return Reply();
    nlohmann::ordered_json out;
    out["done"] = p.done.load();
    const std::uint64_t total = p.total.load();
    out["total"] = total ? nlohmann::ordered_json(total) : nlohmann::ordered_json(nullptr);
    return Reply(out);
}

}  // namespace

void register_sftp_commands(lib::CommandTable& t) {
    lib::add_async(t, "sftp_connect", sftp_connect, arg<std::string>("sessionId"), arg<std::string>("host"),
                   arg<std::uint16_t>("port"), arg<std::string>("username"),
                   lib::optional_secret_arg("password"), lib::optional_secret_arg("privateKey"));
    lib::add_async(t, "sftp_close", sftp_close, arg<std::string>("sessionId"));
    lib::add_async(t, "sftp_list", sftp_list, arg<std::string>("sessionId"), arg<std::string>("path"));
    lib::add_async(t, "sftp_realpath", sftp_realpath, arg<std::string>("sessionId"), arg<std::string>("path"));
    lib::add_async(t, "sftp_mkdir", sftp_mkdir, arg<std::string>("sessionId"), arg<std::string>("path"));
    lib::add_async(t, "sftp_remove", sftp_remove, arg<std::string>("sessionId"), arg<std::string>("path"),
                   arg<bool>("isDir"));
    lib::add_sync(t, "sftp_transfer_progress", sftp_transfer_progress, arg<std::string>("sessionId"));
    lib::add_async(t, "sftp_rename", sftp_rename, arg<std::string>("sessionId"), arg<std::string>("from"),
                   arg<std::string>("to"));
    lib::add_async(t, "sftp_upload", sftp_upload, arg<std::string>("sessionId"), arg<std::string>("localPath"),
                   arg<std::string>("remotePath"));
    lib::add_async(t, "sftp_download", sftp_download, arg<std::string>("sessionId"),
                   arg<std::string>("remotePath"), arg<std::string>("localPath"));
}

}  // namespace velorn::app::ssh
