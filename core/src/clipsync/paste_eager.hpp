#pragma once
// Remote paste, eager form: the files a linked peer offers are received by range reads into the
// paste folder, each checked against the offer's digest, and the finished top-level paths are put on
// the clipboard. Outcomes go out only through the offer's transfer record (`link:transfer`).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/src/base/error.hpp"
#include "core/src/clipsync/paste_paths.hpp"
#include "core/src/link/chan/files/files_channel.hpp"

namespace velorn::core::clipsync {

struct PasteSink {
    // Puts the pasted paths on the clipboard as a file list; `replaced` runs (any thread) once other
    // content takes the list's place. Blocking; called on the receiving thread.
    std::function<Result<>(const std::vector<std::filesystem::path>&, std::function<void()> replaced)> write_clipboard;
    // Reports a clipboard write that failed (the files stay in the paste folder).
    std::function<void(std::int64_t device_id, const std::string& detail)> clipboard_failed;
    // Tests: runs as a finished temporary file is about to take its name.
    std::function<void(const std::filesystem::path& temp)> before_rename;
    // The longest a file's reads may go without an answer in full or 16 KiB in all before the paste
    // fails "timeout": a peer trickling a byte per read holds the device's worker no longer. Tests
    // shorten it.
    std::chrono::milliseconds stall_window{30000};
};

// The offer dispatcher: marks the offer's incoming record eager, with the paste folder as `dest` and
// the mode's reason as its notice, and answers whether the paste starts by itself (up to 1 GiB, up
// to 64 MiB over the relay); a larger offer waits for the user's start.
bool paste_offer_prepare(const link::chan::files::FileOffer& offer, const PasteMode& mode,
                         const std::filesystem::path& folder);

// Receives a started offer (see files_claim_receive) into `folder`, then writes the clipboard. Blocks
// until the end: run it on a blocking worker. A failure removes what this transfer made, newest first,
// and ends the record "error" with the read error's text (a cancel publishes nothing here); the
// transfer leaves the channel's table in every case, which tells the peer how it ended.
void paste_eager(const link::chan::files::FileOffer& offer, const std::filesystem::path& folder,
                 const PasteSink& sink);

// Whether `paths` are what the last paste from `device_id` put on the clipboard, in its order, and
// that content is still there: a hand-over to that device offers nothing, so pasted files never go
// back to where they came from; once the user copied anything else, those paths may go like any.
bool paste_came_from(std::int64_t device_id, const std::vector<std::filesystem::path>& paths);

}  // namespace velorn::core::clipsync
