#pragma once
// The process-wide tables of remote views: the view table (device id -> its view), the sizes asked
// for before a device's view exists, the pending view set of scenes and the notice throttle. Each
// table has its own lock; none is held while a view's lock is taken or an event goes out.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/src/link/media/view/session.hpp"

namespace velorn::app::link::media::view {

// Puts the device's new view in the table; the view it replaces, if any, is returned to be released.
std::shared_ptr<ViewSession> view_table_insert(std::shared_ptr<ViewSession> session);
// Removes the device's entry only when it is this very view.
void view_table_remove(const ViewSession& session);
std::shared_ptr<ViewSession> view_registry_get(std::int64_t device);
bool view_is_active(std::int64_t device);
std::vector<std::int64_t> view_list_devices();

// Takes (removes) the size remembered for a device that had no view; 0 x 0 when none.
std::pair<std::uint16_t, std::uint16_t> view_pending_size_take(std::int64_t device);
// Remembers the size for the device's next view (the later call wins).
void view_pending_size_put(std::int64_t device, std::uint16_t w, std::uint16_t h);

bool view_pending_contains(std::int64_t device);
void view_pending_insert(std::int64_t device);
void view_pending_erase(std::int64_t device);

// True when a notice under this key may be shown now: none was let through in the last 5 seconds.
bool view_notice_throttle(const std::string& key, const Clock& clock);

}  // namespace velorn::app::link::media::view
