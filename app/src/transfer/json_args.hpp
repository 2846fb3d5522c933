#pragma once
// Reading typed command arguments from an invoke payload, with the shell's argument errors.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/src/transfer/command_seam.hpp"

namespace velorn::app::transfer {

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

class JsonArgs {
public:
    JsonArgs(std::string_view command, const nlohmann::json& args) : m_command(command), m_args(args) {}

    Result<std::string> text(const char* key) const;
    Result<std::optional<std::string>> opt_text(const char* key) const;  // null or absent: none
    Result<bool> boolean(const char* key) const;
    Result<std::optional<std::uint64_t>> opt_u64(const char* key) const;
    Result<std::optional<std::int64_t>> opt_i64(const char* key) const;
    Result<std::vector<std::string>> texts(const char* key) const;
    // An array of [name, value] text pairs; absent gives an empty list, null is refused.
    Result<HeaderPairs> pairs(const char* key) const;
    Result<nlohmann::json> object(const char* key) const;
    // Any JSON value; absent or null: none.
    std::optional<nlohmann::json> any(const char* key) const;

    static Result<HeaderPairs> read_pairs(std::string_view command, const char* key, const nlohmann::json& v);

private:
    Error bad(const char* key, std::string_view reason) const { return argument_error(m_command, key, reason); }
    const nlohmann::json* find(const char* key) const;

    std::string_view m_command;
    const nlohmann::json& m_args;
};

}  // namespace velorn::app::transfer
