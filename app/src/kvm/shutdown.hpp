#pragma once
// The KVM's part of the exit, once per process: input capture stops, and the live sessions are ended
// on the service within two seconds (none asked for when there is none or no client).

#include <chrono>
#include <functional>

#include "core/src/base/error.hpp"
#include "core/src/kvm/session/api.hpp"
#include "core/src/kvm/session/shutdown.hpp"

namespace velorn::app::lib {
class App;
}

namespace velorn::app::kvm {

void kvm_exit(lib::App& app,
              const std::function<Result<core::kvm::session::KvmApiClient>()>& client = core::kvm::session::kvm_api_client,
              std::chrono::milliseconds bound = core::kvm::session::k_shutdown_bound);

}  // namespace velorn::app::kvm
