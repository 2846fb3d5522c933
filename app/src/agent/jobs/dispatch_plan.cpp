#include "app/src/agent/jobs/dispatch_plan.hpp"

#include <algorithm>
#include <array>

#include "app/src/agent/jobs/args.hpp"
#include "app/src/agent/policy/policy.hpp"
#include "core/src/base/utf8.hpp"

namespace velorn::app::agent::jobs {

namespace {

constexpr std::array<std::string_view, 15> k_kinds{
    "sftp_list", "sftp_read", "sftp_fetch", "db_tables", "db_columns", "redis_get", "redis_keys", "db_query",
    "redis_command", "ssh_exec", "sftp_put", "sftp_write", "sftp_rename", "sftp_delete", "sftp_mkdir",
};

}  // namespace

bool is_agent_job_kind(std::string_view kind) {
    return std::find(k_kinds.begin(), k_kinds.end(), kind) != k_kinds.end();
}

// The most of a read's detail the confirmation shows.
constexpr std::size_t k_detail_chars = 600;

std::string text_clip_chars(const std::string& text, std::size_t n) {
    if (char_count(text) <= n) return text;
    return cut_chars(text, n) + "…";
}

Result<DispatchPlan> agent_dispatch_plan(const AgentJob& job) {
    const std::string& kind = job.kind;
    if (!is_agent_job_kind(kind)) return fail(Error::message("Bilinmeyen iş: " + kind));
    if (!job.connection_id) return fail(Error::message("İşte bağlantı yok"));
    const auto& args = job.args;
    const auto arg_or = [&](std::string_view name, std::string fallback) {
        return job_arg_str(args, name).value_or(std::move(fallback));
    };
    // The server is asked about a path up to its first NUL: one holding a NUL names another file than
    // the one a dialog would show.
    if (kind.starts_with("sftp_")) {
        for (const char* name : {"path", "newPath"}) {
            if (auto p = job_arg_str(args, name); p && p->find('\0') != std::string::npos)
                return fail(Error::message(std::string(k_err_nul_path)));
        }
    }
    DispatchPlan plan;
    plan.read = true;
    if (kind == "ssh_exec") {
        auto command = job_arg_str(args, "command");
        if (!command) return fail(Error::message("command yok"));
        // The server runs a command only up to its first NUL, while the dialog would show the whole.
        if (command->find('\0') != std::string::npos) return fail(Error::message(std::string(k_err_nul_command)));
        plan.read = false;
        plan.fields = {{"command", *command}};
    } else if (kind == "db_query") {
        auto query = job_arg_str(args, "query");
        if (!query) return fail(Error::message("query yok"));
        if (auto code = agent::policy::agent_sql_policy(*query)) {
            plan.read = false;
            plan.reason = std::string(*code);
            plan.fields = {{"query", *query}};
        } else {
            plan.detail = text_clip_chars(*query, k_detail_chars);
        }
    } else if (kind == "redis_command") {
        auto command = job_arg_str(args, "command");
        if (!command) return fail(Error::message("command yok"));
        if (auto code = agent::policy::agent_redis_policy(agent::policy::redis_split_args(*command))) {
            plan.read = false;
            plan.reason = std::string(*code);
            plan.fields = {{"command", *command}};
        } else {
            plan.detail = text_clip_chars(*command, k_detail_chars);
        }
    } else if (kind == "sftp_put") {
        plan.read = false;
        std::string file_id = arg_or("fileId", "");
        if (args.is_object() && args.contains("fileId") && args["fileId"].is_number_integer())
            file_id = args["fileId"].dump();
        plan.fields = {{"path", arg_or("path", ".")}, {"fileId", file_id}};
    } else if (kind == "sftp_write") {
        plan.read = false;
        const std::string content = arg_or("content", "");
        plan.fields = {{"path", arg_or("path", ".")},
                       {"size", std::to_string(content.size()) + " B"},
                       {"content", text_clip_chars(content, 4000)}};
    } else if (kind == "sftp_rename") {
        plan.read = false;
        plan.fields = {{"path", arg_or("path", ".")}, {"newPath", arg_or("newPath", "")}};
    } else if (kind == "sftp_delete" || kind == "sftp_mkdir") {
        plan.read = false;
        plan.fields = {{"path", arg_or("path", ".")}};
    } else if (kind == "db_columns" || kind == "redis_keys" || kind == "redis_get") {
        const char* name = kind == "db_columns" ? "table" : kind == "redis_keys" ? "pattern" : "key";
        if (auto text = job_arg_str(args, name)) plan.detail = text_clip_chars(*text, k_detail_chars);
    }
    if (plan.read && kind.starts_with("sftp_")) plan.path = arg_or("path", ".");
    return plan;
}

nlohmann::ordered_json agent_job_confirm_data(const AgentJob& job, const DispatchPlan& plan,
                                              std::string_view connection_name, const std::string& target) {
    nlohmann::ordered_json fields = nlohmann::ordered_json::array();
    for (const auto& [label, value] : plan.fields) fields.push_back({label, value});
    nlohmann::ordered_json data = nlohmann::ordered_json::object();
    data["jobKind"] = job.kind;
    data["connectionName"] = connection_name;
    data["target"] = target;
    data["fields"] = std::move(fields);
    data["reason"] = plan.reason ? nlohmann::ordered_json(*plan.reason) : nlohmann::ordered_json();
    return data;
}

}  // namespace velorn::app::agent::jobs
