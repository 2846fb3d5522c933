#include "app/src/ext/bridge/error.hpp"

namespace velorn::app::ext {

nlohmann::ordered_json BridgeError::to_json() const {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["code"] = code;
    j["message"] = message;
    if (permission) j["permission"] = *permission;
    if (data) j["data"] = *data;
    return j;
}

BridgeError permission_required_error(const std::string& key) {
    return BridgeError{"permission_required", "Bu işlem için " + key + " izni gerekli", key, std::nullopt};
}

}  // namespace velorn::app::ext
