#include "app/src/ext/secure_session/commands.hpp"

#include "app/src/ext/mod/install_access.hpp"
#include "app/src/ext/secure_session/file_ops.hpp"
#include "app/src/ext/secure_session/read_pieces.hpp"
#include "app/src/lib/app.hpp"
#include "app/src/lib/command_register.hpp"
#include "core/src/net/service_http.hpp"

namespace velorn::app::ext::secure_session {
namespace {

using lib::CommandContext;
using lib::CommandResult;
using State = std::shared_ptr<core::secure::area::SecureState>;

CommandResult open_blocking(core::secure::area::SecureState& state, ExtState* ext, std::string token,
                            const nlohmann::json& raw) {
    // The token goes on every path, a refused argument's too.
    struct Wipe {
        std::string& s;
        ~Wipe() { core::secure::area::wipe_string(s); }
    } wipe{token};
    auto args = secure_open_args_from_json(raw);
    if (!args)
        return fail(Error::message("invalid args `args` for command `secure_session_open`: " + args.error().detail));
    auto client = core::net::service_http_client();
    if (!client) return fail(Error::message(client.error().text()));
    SecureFiles sf{state, SecureNet{**client, SystemClock::instance()}, ext};
    auto opened = secure_session_open(sf, token, *args);
    if (!opened) return fail(Error::message(opened.error().text()));
    return lib::ReplyJson(std::move(*opened));
}

boost::asio::awaitable<CommandResult> open_command(CommandContext& ctx, std::string token, const nlohmann::json& args,
                                                   const State& state) {
    auto ext = ctx.app().states().get<ExtState>();
    return lib::run_blocking([state, ext, token = std::move(token), args]() mutable {
        return open_blocking(*state, ext.get(), std::move(token), args);
    });
}

// One piece of a large read, for the main window's shell page that received the read's head. A refusal
// is the extension's error value, which the shell page hands on to the page as the read's outcome.
CommandResult piece_refusal(const sync_files::SyncError& e) {
    return fail(lib::json_rejection(e.to_json().dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)));
}

boost::asio::awaitable<CommandResult> read_piece_command(CommandContext& ctx, std::string ext_id, std::string handle,
                                                         std::int64_t read, std::int64_t index, const State& state) {
    std::optional<sync_files::SyncError> refused;
    if (!ctx.from_main()) {
        refused = sync_files::SyncError{"forbidden", "yalnız ana pencere", std::nullopt};
    } else if (read < 0 || index < 0) {
        refused = sync_files::SyncError{"bad_request", "parça yok", std::nullopt};
    }
    ReadPieceAsk ask{std::move(ext_id), std::move(handle), static_cast<std::uint64_t>(read),
                     static_cast<std::uint64_t>(index)};
    return lib::run_blocking([state, ask = std::move(ask), refused = std::move(refused)]() -> CommandResult {
        if (refused) return piece_refusal(*refused);
        auto piece = secure_read_piece(*state, ask);
        if (!piece) return piece_refusal(piece.error());
        // A JSON string: the text needs no escapes, so it is sent between its quotes without a copy.
        return lib::Reply::raw(std::vector<std::string>{"\"", std::move(*piece), "\""});
    });
}

CommandResult close_command(CommandContext&, const State& state) {
    secure_session_close(*state);
    return lib::ReplyJson(nullptr);
}

}  // namespace

void secure_session_close_unusable(lib::App& app) {
    auto secure = app.states().get<core::secure::area::SecureState>();
    auto ext = app.states().get<ExtState>();
    if (!secure || !ext) return;
    auto session = std::dynamic_pointer_cast<ExtSecureSession>(secure->session());
    if (!session) return;
    const auto install = ext_find_install(*ext, session->ext_id);
    if (install && ext_install_usable(*install)) return;
    secure_session_drop(*secure, session);
}

void register_secure_session_commands(lib::CommandTable& t) {
    const auto state = lib::state<core::secure::area::SecureState>("state");
    lib::add_async(t, "secure_session_open", open_command, lib::secret_arg("token"),
                   lib::arg<nlohmann::json>("args"), state);
    lib::add_sync(t, "secure_session_close", close_command, state);
    lib::add_async(t, "secure_session_read_piece", read_piece_command, lib::arg<std::string>("extId"),
                   lib::arg<std::string>("handle"), lib::arg<std::int64_t>("read"), lib::arg<std::int64_t>("index"),
                   state);
}

}  // namespace velorn::app::ext::secure_session
