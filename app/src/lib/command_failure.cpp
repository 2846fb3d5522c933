#include "app/src/lib/command_register.hpp"
#include "core/src/base/log.hpp"

namespace velorn::app::lib {
namespace {
constexpr log::Target k_log{"app_lib::dispatch"};
}

CommandResult internal_failure(std::string_view command, const std::exception* e) {
    const std::string what = e ? e->what() : "unknown failure";
    k_log.error("dispatch: komut {} başarısız: {}", command, what);
    return fail("internal", what);
}

}  // namespace velorn::app::lib
