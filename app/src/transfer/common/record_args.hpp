#pragma once
// Reading the members of a command's object argument (`args` of upload_send, upload_send_chunked,
// dl_start) with the dispatcher's texts: a missing member is "missing field `name`", a value of the
// wrong kind the dispatcher's type mismatch. Included by the files that register commands.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/src/lib/command_args.hpp"

namespace velorn::app::transfer::common {

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

// An array of [name, value] string pairs; a command argument of its own (`headers`).
struct PairList {
    HeaderPairs pairs;
    static std::expected<PairList, std::string> from_arg(const nlohmann::json& v);
};

class RecordReader {
  public:
    explicit RecordReader(const nlohmann::json& object) : m_object(object) {}

    // Each records the first failure and gives an empty value from then on.
    std::string text(const char* key);
    std::optional<std::string> opt_text(const char* key);  // absent or null: none
    std::optional<std::uint64_t> opt_u64(const char* key);
    std::optional<std::int64_t> opt_i64(const char* key);
    HeaderPairs pairs(const char* key);  // absent: none; null is refused
    std::optional<nlohmann::json> any(const char* key);  // absent or null: none

    // The first failure's text, or the value.
    template <class T>
    std::expected<T, std::string> finish(T value) {
        if (m_error) return std::unexpected(std::move(*m_error));
        return value;
    }

  private:
    const nlohmann::json* find(const char* key, bool required);
    template <class T>
    std::optional<T> read(const char* key, bool required);

    const nlohmann::json& m_object;
    std::optional<std::string> m_error;
};

}  // namespace velorn::app::transfer::common

namespace velorn::app::transfer::common {

// A feature's answer as the command table's.
inline lib::CommandResult to_reply(Result<nlohmann::ordered_json> answer) {
    if (!answer) return std::unexpected(std::move(answer).error());
    return lib::Reply(*answer);
}

}  // namespace velorn::app::transfer::common
