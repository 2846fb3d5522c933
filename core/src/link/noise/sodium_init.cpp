#include "core/src/link/noise/sodium_init.hpp"

#include <sodium.h>

namespace velorn::core::link::noise {

void ensure_sodium() {
    // A failed init only leaves libsodium's random source unusable, which nothing here calls;
    // X25519 and ChaCha20-Poly1305 then run on the portable implementations.
    static const int once = sodium_init();
    (void)once;
}

}  // namespace velorn::core::link::noise
