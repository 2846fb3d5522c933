#include "app/src/programs/ui/process_tables.hpp"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "core/src/base/log.hpp"

namespace velorn::app::programs::ui {

ProgramChild::ProgramChild(pid_t pid) : m_own(true) {
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd >= 0) m_held = platform::HeldProcess::from_descriptor(fd, static_cast<std::uint32_t>(pid));
    if (auto info = platform::process_info(static_cast<std::uint32_t>(pid))) m_start = info->start_time;
    m_group.leader = static_cast<std::uint32_t>(pid);
    m_group.leader_start = m_start;
}

ProgramChild::ProgramChild(platform::HeldProcess held, bool own_child, std::uint64_t start_time,
                           platform::ProgramGroup group)
    : m_held(std::move(held)), m_own(own_child), m_start(start_time), m_group(std::move(group)) {}

ProgramChild& ProgramChild::operator=(ProgramChild&& o) noexcept {
    if (this != &o) {
        reap();
        m_held = std::move(o.m_held);
        o.m_held.reset();
        m_own = o.m_own;
        m_start = o.m_start;
        m_group = o.m_group;
    }
    return *this;
}

bool ProgramChild::running() const { return m_held && !m_held->ended(); }

std::optional<platform::HeldProcess> ProgramChild::release() {
    auto held = std::exchange(m_held, std::nullopt);
    if (!m_own) return std::nullopt;
    return held;
}

void ProgramChild::reap(std::chrono::milliseconds grace) {
    if (!m_held) return;
    auto held = std::move(*m_held);
    m_held.reset();
    // What it started goes with it, also after it ended itself.
    if (m_group.leader != 0) platform::program_groups_end({m_group}, held.ended() ? std::chrono::milliseconds(0) : grace);
    if (!held.ended()) {
        held.signal(SIGKILL);
        // A child always ends after SIGKILL; an adopted process that hangs in the kernel is left.
        held.wait_ended(m_own ? std::chrono::hours(24) : std::chrono::seconds(5));
    }
    if (m_own) held.collect();
}

void ProgramProcesses::add_ui(const std::string& id, ProgramChild child, std::optional<std::string> token) {
    std::lock_guard lock(m_ui_mutex);
    m_ui.insert_or_assign(id, UiEntry{std::move(child), std::move(token)});
}

void ProgramProcesses::set_ui_endpoint(const std::string& id, UiTarget endpoint) {
    std::lock_guard lock(m_endpoint_mutex);
    m_endpoints[id] = std::move(endpoint);
}

std::optional<UiTarget> ProgramProcesses::ui_endpoint(const std::string& id) const {
    std::lock_guard lock(m_endpoint_mutex);
    auto it = m_endpoints.find(id);
    if (it == m_endpoints.end()) return std::nullopt;
    return it->second;
}

bool ProgramProcesses::take_ui_endpoint(const std::string& id) {
    std::lock_guard lock(m_endpoint_mutex);
    return m_endpoints.erase(id) > 0;
}

void ProgramProcesses::add_background(const std::string& id, BackgroundPart part) {
    std::lock_guard lock(m_bg_mutex);
    m_bg.insert_or_assign(id, std::move(part));
}

std::vector<std::pair<std::string, ProgramChild>> ProgramProcesses::drain_ui() {
    std::lock_guard lock(m_ui_mutex);
    std::vector<std::pair<std::string, ProgramChild>> out;
    for (auto& [id, entry] : m_ui) out.emplace_back(id, std::move(entry.child));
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

std::optional<std::optional<std::string>> ProgramProcesses::ui_running(const std::string& id) {
    std::optional<UiEntry> ended;
    std::lock_guard lock(m_ui_mutex);
    auto it = m_ui.find(id);
    if (it == m_ui.end()) return std::nullopt;
    if (it->second.child.running()) return it->second.token;
    // Collects the ended child: it has ended, so this does not wait.
    it->second.child.reap();
    m_ui.erase(it);
    return std::nullopt;
}

bool ProgramProcesses::has_ui(const std::string& id) { return ui_running(id).has_value(); }

std::uint32_t ProgramProcesses::ui_pid(const std::string& id) const {
    std::lock_guard lock(m_ui_mutex);
    auto it = m_ui.find(id);
    return it == m_ui.end() || it->second.child.pid() <= 0 ? 0 : static_cast<std::uint32_t>(it->second.child.pid());
}

std::optional<platform::ProgramGroup> ProgramProcesses::ui_group(const std::string& id) const {
    std::lock_guard lock(m_ui_mutex);
    auto it = m_ui.find(id);
    if (it == m_ui.end() || it->second.child.pid() <= 0) return std::nullopt;
    return it->second.child.group();
}

std::vector<platform::ProgramGroup> ProgramProcesses::groups_of(const std::string& id) const {
    std::vector<platform::ProgramGroup> out;
    if (auto g = ui_group(id)) out.push_back(*g);
    std::lock_guard lock(m_bg_mutex);
    if (auto it = m_bg.find(id); it != m_bg.end() && it->second.child && it->second.child->pid() > 0)
        out.push_back(it->second.child->group());
    return out;
}

std::optional<ProgramChild> ProgramProcesses::take_ui(const std::string& id) {
    std::lock_guard lock(m_ui_mutex);
    auto node = m_ui.extract(id);
    if (node.empty()) return std::nullopt;
    return std::move(node.mapped().child);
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

void ProgramProcesses::release_child(ProgramChild child) {
    if (auto held = child.release()) m_reaper.hand_over(std::move(*held));
}

void ProgramProcesses::set_bg_timing(BgTiming timing) {
    std::lock_guard lock(m_threads_mutex);
    m_timing = timing;
}

BgTiming ProgramProcesses::bg_timing() const {
    std::lock_guard lock(m_threads_mutex);
    return m_timing;
}

bool ProgramProcesses::bg_sleep(std::chrono::milliseconds d) {
    std::unique_lock lock(m_threads_mutex);
    return !m_threads_wake.wait_for(lock, d, [&] { return m_closing; });
}

bool ProgramProcesses::bg_closing() const {
    std::lock_guard lock(m_threads_mutex);
    return m_closing;
}

bool ProgramProcesses::add_bg_thread(NamedThread thread) {
    std::unique_lock lock(m_threads_mutex);
    if (m_closing) {
        lock.unlock();
        thread.join();
        return false;
    }
    m_threads.push_back(std::move(thread));
    return true;
}

void ProgramProcesses::close_supervisors() {
    std::vector<NamedThread> threads;
    {
        std::lock_guard lock(m_threads_mutex);
        m_closing = true;
        threads = std::move(m_threads);
        m_threads.clear();
    }
    m_threads_wake.notify_all();
    for (auto& t : threads) t.join();
    m_reaper.close();
}

void ProgramProcesses::set_quit_requester(std::function<void(const std::string&)> requester) {
    std::lock_guard lock(m_hooks_mutex);
    m_quit = std::move(requester);
}

std::function<void(const std::string&)> ProgramProcesses::quit_requester() const {
    std::lock_guard lock(m_hooks_mutex);
    return m_quit;
}

}  // namespace velorn::app::programs::ui
