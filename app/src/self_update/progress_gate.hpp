#pragma once
// How often a download reports progress: about once per full percent of the announced length, always
// when the whole length arrived, and every time when no length (or one under 100 bytes) was announced.

#include <cstdint>

namespace velorn::app::self_update {

struct ProgressGate {
    std::uint64_t got = 0;
    std::uint64_t last = 0;
    std::uint64_t total = 0;  // 0 when none was announced

    // Counts a received piece; true when an event goes out now (with `got` and `total`).
    bool on_chunk(std::uint64_t length, std::uint64_t announced) {
        got += length;
        total = announced;
        if (total != 0 && got != total && got - last < total / 100) return false;
        last = got;
        return true;
    }
};

}  // namespace velorn::app::self_update
