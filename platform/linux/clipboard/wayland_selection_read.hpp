#pragma once
// Reads of the clipboard on a Wayland display, bounded as the X11 reads are: GTK reads whatever the
// owner sends. The reader has a data device of its own on GTK's connection (its own event queue,
// served by a thread of its own), which the compositor tells of the clipboard's offers as it tells
// GTK's; a read takes the owner's bytes from the pipe the offer is received into.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "platform/linux/clipboard/x11_selection_read.hpp"

namespace velorn::platform {

// Whether `display` is a Wayland display, where WaylandSelectionReader reads.
bool wayland_selection_display(GdkDisplay* display);

// The error of a read whose reader the compositor has told of no clipboard at all (one that tells
// only the first data device of a client): the caller reads through GTK instead.
inline constexpr std::string_view k_wayland_not_told = "not_told";

class WaylandSelectionReader {
public:
    // `whole` bounds each read in all; its `timeout_ms` each wait for the owner's next bytes.
    explicit WaylandSelectionReader(std::chrono::milliseconds whole = k_clipboard_read_whole);
    ~WaylandSelectionReader();  // close()
    WaylandSelectionReader(const WaylandSelectionReader&) = delete;
    WaylandSelectionReader& operator=(const WaylandSelectionReader&) = delete;

    // GTK thread, `display` a Wayland display (its connection and seat are the reader's from the first
    // read on). Asks the offer on the clipboard for `target` (a type it offers): the bytes, none when
    // there is no offer, no such type or no bytes within `timeout_ms`, "too_large" past `limit` bytes
    // (the transfer is dropped there), "timeout" when the owner, having begun, sends nothing for
    // `timeout_ms` or has not ended within `whole`, "unavailable" when the compositor has no data
    // device for the reader. `done` runs once on the GTK thread.
    void read(GdkDisplay* display, std::string target, std::size_t limit, unsigned timeout_ms, SelectionDone done);

    // As read, for the offer's text as UTF-8: "text/plain;charset=utf-8", else UTF8_STRING, "text/plain"
    // (UTF-8 too), STRING (Latin-1), the first the offer has whose bytes decode.
    void read_text(GdkDisplay* display, std::size_t limit, unsigned timeout_ms, SelectionDone done);

    // Any thread but the reader's. Ends its thread and lets go of its data device; reads still running,
    // and any asked later, answer "unavailable".
    void close();

    struct State;

private:
    std::shared_ptr<State> m_state;
};

}  // namespace velorn::platform
