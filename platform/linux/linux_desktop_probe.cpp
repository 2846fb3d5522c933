#include "platform/linux/linux_desktop_probe.hpp"

#include <dlfcn.h>
#include <pulse/pulseaudio.h>
#include <sys/uio.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace velorn::platform {
namespace {

// A library opened for this probe. Closing the handle never unloads it: the codec library alone brings
// dozens of dependencies, loaded once rather than at every probe, and never unloaded under other threads.
class Library {
public:
    explicit Library(const char* name) : m_handle(::dlopen(name, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE)) {}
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

// The display is asked through libxcb: unlike Xlib (and the extension libraries built on it, which
// keep process-wide lists of displays), it may be used from any thread while the toolkit uses its own
// connection, and it leaves no hooks behind in a library that is closed afterwards.
struct Xcb {
    decltype(&xcb_connect) connect = nullptr;
    decltype(&xcb_connection_has_error) has_error = nullptr;
    decltype(&xcb_disconnect) disconnect = nullptr;
    decltype(&xcb_query_extension) query_extension = nullptr;
    decltype(&xcb_query_extension_reply) query_extension_reply = nullptr;
    decltype(&xcb_send_request) send_request = nullptr;
    decltype(&xcb_wait_for_reply) wait_for_reply = nullptr;

    explicit Xcb(const Library& lib)
        : connect(lib.fn<decltype(xcb_connect)>("xcb_connect")),
          has_error(lib.fn<decltype(xcb_connection_has_error)>("xcb_connection_has_error")),
          disconnect(lib.fn<decltype(xcb_disconnect)>("xcb_disconnect")),
          query_extension(lib.fn<decltype(xcb_query_extension)>("xcb_query_extension")),
          query_extension_reply(lib.fn<decltype(xcb_query_extension_reply)>("xcb_query_extension_reply")),
          send_request(lib.fn<decltype(xcb_send_request)>("xcb_send_request")),
          wait_for_reply(lib.fn<decltype(xcb_wait_for_reply)>("xcb_wait_for_reply")) {}
    bool complete() const {
        return connect && has_error && disconnect && query_extension && query_extension_reply && send_request &&
               wait_for_reply;
    }
};

bool has_extension(const Xcb& x, xcb_connection_t* c, const char* name) {
    auto cookie = x.query_extension(c, static_cast<std::uint16_t>(std::strlen(name)), name);
    xcb_generic_error_t* error = nullptr;
    xcb_query_extension_reply_t* reply = x.query_extension_reply(c, cookie, &error);
    const bool present = reply && reply->present;
    std::free(reply);
    std::free(error);
    return present;
}

// The X Input extension's XIQueryVersion request (minor opcode 47): offers 2.0, true when the server
// answers version 2 or later.
bool has_xinput2(const Xcb& x, xcb_connection_t* c) {
    static xcb_extension_t xinput{"XInputExtension", 0};
    struct Request {
        std::uint8_t major_opcode;
        std::uint8_t minor_opcode;
        std::uint16_t length;
        std::uint16_t major_version;
        std::uint16_t minor_version;
    } request{0, 47, 0, 2, 0};
    struct Reply {
        std::uint8_t response_type;
        std::uint8_t pad0;
        std::uint16_t sequence;
        std::uint32_t length;
        std::uint16_t major_version;
        std::uint16_t minor_version;
    };
    const xcb_protocol_request_t protocol{2, &xinput, 47, 0};
    iovec parts[4] = {};  // the first two are for libxcb's own use
    parts[2].iov_base = &request;
    parts[2].iov_len = sizeof request;
    parts[3].iov_base = nullptr;
    parts[3].iov_len = 0;
    const unsigned int sequence = x.send_request(c, XCB_REQUEST_CHECKED, parts + 2, &protocol);
    if (sequence == 0) return false;
    xcb_generic_error_t* error = nullptr;
    auto* reply = static_cast<Reply*>(x.wait_for_reply(c, sequence, &error));
    const bool two = reply && reply->major_version >= 2;
    std::free(reply);
    std::free(error);
    return two;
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
    Library lib("libxcb.so.1");
    const Xcb x(lib);
    if (!x.complete()) {
        out.error = "no_libxcb";
        return out;
    }
    xcb_connection_t* c = x.connect(name, nullptr);
    if (!c || x.has_error(c)) {
        if (c) x.disconnect(c);  // a failed connection is still freed this way
        out.error = "display_unreachable";
        return out;
    }
    out.opened = true;
    out.xtest = has_extension(x, c, "XTEST");
    out.shm = has_extension(x, c, "MIT-SHM");
    out.damage = has_extension(x, c, "DAMAGE");
    out.fixes = has_extension(x, c, "XFIXES");
    out.xinput2 = has_extension(x, c, "XInputExtension") && has_xinput2(x, c);
    x.disconnect(c);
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
                        r->facts.default_output = sink;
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
