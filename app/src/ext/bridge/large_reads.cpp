#include "app/src/ext/bridge/large_reads.hpp"

namespace velorn::app::ext {

std::optional<core::ctx::KeyedGate::Ticket> ext_large_read_place(const std::string& ext_id) {
    static core::ctx::KeyedGate gate(k_large_reads_per_extension);
    return gate.enter(ext_id);
}

BridgeError ext_large_reads_busy() {
    return BridgeError{"busy", "Bu uzantının çok sayıda dosya okuması sürüyor; biri bitince yeniden dene",
                       std::nullopt, std::nullopt};
}

}  // namespace velorn::app::ext
