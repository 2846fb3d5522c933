#pragma once
// An answer's whole body as the input stream the engine reads it from. The engine reads an answer
// 8 KiB at a time, each read asynchronous, and GIO's own streams complete every such read on a later
// turn of the main loop: a small answer reached the page two turns after it was made, a 2 MB file
// after 256. This stream answers a read at once, up to about 1 MiB of reads in a row, and only then
// leaves the next one to a later turn, so the loop still runs other work between the runs. GTK thread.
// A body can also be read while it is still being written (whole_body_stream_new_open).

#include <gio/gio.h>

namespace velorn::shell {

// The most bytes one read of a whole body gives. The engine sends what each read gave to the
// page's process as one message; a message over 4 KiB goes through a shared-memory segment made,
// passed and unmapped for it alone, which cost more than sending twice as many messages inline
// (a 2 MB script reached the page about 10 ms later). About 50 bytes of a message are the engine's own.
inline constexpr gsize k_body_piece = 3968;

// Reads come from `bytes` (a reference is taken).
GInputStream* whole_body_stream_new(GBytes* bytes);
// Reads come from `count` pieces, one after another, as one body (a reference to each is taken).
GInputStream* whole_body_stream_new(GBytes* const* pieces, gsize count);

// A body still being written: pieces are added as they come, and a read that finds nothing waits for
// the next one or for the end. Each piece is released once it has been read.
GInputStream* whole_body_stream_new_open();
void whole_body_stream_add(GInputStream* stream, GBytes* piece);  // a reference is taken
void whole_body_stream_end(GInputStream* stream);
// Called once when the reader lets go before it read the end (its read cancelled, or the stream
// dropped); the handler must not touch the stream.
void whole_body_stream_on_gone(GInputStream* stream, void (*handler)(gpointer), gpointer data,
                               GDestroyNotify destroy);

}  // namespace velorn::shell
