#pragma once
// A keyboard of the display under a name of the test's choice: a master device added for it, whose
// XTEST keyboard (the display names it "<name> XTEST keyboard") the test's own connection types
// through. Removed again when dropped.

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>

#include <initializer_list>
#include <string>

#include "platform/linux/x11_display_open.hpp"

namespace velorn::test {

class X11NamedKeyboard {
  public:
    explicit X11NamedKeyboard(const std::string& name) : m_display(platform::x11_open_display(nullptr)) {
        if (!m_display) return;
        XIAddMasterInfo add{};
        add.type = XIAddMaster;
        add.name = const_cast<char*>(name.c_str());
        add.send_core = True;
        add.enable = True;
        XIChangeHierarchy(m_display, reinterpret_cast<XIAnyHierarchyChangeInfo*>(&add), 1);
        XSync(m_display, False);
        int count = 0;
        XIDeviceInfo* devices = XIQueryDevice(m_display, XIAllMasterDevices, &count);
        for (int i = 0; i < count; ++i)
            if (devices[i].name == name + " pointer") m_pointer = devices[i].deviceid;
        XIFreeDeviceInfo(devices);
        // XTest types through the XTEST keyboard of the master this connection's pointer pairs with.
        if (m_pointer) XISetClientPointer(m_display, None, m_pointer);
        XSync(m_display, False);
    }
    ~X11NamedKeyboard() {
        if (!m_display) return;
        if (m_pointer) {
            XIRemoveMasterInfo remove{};
            remove.type = XIRemoveMaster;
            remove.deviceid = m_pointer;
            remove.return_mode = XIFloating;
            XIChangeHierarchy(m_display, reinterpret_cast<XIAnyHierarchyChangeInfo*>(&remove), 1);
        }
        XCloseDisplay(m_display);
    }
    X11NamedKeyboard(const X11NamedKeyboard&) = delete;
    X11NamedKeyboard& operator=(const X11NamedKeyboard&) = delete;

    bool ok() const { return m_pointer != 0; }
    // One key down or up, handled by the display when this returns.
    void key(KeySym k, bool down) {
        XTestFakeKeyEvent(m_display, XKeysymToKeycode(m_display, k), down ? True : False, CurrentTime);
        XSync(m_display, False);
    }
    // Presses the keys in order, then lets them go in the reverse order.
    void press(std::initializer_list<KeySym> keys) {
        for (KeySym k : keys) XTestFakeKeyEvent(m_display, XKeysymToKeycode(m_display, k), True, CurrentTime);
        for (auto it = std::rbegin(keys); it != std::rend(keys); ++it)
            XTestFakeKeyEvent(m_display, XKeysymToKeycode(m_display, *it), False, CurrentTime);
        XSync(m_display, False);
    }

  private:
    Display* m_display;
    int m_pointer = 0;
};

}  // namespace velorn::test
