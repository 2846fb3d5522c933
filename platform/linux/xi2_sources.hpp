#pragma once
// The XInput 2 devices that raw events name as their source: what tells this process's own injections
// (its uinput devices, and the XTEST devices its XTest injector types through) apart from the user's.

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <xcb/xcb.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "platform/include/input/injector.hpp"

namespace velorn::platform::input {

// Every device of the display, by id.
std::map<int, std::string> xi_device_names(Display* display);

// The XTest injector's life: opened before its first event; closing on its own connection once its
// last event is sent, before the connection closes. Closing sends every capture a marker behind the
// injector's events and waits until the display has them (a capture whose window is gone meanwhile
// costs nothing: the answers come to this call, not to an error handler).
void xtest_injection_opened();
void xtest_injection_closing(xcb_connection_t* connection);

// One capture connection's view of the sources, for the thread that reads its events. A uinput
// device is counted as this process's by its id from when its name is seen held until a hierarchy
// change removes it, so its last events stay a peer's even once its injector let it go. The XTEST
// devices counted are those of the master pair a client types through by default (the first master
// pointer and its keyboard), as this process's XTest injector does; another master's XTEST devices
// are the user's. Their events are this process's own while an XTest injector is open, and after it
// closed until its marker arrives here: every event it made comes before the marker.
class XiSources {
  public:
    // Reads the devices; the connection is to select XI_HierarchyChanged for every device. Drop it
    // before the connection closes.
    explicit XiSources(Display* display);
    ~XiSources();
    XiSources(const XiSources&) = delete;
    XiSources& operator=(const XiSources&) = delete;

    // Every event read from the connection goes here first; true when it was a marker or a hierarchy
    // change (nothing else is to be done with it). A hierarchy change reads the devices again.
    bool note_event(XEvent& event);
    // The raw event of `source` is this process's injection.
    bool own_injection(int source) const;

  private:
    friend void xtest_injection_closing(xcb_connection_t* connection);
    void read_devices();

    Display* const m_display;
    int m_opcode = 0;
    Atom m_marker_atom = 0;
    Window m_marker_window = 0;
    std::map<int, std::string> m_names;
    std::set<int> m_xtest;
    std::set<int> m_own_uinput;  // devices of this process's uinput injectors, until seen removed
    std::atomic<std::int64_t> m_markers_due{0};  // markers sent here that have not come yet
};

}  // namespace velorn::platform::input
