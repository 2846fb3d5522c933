#pragma once
// The one failure value of an extension's call: a snake_case code, a Turkish message, the permission
// that is missing and extra details where a method gives them.

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace velorn::app::ext {

struct BridgeError {
    std::string code;
    std::string message;
    std::optional<std::string> permission;
    std::optional<nlohmann::ordered_json> data;

    // {code, message, permission?, data?}; absent members are left out.
    nlohmann::ordered_json to_json() const;
};

template <class T = nlohmann::ordered_json>
using BridgeResult = std::expected<T, BridgeError>;

inline std::unexpected<BridgeError> bridge_fail(std::string code, std::string message) {
    return std::unexpected(BridgeError{std::move(code), std::move(message), std::nullopt, std::nullopt});
}

// "permission_required", "Bu işlem için {key} izni gerekli", with the key as `permission`.
BridgeError permission_required_error(const std::string& key);

}  // namespace velorn::app::ext
