#pragma once
// Whether this computer's keyboard and mouse are a peer's now: true while a "kvm-inject" thread runs
// (from its start to the end of its session). What the user answers with input then may be the peer's.

namespace velorn::app::kvm {

bool kvm_input_injected_here();

}  // namespace velorn::app::kvm
