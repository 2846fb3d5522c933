#pragma once
// The XInput 2 devices that raw events name as their source: what tells this process's own injections
// (its uinput devices, and the XTEST devices its XTest injector types through) apart from the user's.

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <xcb/xcb.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/include/input/injector.hpp"

namespace velorn::platform::input {

// Every device of the display, by id.
std::map<int, std::string> xi_device_names(Display* display);

// The XTest injector's life: opened on its own connection before its first event; closing on it once
// its last event is sent, before the connection closes. Opening takes the XTEST devices out of every
// capture's selection, so that no injected event wakes a capture, and waits until the display has
// that. Closing puts them back the same way, then sends every capture a marker behind the injector's
// events and waits until the display has them (a capture whose window is gone meanwhile costs
// nothing: the answers come to this call, not to an error handler).
void xtest_injection_opened(xcb_connection_t* connection);
void xtest_injection_closing(xcb_connection_t* connection);

// Raw events read by captures from devices of this process's injections (tests).
std::uint64_t xi_own_events_read();

// One capture connection's view of the sources, for the thread that reads its events. A uinput
// device is counted as this process's by its id from when its name is seen held until a hierarchy
// change removes it, so its last events stay a peer's even once its injector let it go. The XTEST
// devices counted are those of the master pair a client types through by default (the first master
// pointer and its keyboard), as this process's XTest injector does; another master's XTEST devices
// are the user's. Their events are this process's own while an XTest injector is open, and after it
// closed until its marker arrives here: every event it made comes before the marker.
//
// The events are selected here: on the master devices, and while an XTest injector of this process
// is open the raw events on each attached slave the user may type on instead (a master's selection
// brings every slave's), so that no injected event wakes the reader: the XTEST devices counted and
// this process's uinput devices left out. That selection follows hierarchy changes.
class XiSources {
  public:
    // Reads the devices and selects `raw_mask` (XI2 event bits; the raw ones go to slaves as above)
    // on the root window; the connection is to select XI_HierarchyChanged for every device and no
    // other event of master devices (an empty mask selects nothing: the connection's own selection
    // is read). Drop it before the connection closes.
    XiSources(Display* display, const unsigned char* raw_mask, int mask_len);
    ~XiSources();
    XiSources(const XiSources&) = delete;
    XiSources& operator=(const XiSources&) = delete;

    // Every event read from the connection goes here first; true when it was a marker or a hierarchy
    // change (nothing else is to be done with it). A hierarchy change reads the devices again.
    bool note_event(XEvent& event);
    // The raw event of `source` is this process's injection.
    bool own_injection(int source) const;

  private:
    friend void xtest_injection_opened(xcb_connection_t* connection);
    friend void xtest_injection_closing(xcb_connection_t* connection);
    void read_devices();
    // Selects the raw events on every slave as they are to be now (m_mutex held).
    void select_devices();
    // From another thread: the XTEST devices out of (or back into) the selection, handled by the
    // display when this returns.
    void set_xtest_selected(bool on);
    // One marker to each of `captures` (the registry's lock held); `end` counts them due.
    static void send_markers(xcb_connection_t* connection, const std::set<XiSources*>& captures, bool end);

    Display* const m_display;
    const std::vector<unsigned char> m_raw_mask;
    int m_opcode = 0;
    Atom m_marker_atom = 0;
    Window m_marker_window = 0;
    // Written under m_mutex by the thread that reads the connection and by an injector opening or
    // closing on another; read under it.
    mutable std::mutex m_mutex;
    std::map<int, std::string> m_names;
    std::set<int> m_xtest;
    std::set<int> m_own_uinput;  // devices of this process's uinput injectors, until seen removed
    std::set<int> m_slaves;      // slave devices, attached or floating
    std::set<int> m_attached;    // slaves attached to a master
    bool m_xtest_selected = true;
    std::atomic<std::int64_t> m_markers_due{0};  // markers sent here that have not come yet
};

}  // namespace velorn::platform::input
