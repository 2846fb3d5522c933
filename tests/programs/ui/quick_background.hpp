#pragma once
// The application for the background parts' cases: its program tables look after the parts every
// 20 ms and restart one 20 ms after it ended; the start-up pass waits an hour, so a case runs it
// itself.

#include <chrono>
#include <memory>

#include "app/src/lib/app.hpp"
#include "app/src/programs/ui/process_tables.hpp"
#include "tests/support/app_harness.hpp"

namespace velorn::test {

inline AppHarness::Options quick_background() {
    AppHarness::Options o;
    o.before_setup = [](app::lib::App& app) {
        auto tables = std::make_shared<app::programs::ui::ProgramProcesses>();
        tables->set_bg_timing({std::chrono::milliseconds(20), std::chrono::milliseconds(20), std::chrono::hours(1)});
        app.states().manage(std::move(tables));
    };
    return o;
}

}  // namespace velorn::test
