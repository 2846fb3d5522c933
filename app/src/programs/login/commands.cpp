#include "app/src/programs/login/commands.hpp"

#include "app/src/lib/app.hpp"
#include "app/src/lib/command_args.hpp"
#include "app/src/lib/command_register.hpp"
#include "app/src/programs/login/login_flow.hpp"
#include "core/src/base/json_int.hpp"

namespace velorn::app::programs::login {
namespace {

using lib::arg;
using lib::CommandContext;
using lib::CommandResult;
using lib::ReplyJson;

// The answer: {"approve", "scopes"?, "folderId"?} or [approve, scopes?, folderId?].
std::expected<AnswerMsg, std::string> answer_read(const OJson& a) {
    OJson approve, scopes, folder;
    if (a.is_array()) {
        if (a.empty() || a.size() > 3) return std::unexpected("one to three values");
        approve = a[0];
        if (a.size() > 1) scopes = a[1];
        if (a.size() > 2) folder = a[2];
    } else if (a.is_object()) {
        if (!a.contains("approve")) return std::unexpected("missing field `approve`");
        approve = a["approve"];
        if (a.contains("scopes")) scopes = a["scopes"];
        if (a.contains("folderId")) folder = a["folderId"];
    } else {
        return std::unexpected("expected an object");
    }
    AnswerMsg m;
    if (!approve.is_boolean()) return std::unexpected("`approve` must be a boolean");
    m.approve = approve.get<bool>();
    if (!scopes.is_null()) {
        if (!scopes.is_array()) return std::unexpected("`scopes` must be a list of texts");
        std::vector<std::string> list;
        for (const auto& s : scopes) {
            if (!s.is_string()) return std::unexpected("`scopes` must be a list of texts");
            list.push_back(s.get<std::string>());
        }
        m.scopes = std::move(list);
    }
    if (!folder.is_null()) {
        m.folderId = json_int64(folder);
        if (!m.folderId) return std::unexpected("`folderId` must be a 64-bit integer");
    }
    return m;
}

CommandResult login_pending(CommandContext& ctx) {
    if (!ctx.from_main()) return ReplyJson(OJson::array());
    return ReplyJson(login_pending_take(ctx.app()));
}

CommandResult login_ack(CommandContext& ctx, const std::string& id) {
    if (!ctx.from_main()) return fail(Error::message("forbidden"));
    login_pending_ack(ctx.app(), id);
    return ReplyJson(nullptr);
}

boost::asio::awaitable<CommandResult> login_answer_command(CommandContext& ctx, std::string id, OJson answer) {
    auto msg = answer_read(answer);
    const bool main = ctx.from_main();
    const std::string command(ctx.command());
    return lib::run_blocking([&app = ctx.app(), main, id, msg = std::move(msg), command]() mutable -> CommandResult {
        if (!msg) return fail(Error::message(lib::invalid_args_text("answer", command, msg.error())));
        if (!main) return fail(Error::message("forbidden"));
        const auto verdict = login_answer(app, id, std::move(*msg));
        if (!verdict.empty()) return fail(Error::message(verdict));
        return ReplyJson(nullptr);
    });
}

}  // namespace

void register_program_login_commands(lib::CommandTable& table) {
    lib::add_sync(table, "program_login_pending", login_pending);
    lib::add_sync(table, "program_login_ack", login_ack, arg<std::string>("id"));
    lib::add_async(table, "program_login_answer", login_answer_command, arg<std::string>("id"), arg<OJson>("answer"));
}

}  // namespace velorn::app::programs::login
