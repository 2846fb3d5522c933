#pragma once
// What a job needs before any request: its kind accepted, its class (read or write) by the read-only
// policies, the fields a write confirmation shows and the detail a read confirmation shows.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/src/agent/jobs/record.hpp"
#include "core/src/base/error.hpp"

namespace velorn::app::agent::jobs {

struct DispatchPlan {
    bool read = false;
    std::optional<std::string> reason;                         // the policy code of a write
    std::vector<std::pair<std::string, std::string>> fields;  // a write's (label, value) pairs
    std::optional<std::string> detail;                         // a read's detail
    std::optional<std::string> path;                           // an sftp_ read's path
};

bool is_agent_job_kind(std::string_view kind);

inline constexpr std::string_view k_err_nul_path = "Yolda NUL karakteri var; iş çalıştırılmadı";
inline constexpr std::string_view k_err_nul_command = "Komutta NUL karakteri var; iş çalıştırılmadı";

// The first n characters (Unicode scalar values) followed by "…" when the text is longer.
std::string text_clip_chars(const std::string& text, std::size_t n);

// Fails with "Bilinmeyen iş: {kind}", "İşte bağlantı yok", `k_err_nul_path` (an SFTP path or new path
// holding a NUL), `k_err_nul_command` (an SSH command holding one), "command yok" or "query yok".
Result<DispatchPlan> agent_dispatch_plan(const AgentJob& job);

// The confirmation data of a write job: {jobKind, connectionName, target, fields, reason}, the name as
// the dialog is to show it.
nlohmann::ordered_json agent_job_confirm_data(const AgentJob& job, const DispatchPlan& plan,
                                              std::string_view connection_name, const std::string& target);

}  // namespace velorn::app::agent::jobs
