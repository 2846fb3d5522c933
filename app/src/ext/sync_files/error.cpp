#include "app/src/ext/sync_files/error.hpp"

namespace velorn::app::ext::sync_files {

nlohmann::ordered_json SyncError::to_json() const {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["code"] = code;
    j["message"] = message;
    if (data) j["data"] = *data;
    return j;
}

}  // namespace velorn::app::ext::sync_files
