#include "app/src/lib/state_registry.hpp"

#include <cxxabi.h>

#include <cstdlib>

namespace velorn::app::lib {

std::string type_name(const std::type_index& type) {
    int status = 0;
    char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    std::string out = status == 0 && demangled ? demangled : type.name();
    std::free(demangled);
    return out;
}

}  // namespace velorn::app::lib
