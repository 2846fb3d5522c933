#include "app/src/git/git_state.hpp"

#include <algorithm>

namespace velorn::app::git {
namespace {

std::vector<std::string> parts_of(const std::filesystem::path& p) {
    std::vector<std::string> out;
    for (const auto& part : p) {
        if (part.empty() || part == ".") continue;
        out.push_back(part.string());
    }
    return out;
}

bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b) { return parts_of(a) == parts_of(b); }

}  // namespace

BusyMark::~BusyMark() {
    if (!m_state) return;
    std::lock_guard lock(m_state->m_busy_mutex);
    auto& set = m_state->m_busy_folders;
    auto it = std::find_if(set.begin(), set.end(), [&](const auto& p) { return same_folder(p, m_path); });
    if (it != set.end()) set.erase(it);
}

OpRegistration::~OpRegistration() {
    if (!m_state) return;
    std::lock_guard lock(m_state->m_ops_mutex);
    auto it = m_state->m_running_ops.find(m_id);
    // A later call with the same id may have taken the entry over: it stays cancellable.
    if (it != m_state->m_running_ops.end() && it->second == m_flag) m_state->m_running_ops.erase(it);
    auto& live = m_state->m_live_ops;
    if (auto mine = std::find(live.begin(), live.end(), m_flag); mine != live.end()) live.erase(mine);
    auto& with_token = m_state->m_token_ops;
    if (auto mine = std::find(with_token.begin(), with_token.end(), m_flag); mine != with_token.end())
        with_token.erase(mine);
    m_state->m_ops_ended.notify_all();
}

GitResult<BusyMark> GitState::busy_acquire(const std::filesystem::path& folder) {
    std::lock_guard lock(m_busy_mutex);
    if (std::any_of(m_busy_folders.begin(), m_busy_folders.end(), [&](const auto& p) { return same_folder(p, folder); }))
        return git_fail("busy_local", std::string(k_msg_busy_local));
    m_busy_folders.push_back(folder);
    return BusyMark(*this, folder);
}

OpRegistration GitState::register_op(std::string id, CancelFlag flag, bool with_token,
                                     std::optional<std::uint64_t> sign_outs) {
    std::lock_guard lock(m_ops_mutex);
    // Under the lock the sign-out's cancel takes: either it sees this operation, or this sees it.
    const bool signed_out = with_token && sign_outs && *sign_outs != m_sign_outs;
    if (m_stopping || signed_out) flag->store(true);
    m_running_ops[id] = flag;
    m_live_ops.push_back(flag);
    if (with_token) m_token_ops.push_back(flag);
    return OpRegistration(*this, std::move(id), std::move(flag), signed_out);
}

void GitState::stop_all() {
    std::unique_lock lock(m_ops_mutex);
    m_stopping = true;
    for (const auto& flag : m_live_ops) flag->store(true);
    m_ops_ended.wait(lock, [&] { return m_live_ops.empty(); });
}

std::uint64_t GitState::sign_out_count() {
    std::lock_guard lock(m_ops_mutex);
    return m_sign_outs;
}

void GitState::cancel_with_token() {
    std::lock_guard lock(m_ops_mutex);
    ++m_sign_outs;
    for (const auto& flag : m_token_ops) flag->store(true);
}

void GitState::cancel(const std::string& id) {
    std::lock_guard lock(m_ops_mutex);
    auto it = m_running_ops.find(id);
    if (it != m_running_ops.end()) it->second->store(true);
}

}  // namespace velorn::app::git
