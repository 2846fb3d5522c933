#include "platform/linux/linux_desktop_probe.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <dlfcn.h>
#include <pulse/pulseaudio.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <cstdlib>
#include <memory>

namespace velorn::platform {
namespace {

// A library opened for this probe and closed after it.
class Library {
public:
    explicit Library(const char* name) : m_handle(::dlopen(name, RTLD_NOW | RTLD_LOCAL)) {}
    ~Library() {
        if (m_handle) ::dlclose(m_handle);
    }
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;
    explicit operator bool() const { return m_handle != nullptr; }

    template <class F>
    F* fn(const char* name) const {
        return m_handle ? reinterpret_cast<F*>(::dlsym(m_handle, name)) : nullptr;
    }

private:
    void* m_handle;
};

bool has_extension(decltype(&XQueryExtension) query, Display* dpy, const char* name) {
    int opcode = 0, event = 0, error = 0;
    return query(dpy, name, &opcode, &event, &error) != 0;
}

struct PulseRun {
    bool info_done = false;
    SoundFacts facts;
};

}  // namespace

DisplayFacts LinuxDesktopProbe::display() const {
    DisplayFacts out;
    const char* name = std::getenv("DISPLAY");
    if (!name || !*name) {
        out.error = "no_display";
        return out;
    }
    Library x11("libX11.so.6");
    auto open = x11.fn<decltype(XOpenDisplay)>("XOpenDisplay");
    auto close = x11.fn<decltype(XCloseDisplay)>("XCloseDisplay");
    auto query = x11.fn<decltype(XQueryExtension)>("XQueryExtension");
    if (!open || !close || !query) {
        out.error = "no_libx11";
        return out;
    }
    Display* dpy = open(name);
    if (!dpy) {
        out.error = "display_unreachable";
        return out;
    }
    out.opened = true;
    out.xtest = has_extension(query, dpy, "XTEST");
    out.shm = has_extension(query, dpy, "MIT-SHM");
    out.damage = has_extension(query, dpy, "DAMAGE");
    out.fixes = has_extension(query, dpy, "XFIXES");
    if (has_extension(query, dpy, "XInputExtension")) {
        Library xi("libXi.so.6");
        if (auto version = xi.fn<decltype(XIQueryVersion)>("XIQueryVersion")) {
            int major = 2, minor = 0;
            out.xinput2 = version(dpy, &major, &minor) == Success && major >= 2;
        }
    }
    close(dpy);
    return out;
}

std::vector<std::string> LinuxDesktopProbe::h264_encoders() const {
    std::vector<std::string> out;
    for (const char* so : {"libopenh264.so.7", "libopenh264.so.6"}) {
        Library lib(so);
        if (lib.fn<void>("WelsCreateSVCEncoder")) {
            out.push_back("openh264");
            break;
        }
    }
    for (const char* so : {"libx264.so.164", "libx264.so.163"}) {
        Library lib(so);
        if (lib.fn<void>("x264_encoder_encode")) {
            out.push_back("x264");
            break;
        }
    }
    Library av("libavcodec.so.59");
    auto iterate = av.fn<decltype(av_codec_iterate)>("av_codec_iterate");
    auto is_encoder = av.fn<decltype(av_codec_is_encoder)>("av_codec_is_encoder");
    if (iterate && is_encoder) {
        void* it = nullptr;
        while (const AVCodec* codec = iterate(&it))
            if (codec->id == AV_CODEC_ID_H264 && is_encoder(codec)) out.push_back(std::string("libavcodec:") + codec->name);
    }
    return out;
}

SoundFacts LinuxDesktopProbe::sound(std::chrono::milliseconds wait) const {
    SoundFacts out;
    Library pulse("libpulse.so.0");
    auto loop_new = pulse.fn<decltype(pa_mainloop_new)>("pa_mainloop_new");
    auto loop_free = pulse.fn<decltype(pa_mainloop_free)>("pa_mainloop_free");
    auto loop_api = pulse.fn<decltype(pa_mainloop_get_api)>("pa_mainloop_get_api");
    auto loop_iterate = pulse.fn<decltype(pa_mainloop_prepare)>("pa_mainloop_prepare");
    auto loop_poll = pulse.fn<decltype(pa_mainloop_poll)>("pa_mainloop_poll");
    auto loop_dispatch = pulse.fn<decltype(pa_mainloop_dispatch)>("pa_mainloop_dispatch");
    auto ctx_new = pulse.fn<decltype(pa_context_new)>("pa_context_new");
    auto ctx_unref = pulse.fn<decltype(pa_context_unref)>("pa_context_unref");
    auto ctx_connect = pulse.fn<decltype(pa_context_connect)>("pa_context_connect");
    auto ctx_disconnect = pulse.fn<decltype(pa_context_disconnect)>("pa_context_disconnect");
    auto ctx_get_state = pulse.fn<decltype(pa_context_get_state)>("pa_context_get_state");
    auto ctx_server_info = pulse.fn<decltype(pa_context_get_server_info)>("pa_context_get_server_info");
    auto op_unref = pulse.fn<decltype(pa_operation_unref)>("pa_operation_unref");
    if (!loop_new || !loop_free || !loop_api || !loop_iterate || !loop_poll || !loop_dispatch || !ctx_new ||
        !ctx_unref || !ctx_connect || !ctx_disconnect || !ctx_get_state || !ctx_server_info ||
        !op_unref) {
        out.error = "no_libpulse";
        return out;
    }
    std::unique_ptr<pa_mainloop, decltype(loop_free)> loop(loop_new(), loop_free);
    if (!loop) {
        out.error = "no_mainloop";
        return out;
    }
    pa_context* context = ctx_new(loop_api(loop.get()), "velorn-caps-probe");
    if (!context) {
        out.error = "no_context";
        return out;
    }
    PulseRun run;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    bool asked = false;
    if (ctx_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
        while (std::chrono::steady_clock::now() < deadline) {
            const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
            if (loop_iterate(loop.get(), static_cast<int>(std::max<long long>(left.count(), 0))) < 0 ||
                loop_poll(loop.get()) < 0 || loop_dispatch(loop.get()) < 0)
                break;
            const pa_context_state_t state = ctx_get_state(context);
            if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) break;
            if (state == PA_CONTEXT_READY && !asked) {
                asked = true;
                pa_operation* op = ctx_server_info(
                    context,
                    [](pa_context*, const pa_server_info* info, void* data) {
                        auto* r = static_cast<PulseRun*>(data);
                        r->info_done = true;
                        if (!info) return;
                        r->facts.server = std::string(info->server_name ? info->server_name : "") + " " +
                                          (info->server_version ? info->server_version : "");
                        const std::string sink = info->default_sink_name ? info->default_sink_name : "";
                        const std::string source = info->default_source_name ? info->default_source_name : "";
                        r->facts.has_output = !sink.empty();
                        r->facts.has_input = !source.empty() && !source.ends_with(".monitor");
                    },
                    &run);
                if (op) op_unref(op);
            }
            if (run.info_done) break;
        }
    }
    if (run.info_done) {
        out = run.facts;
        out.reachable = true;
    } else {
        out.error = asked ? "server_info_timeout" : "server_unreachable";
    }
    ctx_disconnect(context);
    ctx_unref(context);
    return out;
}

}  // namespace velorn::platform
