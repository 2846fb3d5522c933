#pragma once
// Reads of the CLIPBOARD selection on a connection of their own to the X server, driven by the GTK
// main loop, that stop once more than a given number of bytes has come (large transfers included):
// GTK's own reads keep whatever the owner sends.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/src/base/error.hpp"

typedef struct _GdkDisplay GdkDisplay;

namespace velorn::platform {

using SelectionDone = std::function<void(Result<std::optional<std::string>>)>;

// Whether `display` is an X11 display, where x11_read_selection reads.
bool x11_selection_display(GdkDisplay* display);

// GTK thread only. False, and nothing done, when `display` is not an X11 display. Else asks the owner
// of CLIPBOARD for `target`; `done` runs once on the GTK thread with the bytes, none when there is no
// owner, no such target or no answer within `timeout_ms`, "too_large" past `limit` bytes (the transfer
// is dropped there), "unavailable" when the display cannot be reached.
bool x11_read_selection(GdkDisplay* display, const std::string& target, std::size_t limit, unsigned timeout_ms,
                        SelectionDone done);

using TargetsRead = std::function<void(Result<std::vector<std::string>>)>;

// GTK thread only. As x11_read_selection, for the names of the targets the owner of CLIPBOARD offers
// (empty when there is no owner or no answer): "too_large" past k_clipboard_max_targets targets (the
// list is not fetched past it) or a name past k_clipboard_max_target_name bytes.
bool x11_read_targets(GdkDisplay* display, unsigned timeout_ms, TargetsRead done);

}  // namespace velorn::platform
