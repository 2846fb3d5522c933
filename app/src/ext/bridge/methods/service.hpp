#pragma once
// Methods answered by the service's extension API: storage, shared records, `me` and `server`.

#include <cstddef>

#include "app/src/ext/bridge/router.hpp"
#include "app/src/ext/runtime/server_call.hpp"
#include "app/src/ext/sync_files/ops.hpp"

namespace velorn::app::ext {

// Letters, digits and "-._~/" stay; every other byte becomes "%XX".
std::string ext_percent_encode(std::string_view text);

// The request a service-backed method sends, or its argument error. `raw` is set for `server` GETs
// asking for the raw answer; `not_found_null` for the reads that answer null for a missing record;
// `whole` for `server`, whose result is the whole converted answer. `local` is set instead for `server`
// on a sync-file handle: served on this device, nothing is sent.
struct ServiceRequest {
    ExtServerCall call;
    std::optional<sync_files::HandleCall> local;
    bool raw = false;
    bool not_found_null = false;
    bool whole = false;
};
BridgeResult<ServiceRequest> service_request(const BridgeCall& call, const InstallEntry& entry);

// Calls of one extension at the service under way at once (of every page and the background script,
// every method that asks the service through `ext_server_answer_blocking`). Each waits on a thread of the
// blocking pool for the service's answer (up to two minutes) or for the user's confirmation; a call
// past them is answered {"busy", "Bu uzantının çok sayıda sunucu çağrısı sürüyor; biri bitince yeniden
// dene"} at once, so one extension cannot hold the whole pool.
inline constexpr std::size_t k_server_calls_per_extension = 16;

// Runs `work`, a call of `ext_id` at the service, on the blocking pool in one of the extension's
// places, given back before the answer goes; with every place taken `done` is answered "busy" at once.
void ext_server_answer_blocking(const std::string& ext_id, std::move_only_function<BridgeOutcome()> work,
                                BridgeDone done);

// Sends `call` on the blocking pool and answers with the `body` of the converted answer (null when it
// had no JSON body), or the service's error.
void ext_server_body_call(lib::App& app, ExtServerCall call, BridgeDone done);

// `ext_server_body_call` for the calling extension, with `body` (when given) as its JSON body.
void ext_server_json_call(lib::App& app, const BridgeCall& call, std::string method, std::string path,
                          std::optional<nlohmann::ordered_json> body, BridgeDone done);

// Sends the request on the blocking pool and answers through `done`.
void ext_service_method(lib::App& app, const BridgeCall& call, const InstallEntry& entry, BridgeDone done);

}  // namespace velorn::app::ext
