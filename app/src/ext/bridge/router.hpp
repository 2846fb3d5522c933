#pragma once
// The method catalogue: which family answers each method name, after the gates have passed.

#include <functional>
#include <string_view>

#include "app/src/ext/bridge/dispatch.hpp"
#include "app/src/ext/mod/state.hpp"

namespace velorn::app::ext {

using BridgeDone = core::ctx::Completer<BridgeOutcome>;

// The value of a BridgeResult expression; on its error, answers `done` with it and returns.
#define VL_DONE_TRY(done, expr)                                              \
    ({                                                                       \
        auto vl_done_r = (expr);                                             \
        if (!vl_done_r) {                                                    \
            (done).set(std::unexpected(std::move(vl_done_r.error())));       \
            return;                                                          \
        }                                                                    \
        std::move(*vl_done_r);                                               \
    })

// Answers through `done` exactly once.
void ext_route(lib::App& app, const BridgeCall& call, const InstallEntry& entry, BridgeDone done);

// Runs `work` on the blocking pool; its outcome, or the pool's failure as "error", answers `done`.
void bridge_answer_blocking(std::move_only_function<BridgeOutcome()> work, BridgeDone done);

// "unsupported": the method belongs to a part of the application this build does not have.
BridgeError bridge_unsupported(std::string_view method, std::string_view what);

}  // namespace velorn::app::ext
