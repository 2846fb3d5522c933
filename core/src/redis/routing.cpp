#include "core/src/redis/routing.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

namespace velorn::core::redis {
namespace {

std::string upper(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

std::uint16_t crc16(std::string_view data) {
    // CRC-16/XMODEM (polynomial 0x1021, initial 0), bit by bit: keys are short.
    std::uint16_t crc = 0;
    for (unsigned char byte : data) {
        crc ^= static_cast<std::uint16_t>(byte) << 8;
        for (int i = 0; i < 8; ++i) {
            crc = (crc & 0x8000) ? static_cast<std::uint16_t>((crc << 1) ^ 0x1021) : static_cast<std::uint16_t>(crc << 1);
        }
    }
    return crc;
}

bool has_word(const Command& c, std::size_t from, std::string_view word) {
    for (std::size_t i = from; i < c.size(); ++i) {
        if (upper(c[i]) == word) return true;
    }
    return false;
}

}  // namespace

std::uint16_t key_slot(std::string_view key) {
    const auto open = key.find('{');
    if (open != std::string_view::npos) {
        const auto close = key.find('}', open + 1);
        if (close != std::string_view::npos && close > open + 1) key = key.substr(open + 1, close - open - 1);
    }
    return crc16(key) % k_slot_count;
}

std::optional<std::string_view> routing_key(const Command& c) {
    if (c.size() < 2) return std::nullopt;
    const std::string word = upper(c[0]);
    static constexpr std::array<std::string_view, 24> keyless = {
        "PING", "ECHO", "INFO", "DBSIZE", "SCAN", "KEYS", "FLUSHALL", "FLUSHDB", "CLUSTER", "CONFIG",
        "TIME", "COMMAND", "RANDOMKEY", "SCRIPT", "FUNCTION", "LASTSAVE", "SAVE", "BGSAVE", "PUBLISH",
        "PUBSUB", "SLOWLOG", "LATENCY", "ACL", "MEMORY"};
    if (std::find(keyless.begin(), keyless.end(), word) != keyless.end()) {
        if (word == "MEMORY" && c.size() >= 3 && upper(c[1]) == "USAGE") return c[2];
        return std::nullopt;
    }
    if (word == "EVAL" || word == "EVALSHA" || word == "EVAL_RO" || word == "EVALSHA_RO" || word == "FCALL" ||
        word == "FCALL_RO") {
        if (c.size() >= 4 && c[2] != "0") return c[3];
        return std::nullopt;
    }
    if (word == "OBJECT" || word == "XINFO" || word == "BITOP") return c.size() >= 3 ? std::optional<std::string_view>(c[2]) : std::nullopt;
    if (word == "XREAD" || word == "XREADGROUP") {
        for (std::size_t i = 1; i + 1 < c.size(); ++i) {
            if (upper(c[i]) == "STREAMS") return c[i + 1];
        }
        return std::nullopt;
    }
    return c[1];
}

bool needs_own_connection(const Command& c) {
    if (c.empty()) return false;
    const std::string word = upper(c[0]);
    static constexpr std::array<std::string_view, 35> own = {
        "BLPOP", "BRPOP", "BLMOVE", "BRPOPLPUSH", "BLMPOP", "BZPOPMIN", "BZPOPMAX", "BZMPOP", "WAIT",
        "WAITAOF", "SUBSCRIBE", "PSUBSCRIBE", "SSUBSCRIBE", "UNSUBSCRIBE", "PUNSUBSCRIBE", "SUNSUBSCRIBE",
        "MONITOR", "MULTI", "EXEC", "DISCARD", "WATCH", "UNWATCH", "SELECT", "CLIENT", "HELLO", "AUTH",
        "QUIT", "RESET", "READONLY", "READWRITE", "SYNC", "PSYNC", "REPLCONF", "SHUTDOWN", "DEBUG"};
    if (std::find(own.begin(), own.end(), word) != own.end()) return true;
    if (word == "XREAD" || word == "XREADGROUP") return has_word(c, 1, "BLOCK");
    return false;
}

std::size_t replies_expected(const Command& c) {
    if (c.size() >= 3 && upper(c[0]) == "CLIENT" && upper(c[1]) == "REPLY") {
        const std::string mode = upper(c[2]);
        if (mode == "OFF" || mode == "SKIP") return 0;
    }
    return 1;
}

}  // namespace velorn::core::redis
