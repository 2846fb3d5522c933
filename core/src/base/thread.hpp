#pragma once
// Named threads with an owner. Linux shows at most 15 characters of a thread's name; the full name
// stays readable through current_thread_name() for logs.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/src/base/error.hpp"

namespace velorn {

inline constexpr std::size_t k_default_thread_stack = 2 * 1024 * 1024;
// Environment override of the stack size for threads started without an explicit one.
inline constexpr const char* k_thread_stack_env = "VELORN_THREAD_STACK";

// Decimal digits with an optional leading '+', fitting the machine word; anything else is no override.
std::optional<std::size_t> parse_stack_override(std::string_view text);

// The stack size for threads started without one: the override read once per process, else 2 MiB.
std::size_t default_thread_stack();

// The name the calling thread was started with ("main" for the process's first thread if unnamed).
std::string current_thread_name();
// Names the calling thread (for threads not started through NamedThread).
void set_current_thread_name(std::string_view name);

// A thread with a name and an owner: the destructor joins unless detach() was called. Each has an
// alternate signal stack of its own while its body runs, so a fault that overflows its stack is handled.
class NamedThread {
public:
    NamedThread() = default;
    NamedThread(NamedThread&&) noexcept;
    NamedThread& operator=(NamedThread&&) noexcept;
    ~NamedThread();

    // Starts `body` on a new thread with the given name and stack (the default stack when none).
    static Result<NamedThread> spawn(std::string name, std::function<void()> body,
                                     std::optional<std::size_t> stack = std::nullopt);

    bool joinable() const { return m_handle != 0; }
    // True on the thread itself, which must not join it.
    bool is_current() const;
    void join();
    void detach();

private:
    unsigned long m_handle = 0;  // pthread_t
};

// Ends the process with a message on standard error: for start-up failures nothing can recover from.
[[noreturn]] void fatal(std::string_view message);

}  // namespace velorn
