#include "app/src/ssh/terminal_commands.hpp"

// g++ 12 reports the frame allocator of asio's awaitables as a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"


#include <array>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <sstream>

#include "app/src/lib/app_assets.hpp"
#include "app/src/lib/command_register.hpp"
#include "app/src/pathguard/path_guard.hpp"
#include "app/src/ssh/key_file.hpp"
#include "app/src/ssh/open_session.hpp"
#include "app/src/ssh/terminal_sessions.hpp"
#include "core/src/base/log.hpp"
#include "core/src/ctx/spawn.hpp"

namespace velorn::app::ssh {
namespace {

inline constexpr log::Target k_log{"app::ssh::terminal"};
inline constexpr std::string_view k_input_full = "Sunucu girdiyi almıyor (64 MiB bekliyor)";

using lib::arg;
using lib::CommandContext;
using lib::CommandResult;
using Secret = core::secret_store::SecretText;

std::shared_ptr<SshSessions> sessions_of(lib::App& app) { return app.states().get<SshSessions>(); }

Error no_state() { return Error::message("ssh: oturum tablosu yok"); }

// {"session_id": id, "data": [bytes as numbers]}, written directly: output is the bulk of what goes to
// the pages, and a JSON value per byte would cost several times the text.
std::string output_payload(const std::string& id, std::span<const std::byte> bytes) {
    static const auto digits = [] {
        std::array<std::string, 256> t;
        for (unsigned i = 0; i < 256; ++i) t[i] = std::to_string(i);
        return t;
    }();
    std::string out = R"({"session_id":)" + lib::json_text(nlohmann::json(id)) + R"(,"data":[)";
    out.reserve(out.size() + bytes.size() * 4 + 2);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i) out += ',';
        out += digits[static_cast<unsigned char>(bytes[i])];
    }
    out += "]}";
    return out;
}

// The session's loop, on its own thread: output events until the channel ends, then the clean-up.
// Output that arrives while the pages have not yet run the last event joins the next one, and the loop
// reads on only once they have: a fast producer cannot queue events without bound.
void run_session(lib::App& app, std::string id, std::shared_ptr<core::ssh::Terminal> terminal,
                 std::shared_ptr<core::ssh::TerminalQueue> queue, std::weak_ptr<SshSessions> table,
                 std::uint64_t serial) {
    terminal->run(*queue, [&](std::span<const std::byte> bytes) {
        app.emit_then(shell::EventTarget::all(), "ssh://output", output_payload(id, bytes),
                      [queue] { queue->output_taken(); });
    });
    terminal.reset();  // closes the channel and the connection before the end is announced
    if (auto t = table.lock()) t->finished(id, queue.get(), serial);
    app.emit_all("ssh://closed", nlohmann::json(id));
}

// Jobs are built by plain functions: g++ 12 relocates the moved captures of a lambda made inside a
// coroutine without fixing their inner pointers.
std::move_only_function<Result<std::shared_ptr<core::ssh::Terminal>>()> connect_job(
    lib::App& app, std::string host, std::uint16_t port, std::string username, std::optional<Secret> password,
    std::optional<Secret> private_key, std::uint32_t cols, std::uint32_t rows, std::shared_ptr<ConnectStop> stop) {
    SshLogin login;
    login.host = std::move(host);
    login.port = port;
    login.username = std::move(username);
    login.password = std::move(password);
    login.private_key = std::move(private_key);
    return [&app, login = std::move(login), cols, rows,
            stop = std::move(stop)]() mutable -> Result<std::shared_ptr<core::ssh::Terminal>> {
        // A close until the terminal is open shuts the connection's socket: the connect ends at once.
        auto opened = [&]() -> Result<std::shared_ptr<core::ssh::Terminal>> {
            auto connection = VL_TRY(ssh_open_session(app, std::move(login), stop->give_up(), stop->connect_cancel()));
            return core::ssh::Terminal::open(std::move(connection), cols, rows);
        }();
        stop->connect_over();
        if (!opened && stop->stopped()) return fail(Error{"cancelled", {}, {}, 0});
        return opened;
    };
}

std::move_only_function<void()> session_job(lib::App& app, std::string id, std::shared_ptr<core::ssh::Terminal> terminal,
                                            std::shared_ptr<core::ssh::TerminalQueue> queue,
                                            std::weak_ptr<SshSessions> table, std::uint64_t serial) {
    return [&app, id = std::move(id), terminal = std::move(terminal), queue = std::move(queue),
            table = std::move(table), serial]() mutable {
        run_session(app, std::move(id), std::move(terminal), std::move(queue), std::move(table), serial);
    };
}

std::move_only_function<void()> drop_job(std::shared_ptr<core::ssh::Terminal> terminal) {
    return [terminal = std::move(terminal)]() mutable { terminal.reset(); };
}

// A terminal that is not kept: closed on its own thread, which is joined off the runtime.
void drop_later(lib::App& app, std::unique_ptr<core::ssh::SessionThread> thread,
                std::shared_ptr<core::ssh::Terminal> terminal) {
    (void)thread->run(drop_job(std::move(terminal)));
    std::shared_ptr<core::ssh::SessionThread> held(std::move(thread));
    app.runtime().blocking().post([held]() mutable { held.reset(); });
}

