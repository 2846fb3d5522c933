#pragma once
// Completion handlers that wait outside the io_context (on a Pending) still belong to it: when the
// io_context goes away they are destroyed with it, which ends the coroutines waiting in them, and a
// value that arrives later is dropped instead of being posted to an io_context that no longer exists.

#include <boost/asio/execution_context.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace velorn::core::ctx {

class ParkedHandlers final : public boost::asio::execution_context::service {
public:
    using key_type = ParkedHandlers;
    static inline boost::asio::execution_context::id id;

    struct State {
        std::mutex mutex;
        bool closed = false;
        std::uint64_t next = 0;
        std::map<std::uint64_t, std::function<void()>> drops;  // destroys a parked handler
    };

    explicit ParkedHandlers(boost::asio::execution_context& context)
        : boost::asio::execution_context::service(context), m_state(std::make_shared<State>()) {}

    const std::shared_ptr<State>& state() const { return m_state; }

private:
    void shutdown() override {
        std::map<std::uint64_t, std::function<void()>> drops;
        {
            std::lock_guard lock(m_state->mutex);
            m_state->closed = true;
            drops.swap(m_state->drops);
        }
        for (auto& [token, drop] : drops) drop();
    }

    std::shared_ptr<State> m_state;
};

}  // namespace velorn::core::ctx
