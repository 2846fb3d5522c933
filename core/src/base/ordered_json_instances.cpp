// nlohmann::ordered_json's code for every unit that declares it extern (json_instances.hpp), in a unit
// of its own as nlohmann::json's (json_instances.cpp).
#include "core/src/base/json_instances.hpp"

VELORN_JSON_INSTANCES(, nlohmann::ordered_map)
