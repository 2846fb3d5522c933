#include "app/src/git/op_context.hpp"

#include <sodium.h>

namespace velorn::app::git {
namespace {

thread_local std::optional<GitOpContext> t_context;
thread_local std::optional<HttpFailure> t_failure;

}  // namespace

void wipe(std::string& s) {
    if (s.capacity() > 0) sodium_memzero(s.data(), s.capacity());
    s.clear();
}

void set_op_context(GitOpContext context) {
    clear_op_context();
    t_context.emplace(std::move(context));
}

void clear_op_context() {
    if (t_context && t_context->token) wipe(*t_context->token);
    t_context.reset();
    t_failure.reset();
}

const GitOpContext* current_op_context() { return t_context ? &*t_context : nullptr; }

void record_http_failure(HttpFailure failure) { t_failure = std::move(failure); }

std::optional<HttpFailure> take_http_failure() {
    auto out = std::move(t_failure);
    t_failure.reset();
    return out;
}

}  // namespace velorn::app::git
