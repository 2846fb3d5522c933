#include "app/src/ext/mod/ext_state.hpp"

namespace velorn::app::ext {

ExtState::ExtState(std::filesystem::path data_dir) : m_data_dir(std::move(data_dir)) {}

ExtState::~ExtState() = default;

}  // namespace velorn::app::ext
