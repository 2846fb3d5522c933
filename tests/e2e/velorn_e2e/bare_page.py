"""A bare WebKit view showing the page read from standard input (as if it came from
http://127.0.0.1:9/), with the engine's own settings, until it is ended: what any page may reach when
nothing of the application stands in its way. Run by net_probe.bare_webkit_reaches."""

import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("WebKit2", "4.1")
from gi.repository import Gtk, WebKit2  # noqa: E402

page = sys.stdin.read()
view = WebKit2.WebView.new_with_context(WebKit2.WebContext.new_ephemeral())
window = Gtk.Window()
window.add(view)
window.show_all()
view.load_html(page, "http://127.0.0.1:9/")
Gtk.main()
