// g++ 12 reports the coroutine frames' delete as mismatched (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "app/src/link/audit_commands.hpp"

#include <nlohmann/json.hpp>

#include "app/src/lib/command_register.hpp"
#include "core/src/link/audit/audit_page.hpp"
#include "core/src/link/start/link_core_start.hpp"

namespace velorn::app::link {
namespace {

using lib::arg;
using lib::CommandContext;
using lib::CommandResult;
namespace audit = core::link::audit;

CommandResult audit_body(const audit::AuditQuery& query) {
    // Before the link services start there is no folder, and nothing has been written yet.
    audit::AuditLines lines;
    if (const auto folder = core::link::start::link_data_folder()) {
        auto read = audit::read_audit_log(*folder);
        if (!read) return fail(Error::message("io_error: " + read.error().text()));
        lines = std::move(*read);
    }
    return lib::Reply(audit::audit_page_json(audit::audit_page(lines, query)));
}

// The log is read off the user-interface thread: it can hold a mebibyte of lines.
boost::asio::awaitable<CommandResult> link_audit(CommandContext& ctx, std::optional<std::int64_t> device_id,
                                                 std::optional<std::string> event, std::optional<std::uint32_t> skip,
                                                 std::optional<std::uint32_t> limit) {
    if (!ctx.from_main()) return lib::run_blocking([]() -> CommandResult { return fail(Error::message("forbidden")); });
    audit::AuditQuery query{device_id, std::move(event), skip.value_or(0),
                            limit.value_or(static_cast<std::uint32_t>(audit::k_audit_page_default))};
    return lib::run_blocking([query = std::move(query)]() -> CommandResult { return audit_body(query); });
}

}  // namespace

void register_audit_commands(lib::CommandTable& table) {
    lib::add_async(table, "link_audit", link_audit, arg<std::optional<std::int64_t>>("deviceId"),
                  arg<std::optional<std::string>>("event"), arg<std::optional<std::uint32_t>>("skip"),
                  arg<std::optional<std::uint32_t>>("limit"));
}

}  // namespace velorn::app::link
