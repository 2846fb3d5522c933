#pragma once
// The offer of this computer's copied files to the device that takes control (started by the KVM's
// clipboard hand-over): a task of its own that answers nobody. Its failures go to the log and, but for
// a device without a link, to `link:fail` for the capability "clip_files_source".

#include <cstdint>

namespace velorn::platform {
class Clipboard;
}
namespace velorn::app::lib {
class App;
}

namespace velorn::app::link {

// Starts the offer on the blocking pool; nothing happens without the clipboard sync's clipboard.
// While one runs for the device, the requests made meanwhile give one more run after it.
void clip_files_offer_start(lib::App& app, std::int64_t device_id);

// The offer itself (blocking: clipboard answers, hashing). An empty clipboard offers nothing.
void clip_files_offer_run(platform::Clipboard& board, std::int64_t device_id);

}  // namespace velorn::app::link
