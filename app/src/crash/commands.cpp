#include "app/src/crash/commands.hpp"

#include "app/src/crash/monitor.hpp"
#include "app/src/lib/command_register.hpp"
#include "app/src/lib/product.hpp"
#include "platform/include/fault_catcher.hpp"

namespace velorn::app::crash {

using lib::CommandContext;
using lib::CommandResult;
using lib::CommandTable;
using lib::Reply;
using lib::arg;
using lib::k_product_version;

namespace {

using ojson = nlohmann::ordered_json;

// Largest report the front end may store, as compact JSON.
constexpr std::size_t k_max_front_end_report = 262'144;

std::shared_ptr<crash::CrashMonitor> monitor_of(CommandContext& ctx) {
    return ctx.app().states().get<crash::CrashMonitor>();
}

CommandResult crash_info(CommandContext& ctx) {
    auto m = monitor_of(ctx);
    const auto& facts = platform::os_facts();
    ojson info;
    info["installId"] = m ? m->store().read_install_id() : std::string();
    info["platform"] = facts.platform;
    info["osVersion"] = facts.os_version;
    info["arch"] = facts.arch;
    info["appVersion"] = k_product_version;
    info["enabled"] = m && m->store().reporting_enabled();
    info["dev"] = false;
    return info;
}

CommandResult crash_set_enabled(CommandContext& ctx, bool enabled) {
    // Reporting that stays on after the page turned it off is a failure, never a success.
    if (auto m = monitor_of(ctx)) {
        if (auto set = m->store().set_enabled(enabled); !set) return fail(set.error());
    }
    return Reply();
}

CommandResult crash_breadcrumb(CommandContext& ctx, std::string cat, std::string msg) {
    if (auto m = monitor_of(ctx)) m->add_breadcrumb(std::move(cat), std::move(msg));
    return Reply();
}

CommandResult crash_write(CommandContext& ctx, const ojson& report) {
    const std::string text = report.dump(-1, ' ', false, ojson::error_handler_t::replace);
    if (text.size() > k_max_front_end_report) return fail(Error::message("rapor çok büyük"));
    if (auto m = monitor_of(ctx)) {
        m->store().save_pending_report(
            text, ctx.from_main() ? crash::ReportSource::Main : crash::ReportSource::OtherWindow);
    }
    return Reply();
}

CommandResult crash_pending(CommandContext& ctx) {
    ojson list = ojson::array();
    auto m = monitor_of(ctx);
    if (!m || !m->store().reporting_enabled()) return list;
    for (auto& item : m->store().list_pending_reports()) {
        ojson entry;
        entry["id"] = std::move(item.id);
        entry["report"] = std::move(item.report);
        list.push_back(std::move(entry));
    }
    return list;
}

CommandResult crash_delete(CommandContext& ctx, const std::string& id) {
    if (auto m = monitor_of(ctx)) m->store().delete_report(id);
    return Reply();
}

CommandResult crash_clean_exit(CommandContext& ctx) {
    if (auto m = monitor_of(ctx)) m->mark_clean_exit();
    return Reply();
}

CommandResult crash_rearm(CommandContext& ctx) {
    if (auto m = monitor_of(ctx)) m->rearm();
    return Reply();
}

}  // namespace

void register_crash_commands(CommandTable& t) {
    add_sync(t, "crash_info", crash_info);
    add_sync(t, "crash_set_enabled", crash_set_enabled, arg<bool>("enabled"));
    add_sync(t, "crash_breadcrumb", crash_breadcrumb, arg<std::string>("cat"), arg<std::string>("msg"));
    add_sync(t, "crash_write", crash_write, arg<ojson>("report"));
    add_sync(t, "crash_pending", crash_pending);
    add_sync(t, "crash_delete", crash_delete, arg<std::string>("id"));
    add_sync(t, "crash_clean_exit", crash_clean_exit);
    add_sync(t, "crash_rearm", crash_rearm);
}

}  // namespace velorn::app::crash
