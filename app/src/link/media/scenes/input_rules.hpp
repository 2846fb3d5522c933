#pragma once
// The rules of scene input, as plain functions: where a viewer's pointer lands on the shown device
// (the remote picture letterboxed on its local monitor, neighbouring local monitors that show other
// monitors of the same device), and the per-device record that decides which viewer drives the device,
// whether the device has been told the pointer is inside, and which release waits for its 250 ms.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/src/link/media/scenes/records.hpp"
#include "app/src/link/media/view/input_events.hpp"

namespace velorn::app::link::media::scenes {

using view::InputEv;

enum class PendingRelease { None, Leave, ReleaseAll };

struct SceneInputEntry {
    std::optional<std::string> owner;  // local monitor id of the viewer that drives the device
    bool entered = false;
    bool outside = false;
    PendingRelease pending = PendingRelease::None;
    std::uint64_t token = 0;
    bool operator==(const SceneInputEntry&) const = default;
};

struct LocalRect {
    std::string id;
    double x = 0, y = 0, w = 0, h = 0;
};

struct RemoteMonitorRec {
    std::string id;
    std::optional<std::int32_t> x, y;  // in the remote desktop, when the peer said
    std::uint16_t w = 0, h = 0;
};

struct SceneMapContext {
    Assign own;                   // the calling window's assignment
    std::vector<Assign> assigns;  // of every viewer window that shows something
    std::vector<std::string> tracks;
    std::vector<LocalRect> locals;
    std::vector<RemoteMonitorRec> remotes;
};

struct PointerResult {
    enum class Kind { Mapped, Outside, Unmappable };
    Kind kind = Kind::Unmappable;
    view::ev::Abs abs;
    bool operator==(const PointerResult& o) const {
        return kind == o.kind && (kind != Kind::Mapped ||
                                  (abs.screen == o.abs.screen && abs.x == o.abs.x && abs.y == o.abs.y));
    }
};

PointerResult scene_pointer_to_remote(const SceneMapContext& ctx, const std::string& remote, const LocalRect& rect,
                                      double px, double py);
// For an `abs` or `win` event.
PointerResult scene_pointer_translate(const SceneMapContext& ctx, const InputEv& event);

struct SceneInputOutcome {
    std::vector<InputEv> send;
    std::size_t dropped = 0;                  // pointer events that could not be mapped
    std::optional<std::uint64_t> scheduled;   // the token of the last release scheduled
};

// Runs the batch over the device's entry; `counter` numbers scheduled releases (the table's).
SceneInputOutcome scene_input_rules(SceneInputEntry& entry, std::uint64_t& counter, const std::string& me,
                                    const SceneMapContext& ctx, const std::vector<InputEv>& events);

// The deferred release of the token: what to send now (nothing when superseded or nothing pending).
std::optional<InputEv> scene_input_release_due(SceneInputEntry& entry, std::uint64_t token);

}  // namespace velorn::app::link::media::scenes
