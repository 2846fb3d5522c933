#pragma once
// SEAM: how the transfer features hand their commands to the command dispatcher. Each feature's
// registration file adds its commands here; the shell's command table adopts them once it exists.
// A handler reads its typed arguments from the invoke payload and answers JSON (key order kept) or
// an error text.

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/src/base/error.hpp"
#include "core/src/ctx/pending.hpp"

namespace velorn::app::transfer {

enum class CommandMode {
    Sync,   // runs in place on the dispatching thread
    Async,  // runs as a task on the runtime
};

struct CallContext {
    std::string window;                      // the calling window's label
    std::optional<std::string> upload_id;    // the "x-upload-id" request header, when sent
    const std::string* raw_body = nullptr;   // the raw request body of byte commands
};

using CommandHandler = std::function<Result<nlohmann::ordered_json>(const CallContext&, const nlohmann::json& args)>;
// An asynchronous command: started on the runtime, answers when its task ends.
using AsyncCommandHandler =
    std::function<core::ctx::Pending<Result<nlohmann::ordered_json>>(const CallContext&, const nlohmann::json& args)>;

class CommandSink {
public:
    virtual ~CommandSink() = default;
    virtual void add(std::string name, CommandMode mode, CommandHandler handler) = 0;
    virtual void add_async(std::string name, AsyncCommandHandler handler) = 0;
};

// The shell's argument error for a key that is missing or of the wrong type.
Error argument_error(std::string_view command, std::string_view key, std::string_view reason);

}  // namespace velorn::app::transfer
