#pragma once
// Timestamps of the steps a call takes through the process, for measuring. With VELORN_CALL_TRACE
// naming a file at start, every mark appends "<CLOCK_MONOTONIC ns> <thread id> <step> [<uri>]" to it; without,
// a mark costs a load and a branch. Any thread.

#include <string_view>

namespace velorn::shell {

namespace detail {
extern const int g_call_trace_fd;  // -1: off
void call_trace_write(std::string_view step, std::string_view uri) noexcept;
}  // namespace detail

inline bool call_trace_on() noexcept { return detail::g_call_trace_fd >= 0; }

inline void call_trace_mark(std::string_view step) noexcept {
    if (detail::g_call_trace_fd >= 0) [[unlikely]]
        detail::call_trace_write(step, {});
}

// A step of the request for `uri` (a scheme request's address), for steps off its callback.
inline void call_trace_mark(std::string_view step, std::string_view uri) noexcept {
    if (detail::g_call_trace_fd >= 0) [[unlikely]]
        detail::call_trace_write(step, uri);
}

}  // namespace velorn::shell
