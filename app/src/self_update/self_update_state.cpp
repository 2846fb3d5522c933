#include "app/src/self_update/self_update_state.hpp"

namespace velorn::app::self_update {

bool install_kind_direct(std::string_view kind) {
    return kind == "msi" || kind == "app" || kind == "nsis" || kind == "appimage";
}

}  // namespace velorn::app::self_update
