#pragma once
// libsodium picks its fastest implementations once per process.

namespace velorn::core::link::noise {

// Cheap after the first call; safe from any thread.
void ensure_sodium();

}  // namespace velorn::core::link::noise
