#pragma once
// The remote view's road to the controller for this computer's keyboard and mouse in a view window:
// the hook that posts the request and turns the controller's answer into a result, and the call the
// view's commands make.

#include <array>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app/src/kvm/kvm_state.hpp"
#include "core/src/kvm/ctl/router.hpp"

namespace velorn::app::kvm {

// The text a refusal shows: the capability's reason code, "error" for a state without one.
std::string kvm_view_cap_text(const core::link::caps_registry::Cap& cap);

// The hook: posts OpenView; a dropped reply fails "kvm_off".
std::function<std::optional<core::ctx::Pending<Result<>>>(std::int64_t, std::optional<std::string>,
                                                          std::array<std::int32_t, 4>)>
kvm_view_capture_hook(core::kvm::ctl::CtlPost post);

// Asks the controller to capture input for the view of `device` (with a monitor) or to stop (none).
// "kvm_off" when the controller does not run or does not answer.
boost::asio::awaitable<Result<>> kvm_capture_for_view(std::shared_ptr<KvmShared> kvm, std::int64_t device,
                                                      std::optional<std::string> monitor,
                                                      std::array<std::int32_t, 4> rect);

}  // namespace velorn::app::kvm
