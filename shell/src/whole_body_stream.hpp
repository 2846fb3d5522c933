#pragma once
// An answer's whole body as the input stream the engine reads it from. The engine reads an answer
// 8 KiB at a time, each read asynchronous, and GIO's own streams complete every such read on a later
// turn of the main loop: a small answer reached the page two turns after it was made, a 2 MB file
// after 256. This stream answers a read at once, up to a run of reads in a row, and only then leaves
// the next one to a later turn, so the loop still runs other work between the runs. GTK thread.

#include <gio/gio.h>

namespace velorn::shell {

// Reads come from `bytes` (a reference is taken).
GInputStream* whole_body_stream_new(GBytes* bytes);

}  // namespace velorn::shell
