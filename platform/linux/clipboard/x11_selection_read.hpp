#pragma once
// Reads of the CLIPBOARD selection on one X connection of the reader's own, served by a thread of its
// own, that stop once more than a given number of bytes has come (large transfers included): GTK's own
// reads keep whatever the owner sends, and would wait for the owner on the GTK thread.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/src/base/error.hpp"
#include "platform/linux/clipboard/clipboard_bounds.hpp"

typedef struct _GdkDisplay GdkDisplay;

namespace velorn::platform {

using SelectionDone = std::function<void(Result<std::optional<std::string>>)>;
using TargetsRead = std::function<void(Result<std::vector<std::string>>)>;

// Whether `display` is an X11 display, where X11SelectionReader reads.
bool x11_selection_display(GdkDisplay* display);

// The reader's thread opens its connection at the first read (to that read's display), interns the
// atoms it uses once, and keeps both until close(); a connection that fails (the server goes, another
// client kills it) ends the reads on it with none, never the process, and is opened again at the next
// read. Several reads may run at once, each on a window of its own. Every `done` runs once on the
// GTK thread; no call waits for the X server or an owner. A read's `timeout_ms` bounds each wait for
// the owner (its answer, each chunk of a large transfer); `whole` bounds the read in all.
class X11SelectionReader {
public:
    explicit X11SelectionReader(std::chrono::milliseconds whole = k_clipboard_read_whole);
    ~X11SelectionReader();  // close()
    X11SelectionReader(const X11SelectionReader&) = delete;
    X11SelectionReader& operator=(const X11SelectionReader&) = delete;

    // Any thread. Asks the owner of CLIPBOARD on `display_name` (empty: $DISPLAY) for `target`: the
    // bytes, none when there is no owner, no such target, an answer of another type than `target` or
    // no answer within `timeout_ms`,
    // "too_large" past `limit` bytes (the transfer is dropped there), "timeout" when a large transfer
    // stalls for `timeout_ms` or outlasts `whole`, "unavailable" when the display cannot be reached.
    void read(const std::string& display_name, std::string target, std::size_t limit, unsigned timeout_ms,
              SelectionDone done);

    // As read, for the owner's text as UTF-8: of the forms its list of targets names (all of them when
    // it gives no list), UTF8_STRING, else "text/plain;charset=utf-8", COMPOUND_TEXT, TEXT, STRING,
    // each decoded by the type the owner answered with (UTF-8, COMPOUND_TEXT, Latin-1) up to its first
    // NUL with CRLF as LF. A form the owner refuses, answers with bytes of another type (a picture's,
    // a file list's) or with bytes that do not decode gives way to the next; an owner that does not
    // answer within `timeout_ms` ends the read with none; "too_large" past k_clipboard_max_targets.
    void read_text(const std::string& display_name, std::size_t limit, unsigned timeout_ms, SelectionDone done);

    // As read, for the names of the targets the owner offers (empty when there is no owner or no
    // answer): "too_large" past k_clipboard_max_targets targets (the list is not fetched past it) or a
    // name past k_clipboard_max_target_name bytes.
    void read_targets(const std::string& display_name, unsigned timeout_ms, TargetsRead done);

    // Any thread but the reader's own. Ends the thread and closes the connection; reads still running,
    // and any asked later, answer "unavailable".
    void close();

    struct State;

private:
    std::shared_ptr<State> m_state;
};

}  // namespace velorn::platform
