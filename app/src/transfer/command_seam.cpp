#include "app/src/transfer/command_seam.hpp"

#include <fmt/format.h>

namespace velorn::app::transfer {

Error argument_error(std::string_view command, std::string_view key, std::string_view reason) {
    return Error::message(fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason));
}

}  // namespace velorn::app::transfer
