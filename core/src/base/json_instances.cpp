// nlohmann::json's code for every unit that declares it extern (json_instances.hpp). A unit of its
// own (cmake/Module.cmake): it instantiates every member, heavy enough without a batch around it.
#include "core/src/base/json_instances.hpp"

VELORN_JSON_INSTANCES(, std::map)
template class nlohmann::detail::output_string_adapter<char, std::string>;
