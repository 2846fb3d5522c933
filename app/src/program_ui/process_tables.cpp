#include "app/src/program_ui/process_tables.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>

#include "core/src/base/log.hpp"

namespace velorn::app::program_ui {
namespace {
constexpr log::Target k_log{"app_lib::program_ui::bg"};
}

void ProgramChild::reap() {
    if (m_pid <= 0) return;
    const pid_t pid = std::exchange(m_pid, -1);
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return;  // it had ended: collected
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

void ProgramProcesses::add_ui(const std::string& id, ProgramChild child) {
    std::lock_guard lock(m_ui_mutex);
    m_ui.insert_or_assign(id, std::move(child));
}

void ProgramProcesses::set_ui_endpoint(const std::string& id, std::string endpoint) {
    std::lock_guard lock(m_endpoint_mutex);
    m_endpoints[id] = std::move(endpoint);
}

void ProgramProcesses::add_background(const std::string& id, BackgroundPart part) {
    std::lock_guard lock(m_bg_mutex);
    m_bg.insert_or_assign(id, std::move(part));
}

std::vector<std::pair<std::string, ProgramChild>> ProgramProcesses::drain_ui() {
    std::lock_guard lock(m_ui_mutex);
    std::vector<std::pair<std::string, ProgramChild>> out;
    for (auto& [id, child] : m_ui) out.emplace_back(id, std::move(child));
    m_ui.clear();
    return out;
}

void ProgramProcesses::clear_ui_endpoints() {
    std::lock_guard lock(m_endpoint_mutex);
    m_endpoints.clear();
}

bool ProgramProcesses::has_ui_endpoint(const std::string& id) const {
    std::lock_guard lock(m_endpoint_mutex);
    return m_endpoints.contains(id);
}

bool ProgramProcesses::has_ui(const std::string& id) const {
    std::lock_guard lock(m_ui_mutex);
    return m_ui.contains(id);
}

std::optional<ProgramChild> ProgramProcesses::take_ui(const std::string& id) {
    std::lock_guard lock(m_ui_mutex);
    auto node = m_ui.extract(id);
    if (node.empty()) return std::nullopt;
    return std::move(node.mapped());
}

std::optional<BackgroundPart> ProgramProcesses::take_background(const std::string& id) {
    std::lock_guard lock(m_bg_mutex);
    auto node = m_bg.extract(id);
    if (node.empty()) return std::nullopt;
    return std::move(node.mapped());
}

bool ProgramProcesses::has_background(const std::string& id) const {
    std::lock_guard lock(m_bg_mutex);
    return m_bg.contains(id);
}

std::vector<std::pair<std::string, BackgroundPart>> ProgramProcesses::drain_background() {
    std::lock_guard lock(m_bg_mutex);
    std::vector<std::pair<std::string, BackgroundPart>> out;
    for (auto& [id, part] : m_bg) out.emplace_back(id, std::move(part));
    m_bg.clear();
    return out;
}

void ProgramProcesses::set_quit_requester(std::function<void(const std::string&)> requester) {
    std::lock_guard lock(m_hooks_mutex);
    m_quit = std::move(requester);
}

std::function<void(const std::string&)> ProgramProcesses::quit_requester() const {
    std::lock_guard lock(m_hooks_mutex);
    return m_quit;
}

void ProgramProcesses::set_pid_reused(std::function<bool(pid_t)> check) {
    std::lock_guard lock(m_hooks_mutex);
    m_reused = std::move(check);
}

bool ProgramProcesses::pid_reused(pid_t pid) const {
    std::lock_guard lock(m_hooks_mutex);
    return m_reused && m_reused(pid);
}

void bg_stop_process(const ProgramProcesses& tables, pid_t pid) {
    if (pid == 0 || pid == 1 || tables.pid_reused(pid)) {
        k_log.warn("[program-bg] {}: süreç değişmiş (pid yeniden kullanılmış), durdurulmadı", pid);
        return;
    }
    ::kill(pid, SIGKILL);
}

}  // namespace velorn::app::program_ui
