// Routing controls over the sound server connection.

#include <unistd.h>

#include <mutex>

#include "platform/include/audio_devices.hpp"
#include "platform/include/audio_routing.hpp"
#include "platform/linux/pulse_connection.hpp"

namespace velorn::platform {

namespace {

bool routing_name_ok(const std::string& name) {
    if (name.empty() || name.size() > 200) return false;
    for (const char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
              c == '-'))
            return false;
    return true;
}

struct RoutingReply {
    pa_threaded_mainloop* loop;
    bool ok = false;
    std::uint32_t index = PA_INVALID_INDEX;
    bool muted = false;
    bool found = false;
    int err = PA_OK;
    std::vector<PlaybackStreamInfo> streams;
};

void routing_success(pa_context*, int success, void* p) {
    auto* r = static_cast<RoutingReply*>(p);
    r->ok = success != 0;
    pulse_signal_loop(r->loop);
}

class PulseAudioRouting final : public AudioRouting {
public:
    explicit PulseAudioRouting(PulseLink link) : m_link(std::move(link)) {}

    Result<bool> output_muted(const std::string& output) override {
        if (!routing_name_ok(output)) return std::unexpected(pulse_error(PA_ERR_INVALID));
        auto r = VL_TRY(run([&](pa_context* ctx, RoutingReply& reply) {
            return pa_context_get_sink_info_by_name(
                ctx, output.c_str(),
                [](pa_context*, const pa_sink_info* i, int eol, void* p) {
                    auto* rr = static_cast<RoutingReply*>(p);
                    if (eol == 0 && i) {
                        rr->found = true;
                        rr->muted = i->mute != 0;
                    }
                    pulse_signal_loop(rr->loop);
                },
                &reply);
        }));
        if (!r.found) return std::unexpected(pulse_error(PA_ERR_NOENTITY));
        return r.muted;
    }

    Result<void> set_output_muted(const std::string& output, bool muted) override {
        if (!routing_name_ok(output)) return std::unexpected(pulse_error(PA_ERR_INVALID));
        return checked(run([&](pa_context* ctx, RoutingReply& reply) {
            return pa_context_set_sink_mute_by_name(ctx, output.c_str(), muted ? 1 : 0, routing_success, &reply);
        }));
    }

    Result<std::uint32_t> add_null_output(const std::string& name) override {
        if (!routing_name_ok(name)) return std::unexpected(pulse_error(PA_ERR_INVALID));
        const std::string args = "sink_name=" + name + " sink_properties=device.description=" + name;
        auto r = VL_TRY(run([&](pa_context* ctx, RoutingReply& reply) {
            return pa_context_load_module(
                ctx, "module-null-sink", args.c_str(),
                [](pa_context*, std::uint32_t idx, void* p) {
                    auto* rr = static_cast<RoutingReply*>(p);
                    rr->index = idx;
                    pulse_signal_loop(rr->loop);
                },
                &reply);
        }));
        if (r.index == PA_INVALID_INDEX) return std::unexpected(pulse_error(PA_ERR_MODINITFAILED));
        return r.index;
    }

    Result<void> remove_null_output(std::uint32_t handle) override {
        return checked(run([&](pa_context* ctx, RoutingReply& reply) {
            return pa_context_unload_module(ctx, handle, routing_success, &reply);
        }));
    }

    Result<void> set_default_output(const std::string& output) override {
        if (!routing_name_ok(output)) return std::unexpected(pulse_error(PA_ERR_INVALID));
        return checked(run([&](pa_context* ctx, RoutingReply& reply) {
            return pa_context_set_default_sink(ctx, output.c_str(), routing_success, &reply);
        }));
    }

