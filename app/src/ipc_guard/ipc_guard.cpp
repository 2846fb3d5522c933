#include "app/src/ipc_guard/ipc_guard.hpp"

#include <cstdint>

#include "app/src/ipc_guard/window_policy.hpp"
#include "app/src/ext/secure_session/session.hpp"
#include "app/src/ext/sync_files/rules.hpp"
#include "app/src/lib/command_table.hpp"
#include "app/src/transfer/upload/resume_rec.hpp"
#include "core/src/base/dialog_text.hpp"
#include "core/src/base/log.hpp"
#include "shell/include/call_trace.hpp"

namespace velorn::app::ipc_guard {
namespace {

constexpr log::Target k_log{"app_lib::ipc_guard"};
constexpr const char* k_forbidden = "\"forbidden\"";

constexpr std::uint64_t base64_size(std::uint64_t bytes) { return (bytes + 2) / 3 * 4; }
constexpr std::uint64_t k_other_args = 64 * 1024;
static_assert(k_max_call_body == base64_size(ext::secure_session::k_max_file_bytes) + k_other_args);
static_assert(base64_size(ext::sync_files::k_max_content) + k_other_args <= k_max_call_body);
static_assert(base64_size(transfer::upload::k_max_chunk_size) + k_other_args <= k_max_call_body);

// The refused name as the log shows it: the page chose it, so it is cut after the longest command
// name and what would hide or reorder the line is written as codes.
std::string logged_command(std::string_view command) {
    return dialog_text_cut(command, lib::CommandTable::k_max_name);
}

}  // namespace

std::optional<std::string> usable_origin(const shell::InvokeCall& call) {
    auto origin = shell::find_header(call.headers, "origin");
    if (!origin) return std::nullopt;
    for (unsigned char c : *origin) {
        if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::nullopt;
    }
    return std::string(*origin);
}

bool IpcGuard::refused(const shell::InvokeCall& call) {
    // The bridge calls one address; a page that names another host is not calling through it.
    if (call.host != shell::k_ipc_host) {
        k_log.warn("[ipc-guard] komut reddedildi (pencere {}, ana makine {}): {}", call.window_label,
                   logged_command(call.host), logged_command(call.command));
        call.resolver->reject(k_forbidden);
        return true;
    }
    if (!window_may_invoke(call.window_label, call.command)) {
        k_log.warn("[ipc-guard] komut reddedildi (pencere {}): {}", call.window_label, logged_command(call.command));
        call.resolver->reject(k_forbidden);
        return true;
    }
    std::optional<lib::Url> page;
    const auto origin = usable_origin(call);
    // The verdict on the page and the Origin depends on their texts alone (the window's right to the
    // command was looked at above).
    const bool known = origin && call.page_url && !m_allowed_page.empty() && *call.page_url == m_allowed_page &&
                       *origin == m_allowed_origin;
    Verdict verdict = Verdict::Allowed;
    if (!known) {
        if (call.page_url) page = lib::Url::parse(*call.page_url);
        verdict = origin_allowed(call.window_label, call.command, page, origin, std::nullopt, m_form);
        if (verdict == Verdict::Allowed && origin && call.page_url) {
            m_allowed_page = *call.page_url;
            m_allowed_origin = *origin;
        }
    }
    // Only the bridge's POST counts, and the engine puts an Origin on every one. A request without
    // them (an image, a link, a no-cors GET from a sandboxed frame) never says which page sent it.
    if (verdict == Verdict::Allowed && (call.method != "POST" || !origin)) verdict = Verdict::OriginRefused;
    if (verdict != Verdict::Allowed) {
        if (!page && call.page_url) page = lib::Url::parse(*call.page_url);
        k_log.warn("[ipc-guard] komut reddedildi (pencere {}, adres {}, Origin {}): {}", call.window_label,
                   ipc_guard_origin_text(page), origin.value_or("-"), logged_command(call.command));
        call.resolver->reject(k_forbidden);
        return true;
    }
    return false;
}

bool IpcGuard::on_head(shell::InvokeCall& call) {
    shell::call_trace_mark("ipc.guard");
    return !refused(call);
}

void IpcGuard::on_too_large(shell::InvokeCall call) {
    k_log.warn("[ipc-guard] komut reddedildi (pencere {}, gövde {} baytı aşıyor): {}", call.window_label, m_max_body,
               logged_command(call.command));
    call.resolver->reject(k_forbidden);
}

bool IpcGuard::on_invoke(shell::InvokeCall call) {
    shell::call_trace_mark("ipc.guard");
    if (refused(call)) return true;
    // A call of the message road comes whole; its body keeps to the same bound.
    if (call.body.size() > m_max_body) {
        on_too_large(std::move(call));
        return true;
    }
    shell::call_trace_mark("ipc.allowed");
    return m_dispatcher.invoke_dispatch(std::move(call));
}

}  // namespace velorn::app::ipc_guard
