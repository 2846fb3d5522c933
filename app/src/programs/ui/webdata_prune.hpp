#pragma once
// Program views keep their browser data in "webdata/<program id>" of the programs folder; what no
// installed program owns is removed.

#include <chrono>

namespace velorn::app::lib {
class App;
}

namespace velorn::app::programs::ui {

// One pass; true when nothing was left that should have gone (or there is no web-data folder).
// False too when the installed list cannot be read: nothing is removed then.
bool program_webdata_prune_pass(lib::App& app);
// Passes on a background thread of the program tables (the first after `delay`), again after 2, 4, 6
// and 8 s while one fails.
void program_webdata_prune(lib::App& app, std::chrono::milliseconds delay = std::chrono::milliseconds(0));

}  // namespace velorn::app::programs::ui
