#pragma once
// A RandR change of the display as the user makes one: its screen made smaller (its monitor switched
// off for it), put back as it was at the end.

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

namespace velorn::test {

// The screen as it stands when a monitor is plugged in later, or while one is switched off.
class SmallerScreen {
  public:
    SmallerScreen(::Display* display, int w, int h) : m_display(display), m_root(DefaultRootWindow(display)) {
        const int screen = DefaultScreen(display);
        m_w = DisplayWidth(display, screen);
        m_h = DisplayHeight(display, screen);
        m_mm_w = DisplayWidthMM(display, screen);
        m_mm_h = DisplayHeightMM(display, screen);
        m_res = XRRGetScreenResources(display, m_root);
        if (!m_res || m_res->ncrtc < 1) return;
        m_crtc = XRRGetCrtcInfo(display, m_res, m_res->crtcs[0]);
        if (!m_crtc) return;
        XRRSetCrtcConfig(display, m_res, m_res->crtcs[0], CurrentTime, 0, 0, None, RR_Rotate_0, nullptr, 0);
        XRRSetScreenSize(display, m_root, w, h, m_mm_w * w / m_w, m_mm_h * h / m_h);
        XSync(display, False);
        m_done = true;
    }
    ~SmallerScreen() {
        if (m_done) back();
        if (m_crtc) XRRFreeCrtcInfo(m_crtc);
        if (m_res) XRRFreeScreenResources(m_res);
    }
    SmallerScreen(const SmallerScreen&) = delete;
    SmallerScreen& operator=(const SmallerScreen&) = delete;

    bool done() const { return m_done; }
    // The screen's own size again, its monitor on.
    void back() {
        m_done = false;
        XRRSetScreenSize(m_display, m_root, m_w, m_h, m_mm_w, m_mm_h);
        XRRSetCrtcConfig(m_display, m_res, m_res->crtcs[0], CurrentTime, m_crtc->x, m_crtc->y, m_crtc->mode,
                         m_crtc->rotation, m_crtc->outputs, m_crtc->noutput);
        XSync(m_display, False);
    }

  private:
    ::Display* m_display;
    ::Window m_root;
    int m_w = 0, m_h = 0, m_mm_w = 0, m_mm_h = 0;
    XRRScreenResources* m_res = nullptr;
    XRRCrtcInfo* m_crtc = nullptr;
    bool m_done = false;
};

}  // namespace velorn::test
