#pragma once
// A call made from a worker thread, as features make them, its answer awaited on the GTK thread (the
// test's own, which runs the loop meanwhile).

#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "core/src/base/error.hpp"
#include "tests/platform/gtk_loop.hpp"

namespace velorn::test {

// Past the longest a clipboard call waits by itself for another program (30 s for an owner's answer).
inline constexpr std::chrono::seconds k_gtk_answer_wait{90};

// Runs `call(done)` on a worker thread, then the GTK loop until `done` has run: what it was given, or
// "no answer" after `limit`. The answer is kept where `done` writes it for as long as `done` lives: one
// that comes after the wait gave up lands there, never in the frame of a call that has returned.
template <class T, class Call>
Result<T> answer_from_worker(Call call, std::chrono::seconds limit = k_gtk_answer_wait) {
    auto answer = std::make_shared<std::optional<Result<T>>>();
    std::thread([&call, answer] { call([answer](Result<T> r) { *answer = std::move(r); }); }).join();
    if (!run_gtk_until([&] { return answer->has_value(); }, limit)) return fail("test", "no answer");
    return std::move(**answer);
}

}  // namespace velorn::test
