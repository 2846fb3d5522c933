"""Owns the CLIPBOARD selection with the targets given as arguments, "TARGET=TEXT" (TEXT served as
the argument's bytes, "\\0" as a NUL byte; "%3D" in TARGET for "="), "TARGET=<PATH" (the bytes of the
file PATH), or "TARGET@TYPE=TEXT" to answer with a property of another type, prints "ready" once it
owns it, and serves until its standard input ends or another owner takes the selection ("lost" is
printed then). With "--image=PATH" alone it puts the picture of PATH on the clipboard the way GTK
programs copy one (gtk_clipboard_set_image: every image format GTK writes, encoded on request)."""

import os
import sys
import urllib.parse

# GTK reads the arguments too, and takes only text: it gets none of them.
arguments = sys.argv[1:]
del sys.argv[1:]

import gi  # noqa: E402

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402

targets = {}
types = {}
image = None
for arg in arguments:
    if arg.startswith("--image="):
        image = arg[len("--image="):]
        continue
    name, _, text = arg.partition("=")
    name, _, kind = urllib.parse.unquote(name).partition("@")
    if text.startswith("<"):
        with open(text[1:], "rb") as f:
            targets[name] = f.read()
    else:
        targets[name] = os.fsencode(text).replace(b"\\0", b"\0")
    types[name] = kind or name

clipboard_atom = Gdk.Atom.intern("CLIPBOARD", False)
if image is not None:
    gi.require_version("GdkPixbuf", "2.0")
    from gi.repository import GdkPixbuf  # noqa: E402

    board = Gtk.Clipboard.get(clipboard_atom)
    board.set_image(GdkPixbuf.Pixbuf.new_from_file(image))
    GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.PRIORITY_DEFAULT, GLib.IO_HUP | GLib.IO_IN,
                      lambda *_: Gtk.main_quit() or False)
    print("ready", flush=True)
    Gtk.main()
    sys.exit(0)
widget = Gtk.Invisible()
for i, name in enumerate(targets):
    Gtk.selection_add_target(widget, clipboard_atom, Gdk.Atom.intern(name, False), i)


def on_get(_widget, data, _info, _time):
    name = data.get_target().name()
    if name in targets:
        data.set(Gdk.Atom.intern(types[name], False), 8, targets[name])


def on_clear(_widget, _event):
    print("lost", flush=True)
    Gtk.main_quit()
    return True


def on_stdin(_source, _condition):
    Gtk.main_quit()
    return False


widget.connect("selection-get", on_get)
widget.connect("selection-clear-event", on_clear)
if not Gtk.selection_owner_set(widget, clipboard_atom, Gdk.CURRENT_TIME):
    print("not_owner", flush=True)
    sys.exit(1)
GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.PRIORITY_DEFAULT, GLib.IO_HUP | GLib.IO_IN, on_stdin)
print("ready", flush=True)
Gtk.main()