boost::asio::awaitable<CommandResult> ssh_connect(CommandContext& ctx, std::string session_id, std::string host,
                                                  std::uint16_t port, std::string username,
                                                  std::optional<Secret> password,
                                                  std::optional<Secret> private_key, std::uint32_t cols,
                                                  std::uint32_t rows) {
    lib::App& app = ctx.app();
    auto table = sessions_of(app);
    if (!table) co_return fail(no_state());
    table->reap();
    auto thread = core::ssh::SessionThread::start("ssh-term");
    if (!thread) co_return fail(thread.error());
    // A close of the id from here on gives this connect up.
    const auto stop = table->connect_begin(session_id);
    auto opened = co_await core::ctx::async_join((*thread)->run(connect_job(app, std::move(host), port,
                                                                            std::move(username), std::move(password),
                                                                            std::move(private_key), cols, rows,
                                                                            stop)));
    if (!opened || !*opened) table->connect_failed(session_id, stop.get());
    if (!opened) co_return fail("internal", opened.error().what);
    if (!*opened) co_return fail(opened->error());
    auto queue = core::ssh::TerminalQueue::create();
    if (!queue) {
        table->connect_failed(session_id, stop.get());
        co_return fail(queue.error());
    }

    const std::uint64_t serial = table->next_serial();
    core::ssh::SessionThread& runner = **thread;
    if (!table->insert(session_id, TerminalSender(*queue), std::move(*thread), serial, stop.get())) {
        // Closed while it connected: nothing is kept or sent under the id, which a newer session may hold.
        drop_later(app, std::move(*thread), std::move(**opened));
        co_return fail(Error{"cancelled", {}, {}, 0});
    }
    runner.run(session_job(app, session_id, std::move(**opened), *queue, table, serial));
    co_return lib::Reply();
}

// Queue operations: quick, no network.
boost::asio::awaitable<CommandResult> ssh_write(CommandContext& ctx, std::string session_id, std::string data) {
    auto table = sessions_of(ctx.app());
    if (!table) co_return fail(Error::message("Oturum bulunamadı"));
    switch (table->write(session_id, std::move(data))) {
        case SshSessions::Write::Queued: co_return lib::Reply();
        case SshSessions::Write::NotFound: co_return fail(Error::message("Oturum bulunamadı"));
        case SshSessions::Write::Closed: co_return fail(Error::message("Oturum kapalı"));
        case SshSessions::Write::Full: co_return fail(Error::message(std::string(k_input_full)));
    }
    co_return lib::Reply();
}

boost::asio::awaitable<CommandResult> ssh_resize(CommandContext& ctx, std::string session_id, std::uint32_t cols,
                                                 std::uint32_t rows) {
    if (auto table = sessions_of(ctx.app())) table->resize(session_id, cols, rows);
    co_return lib::Reply();
}

// The page's flow control: its terminal shows output later than it takes it, so it says when to hold.
boost::asio::awaitable<CommandResult> ssh_pause_output(CommandContext& ctx, std::string session_id, bool paused) {
    if (auto table = sessions_of(ctx.app())) table->pause_output(session_id, paused);
    co_return lib::Reply();
}

boost::asio::awaitable<CommandResult> ssh_close(CommandContext& ctx, std::string session_id) {
    if (auto table = sessions_of(ctx.app())) table->close(session_id);
    co_return lib::Reply();
}

CommandResult read_key_file(lib::App& app, const std::string& path) {
    // Read through what the guard holds: a folder of the path swapped for a link after the check
    // cannot lead the read outside the grant.
    auto held = pathguard::pathguard_hold(app, path);
    if (!held && held.error().os_errno != 0)
        return fail(Error::message("Dosya okunamadı: " + held.error().text()));
    if (!held) return fail(held.error());
    auto text = read_key_text(held->io_path());
    if (!text) return fail(text.error());
    k_log.info("ssh: anahtar dosyası okundu ({} bayt)", text->size());
    return lib::Reply(lib::ReplyJson(std::move(*text)));
}

core::ctx::Pending<CommandResult> read_key_file_later(lib::App& app, std::string path) {
    core::ctx::Completer<CommandResult> done;
    auto pending = done.pending();
    app.runtime().blocking().post([&app, path = std::move(path), done = std::move(done)]() mutable {
        done.set(read_key_file(app, path));
    });
    return pending;
}

// Reads a file: on the blocking pool.
boost::asio::awaitable<CommandResult> ssh_read_key_file(CommandContext& ctx, std::string path) {
    auto joined = co_await core::ctx::async_join(read_key_file_later(ctx.app(), std::move(path)));
    if (!joined) co_return fail("internal", joined.error().what);
    co_return std::move(*joined);
}

}  // namespace

void register_terminal_commands(lib::CommandTable& t) {
    lib::add_async(t, "ssh_connect", ssh_connect, arg<std::string>("sessionId"), arg<std::string>("host"),
                   arg<std::uint16_t>("port"), arg<std::string>("username"),
                   lib::optional_secret_arg("password"), lib::optional_secret_arg("privateKey"),
                   arg<std::uint32_t>("cols"), arg<std::uint32_t>("rows"));
    lib::add_async(t, "ssh_write", ssh_write, arg<std::string>("sessionId"), arg<std::string>("data"));
    lib::add_async(t, "ssh_resize", ssh_resize, arg<std::string>("sessionId"), arg<std::uint32_t>("cols"),
                   arg<std::uint32_t>("rows"));
    lib::add_async(t, "ssh_pause_output", ssh_pause_output, arg<std::string>("sessionId"), arg<bool>("paused"));
    lib::add_async(t, "ssh_close", ssh_close, arg<std::string>("sessionId"));
    lib::add_async(t, "ssh_read_key_file", ssh_read_key_file, arg<std::string>("path"));
}

}  // namespace velorn::app::ssh
