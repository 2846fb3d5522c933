#include "app/src/ext/secure_session/secure_commands.hpp"

#include "app/src/ext/mod/install_access.hpp"
#include "app/src/ext/secure_session/file_ops.hpp"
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
}

}  // namespace velorn::app::ext::secure_session
