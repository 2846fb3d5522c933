#pragma once
// Two ends of one Noise TCP link on loopback (fresh keys, path lan_direct), for tests of what runs
// over such a link.

#include <memory>
#include <utility>

#include "core/src/ctx/runtime.hpp"
#include "core/src/link/noise_tcp/noise_tcp_link.hpp"

namespace velorn::test {

// The dialling end first, its socket on the core runtime; the other end's on `far` (none: the core
// runtime too). Aborts the test process when the handshake fails.
std::pair<std::shared_ptr<core::link::noise_tcp::NoiseTcpLink>, std::shared_ptr<core::link::noise_tcp::NoiseTcpLink>>
noise_tcp_pair(const core::ctx::RuntimeHandle& far = {});

}  // namespace velorn::test
