// g++ 12 at -O2 pairs the coroutine frame's recycling allocator with the wrong delete (false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "tests/support/noise_tcp_pair.hpp"

#include <cstdio>
#include <cstdlib>

#include "core/src/ctx/runtime.hpp"
#include "core/src/ctx/spawn.hpp"
#include "core/src/link/noise/keys.hpp"

namespace velorn::test {

std::pair<std::shared_ptr<core::link::noise_tcp::NoiseTcpLink>, std::shared_ptr<core::link::noise_tcp::NoiseTcpLink>>
noise_tcp_pair(const core::ctx::RuntimeHandle& far) {
    namespace asio = boost::asio;
    using asio::ip::tcp;
    namespace nt = core::link::noise_tcp;
    auto& io = core::ctx::core_runtime_handle().io();
    tcp::socket a(io), b(far.valid() ? far.io() : io);
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    a.connect(acceptor.local_endpoint());
    acceptor.accept(b);
    auto ka = core::link::noise::KeyPair::generate();
    auto kb = core::link::noise::KeyPair::generate();
    const nt::Bytes prologue = {'l'};
    auto one = core::ctx::core_spawn(
        nt::noise_tcp_handshake(std::move(a), ka.secret, kb.public_key, prologue, {}, true, nt::PathCode::LanDirect));
    auto two = core::ctx::core_spawn(
        nt::noise_tcp_handshake(std::move(b), kb.secret, ka.public_key, prologue, {}, false, nt::PathCode::LanDirect));
    auto x = one.join();
    auto y = two.join();
    if (!x || !*x || !y || !*y) {
        std::fprintf(stderr, "noise tcp handshake on loopback failed\n");
        std::abort();
    }
    return {(*x)->link, (*y)->link};
}

}  // namespace velorn::test