    Result<std::vector<PlaybackStreamInfo>> playback_streams() override {
        // Sink indexes to names first, then the streams with their sink's name.
        struct Sinks {
            pa_threaded_mainloop* loop;
            std::vector<std::pair<std::uint32_t, std::string>> names;
        };
        auto conn = VL_TRY(connection());
        Sinks sinks{conn->loop, {}};
        RoutingReply reply{conn->loop};
        pa_threaded_mainloop_lock(conn->loop);
        bool done = pulse_wait_op(*conn, pa_context_get_sink_info_list(
                                             conn->ctx,
                                             [](pa_context*, const pa_sink_info* i, int eol, void* p) {
                                                 auto* s = static_cast<Sinks*>(p);
                                                 if (eol == 0 && i) s->names.emplace_back(i->index, i->name ? i->name : "");
                                                 if (eol != 0) pulse_signal_loop(s->loop);
                                             },
                                             &sinks));
        done = done && pulse_wait_op(*conn, pa_context_get_sink_input_info_list(
                                                conn->ctx,
                                                [](pa_context*, const pa_sink_input_info* i, int eol, void* p) {
                                                    auto* rr = static_cast<RoutingReply*>(p);
                                                    if (eol == 0 && i) {
                                                        PlaybackStreamInfo s;
                                                        s.index = i->index;
                                                        s.output = std::to_string(i->sink);  // resolved below
                                                        const char* app = pa_proplist_gets(i->proplist, PA_PROP_APPLICATION_NAME);
                                                        s.program = app ? app : "";
                                                        const char* pid =
                                                            pa_proplist_gets(i->proplist, PA_PROP_APPLICATION_PROCESS_ID);
                                                        s.this_process = pid && std::to_string(::getpid()) == pid;
                                                        rr->streams.push_back(std::move(s));
                                                    }
                                                    if (eol != 0) pulse_signal_loop(rr->loop);
                                                },
                                                &reply));
        const int err = pa_context_errno(conn->ctx);
        pa_threaded_mainloop_unlock(conn->loop);
        if (!done) return std::unexpected(pulse_error(err));
        for (auto& s : reply.streams) {
            const auto sink_index = static_cast<std::uint32_t>(std::stoul(s.output));
            s.output.clear();
            for (const auto& [idx, name] : sinks.names)
                if (idx == sink_index) s.output = name;
        }
        return std::move(reply.streams);
    }

    Result<void> move_playback_stream(std::uint32_t index, const std::string& output) override {
        if (!routing_name_ok(output)) return std::unexpected(pulse_error(PA_ERR_INVALID));
        return checked(run([&](pa_context* ctx, RoutingReply& reply) {
            return pa_context_move_sink_input_by_name(ctx, index, output.c_str(), routing_success, &reply);
        }));
    }

private:
    Result<std::shared_ptr<PulseConnection>> connection() { return m_link.get(); }

    // Starts one operation with the loop locked and waits for it; the reply holds what it gave.
    template <class Start>
    Result<RoutingReply> run(Start&& start) {
        auto conn = VL_TRY(connection());
        RoutingReply reply{conn->loop};
        pa_threaded_mainloop_lock(conn->loop);
        const bool done = pulse_wait_op(*conn, start(conn->ctx, reply));
        const int err = pa_context_errno(conn->ctx);
        pa_threaded_mainloop_unlock(conn->loop);
        if (!done) return std::unexpected(pulse_error(err));
        reply.err = err;
        return reply;
    }

    Result<void> checked(Result<RoutingReply> r) {
        if (!r) return std::unexpected(r.error());
        if (!r->ok) return std::unexpected(pulse_error(r->err == PA_OK ? PA_ERR_NOENTITY : r->err));
        return {};
    }

    PulseLink m_link;
};

}  // namespace

Result<std::unique_ptr<AudioRouting>> open_sound_server_routing(const std::string& client_name) {
    auto link = VL_TRY(PulseLink::open(client_name));
    return std::unique_ptr<AudioRouting>(std::make_unique<PulseAudioRouting>(std::move(link)));
}

}  // namespace velorn::platform
