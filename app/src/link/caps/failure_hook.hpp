#pragma once
// The link's failure hook as the application installs it: a local feature failure the session met
// goes to the capability registry, which reports it once a minute and lets only real capability
// failures change this device's record (situational ones reach the front end as "link:fail" only).

#include <memory>

#include "core/src/link/session/failure_report.hpp"

namespace velorn::app::link::caps {

namespace cr = core::link::caps_registry;

std::shared_ptr<core::link::session::FailHook> caps_failure_hook();

}  // namespace velorn::app::link::caps
