#pragma once
// Reads whose whole answer is held in memory (files.read up to 50 MiB, addons.read up to 20 MiB, each
// then in Base64): at most 4 of one extension are under way at once, so a page's flood holds no more
// than that of its answers at a time; one past them is answered "busy" at once.

#include <cstddef>
#include <optional>
#include <string>

#include "app/src/ext/bridge/error.hpp"
#include "core/src/ctx/keyed_gate.hpp"

namespace velorn::app::ext {

inline constexpr std::size_t k_large_reads_per_extension = 4;

// A place among the extension's large reads, or none when all of them are under way.
std::optional<core::ctx::KeyedGate::Ticket> ext_large_read_place(const std::string& ext_id);

// "busy": the extension's reads under way take every place.
BridgeError ext_large_reads_busy();

}  // namespace velorn::app::ext
