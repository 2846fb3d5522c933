#include "app/src/ext/mod/enabled_here.hpp"

#include "app/src/ext/mod/local_state.hpp"

namespace velorn::app::ext {
namespace {

// The entry and its copies as the choice makes them; under `state.mutex`.
void apply_locked(ExtState& state, const std::string& id, bool off) {
    for (auto& [key, e] : state.registry) {
        if (key != id && e.copy_of != id) continue;
        e.disabled_here = off;
        e.enabled = e.enabled_at_service && !off;
    }
}

}  // namespace

Result<> ext_set_enabled_here(ExtState& state, const std::string& id, bool enabled) {
    const bool off = !enabled;
    bool was_off = false;
    {
        std::lock_guard lock(state.mutex);
        auto it = state.registry.find(id);
        if (it == state.registry.end() || it->second.copy_of) return fail(Error::message("not_found"));
        if (it->second.dev) return fail(Error::message("dev_install"));
        was_off = state.local.turned_off.contains(id);
        if (was_off == off) {
            apply_locked(state, id, off);
            return {};
        }
        if (off) state.local.turned_off.insert(id);
        else state.local.turned_off.erase(id);
    }
    // The choice holds only once it is on disk: a failed save puts it back and changes nothing.
    if (auto saved = ext_local_save(state); !saved) {
        std::lock_guard lock(state.mutex);
        if (was_off) state.local.turned_off.insert(id);
        else state.local.turned_off.erase(id);
        return saved;
    }
    std::lock_guard lock(state.mutex);
    apply_locked(state, id, off);
    return {};
}

}  // namespace velorn::app::ext
