#pragma once
// The scenes at link services start: a fresh state for this application, capability changes waking
// the waiting scene device tasks, and the start-up task (scene 1, hotkeys) on the runtime. At the
// application's stop, the scenes' tasks reach it no more: the stop returns once none of them does.

namespace velorn::app::lib {
class App;
}

namespace velorn::app::link::media::scenes {

void scenes_start(lib::App& app);
void scenes_stop();

}  // namespace velorn::app::link::media::scenes
