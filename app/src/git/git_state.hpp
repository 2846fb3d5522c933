#pragma once
// The git client's shared state: the running operations (id to cancel flag), the folders an operation
// is working in, and the lock around the clone registry. Each lock is held for one map or set step.

#include <atomic>
#include <condition_variable>
#include <utility>
#include <filesystem>
#include <memory>
#include <mutex>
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
    OpRegistration(GitState& state, std::string id, CancelFlag flag)
        : m_state(&state), m_id(std::move(id)), m_flag(std::move(flag)) {}
    OpRegistration(OpRegistration&& other) noexcept
        : m_state(std::exchange(other.m_state, nullptr)), m_id(std::move(other.m_id)), m_flag(std::move(other.m_flag)) {}
    OpRegistration& operator=(OpRegistration&&) = delete;
    ~OpRegistration();

private:
    GitState* m_state;
    std::string m_id;
    CancelFlag m_flag;
};

class GitState {
public:
    // Fails with "busy_local" when an operation already works in the folder (paths compared part by part).
    GitResult<BusyMark> busy_acquire(const std::filesystem::path& folder);

    // Registers `flag` under the sanitised id; a later registration under the same id takes over the id.
    // `with_token`: the operation carries the user's token.
    OpRegistration register_op(std::string id, CancelFlag flag, bool with_token = false);
    // Sets the flag registered under `id` exactly as given; nothing when none.
    void cancel(const std::string& id);
    // At exit: sets the flag of every running operation (also those whose id a later call took over)
    // and of every one registered from now on, then waits until none runs.
    void stop_all();
    // Signing out: sets the flag of every running operation that carries the user's token; the others
    // (a host of another service, a public repository) go on. Does not wait.
    void cancel_with_token();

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
    std::mutex m_busy_mutex;
    std::vector<std::filesystem::path> m_busy_folders;
    std::mutex m_registry;
};

}  // namespace velorn::app::git
