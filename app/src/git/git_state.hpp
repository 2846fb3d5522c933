#pragma once
// The git client's shared state: the running operations (id to cancel flag), the folders an operation
// is working in, and the lock around the clone registry. Each lock is held for one map or set step.

#include <atomic>
#include <condition_variable>
#include <utility>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/src/git/git_error.hpp"

namespace velorn::app::git {

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

class GitState;

// Marks one folder busy while it lives.
class BusyMark {
public:
    BusyMark(GitState& state, std::filesystem::path path) : m_state(&state), m_path(std::move(path)) {}
    BusyMark(BusyMark&& other) noexcept : m_state(std::exchange(other.m_state, nullptr)), m_path(std::move(other.m_path)) {}
    BusyMark& operator=(BusyMark&&) = delete;
    ~BusyMark();

private:
    GitState* m_state;
    std::filesystem::path m_path;
};

// One registration in the operation table; removes only its own entry.
class OpRegistration {
public:
    OpRegistration(GitState& state, std::string id, CancelFlag flag, bool signed_out = false)
        : m_state(&state), m_id(std::move(id)), m_flag(std::move(flag)), m_signed_out(signed_out) {}
    OpRegistration(OpRegistration&& other) noexcept
        : m_state(std::exchange(other.m_state, nullptr)), m_id(std::move(other.m_id)), m_flag(std::move(other.m_flag)),
          m_signed_out(other.m_signed_out) {}
    OpRegistration& operator=(OpRegistration&&) = delete;
    ~OpRegistration();

    // The operation carries a token given before a sign-out that has run since: it is cancelled.
    bool signed_out() const { return m_signed_out; }

private:
    GitState* m_state;
    std::string m_id;
    CancelFlag m_flag;
    bool m_signed_out = false;
};

class GitState {
public:
    // Fails with "busy_local" when an operation already works in the folder (paths compared part by part).
    GitResult<BusyMark> busy_acquire(const std::filesystem::path& folder);

    // Registers `flag` under the sanitised id; a later registration under the same id takes over the id.
    // `with_token`: the operation carries the user's token; `sign_outs`, the count of sign-outs when
    // its command was given the token: after a sign-out since, the flag is set at once.
    OpRegistration register_op(std::string id, CancelFlag flag, bool with_token = false,
                               std::optional<std::uint64_t> sign_outs = std::nullopt);
    // Sets the flag registered under `id` exactly as given; nothing when none.
    void cancel(const std::string& id);
    // At exit: sets the flag of every running operation (also those whose id a later call took over)
    // and of every one registered from now on, then waits until none runs.
    void stop_all();
    // Signing out: sets the flag of every running operation that carries the user's token; the others
    // (a host of another service, a public repository) go on. Does not wait.
    void cancel_with_token();
    // How many sign-outs have run; read by a command as it is given the token.
    std::uint64_t sign_out_count();

    std::mutex& registry_lock() { return m_registry; }

private:
    friend class BusyMark;
    friend class OpRegistration;

    std::mutex m_ops_mutex;
    std::condition_variable m_ops_ended;
    std::unordered_map<std::string, CancelFlag> m_running_ops;
    std::vector<CancelFlag> m_live_ops;  // every registration not yet ended, by its flag
    std::vector<CancelFlag> m_token_ops;  // those of them that carry the user's token
    bool m_stopping = false;
    std::uint64_t m_sign_outs = 0;
    std::mutex m_busy_mutex;
    std::vector<std::filesystem::path> m_busy_folders;
    std::mutex m_registry;
};

}  // namespace velorn::app::git
