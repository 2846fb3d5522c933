#pragma once
// Remote paste in the application: every file offer a linked peer makes is received into the paste
// folder ("Velorn" under Downloads, else home, else the temporary folder) and the received files are
// put on the system clipboard. Offers up to the automatic limit start at once; larger ones wait for
// `link_transfer_start`.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/src/base/error.hpp"

namespace velorn::app::lib {
class App;
}

namespace velorn::app::clipsync {

struct ClipSyncFeature;

// The paste folder of this user, computed again on every call; not created here.
std::filesystem::path remote_paste_folder(const lib::App& app);

// Puts received files on the clipboard, noted so the watcher does not send them back out; "timeout"
// when the clipboard has not answered within `wait`. A write that answers later keeps that note
// unless it failed. `replaced` runs once other content takes the list's place.
Result<> remote_paste_write_clipboard(const std::shared_ptr<ClipSyncFeature>& feature,
                                     const std::vector<std::filesystem::path>& paths,
                                     std::chrono::milliseconds wait, std::function<void()> replaced = {});

// Installs the file channel's delivery handler (offers that came earlier are handled now).
void remote_paste_install(std::weak_ptr<lib::App> app);

// Starts receiving a waiting offer on the blocking pool. "files_no_transfer" when there is no such
// offer; an offer already started is left alone.
std::optional<std::string> remote_paste_start(lib::App& app, std::int64_t device_id,
                                              std::uint32_t offer_id);

}  // namespace velorn::app::clipsync
