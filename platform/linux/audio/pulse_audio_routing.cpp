// Routing controls over the sound server connection.

#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstring>
#include <mutex>

#include "platform/include/audio_devices.hpp"
#include "platform/include/audio_routing.hpp"
#include "platform/linux/audio/pulse_connection.hpp"

namespace velorn::platform {

namespace {

// How long a change the server accepted may take to stand (some servers carry it out through their
// session manager, later).
constexpr auto k_settle = std::chrono::seconds(10);

Error routing_not_applied(const std::string& what) {
    return pulse_device_error(k_audio_backend, std::string(k_text_backend_prefix) + what + " did not take effect");
}

bool routing_name_ok(const std::string& name) {
    if (name.empty() || name.size() > 200) return false;
    for (const char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
              c == '-'))
            return false;
    return true;
}

// A device description inside the module's argument quoting: no quotes, backslashes or control
// characters, at most 120 bytes (cut at a character boundary).
std::string routing_description(const std::string& text) {
    std::string out;
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f || c == '"' || c == '\'' || c == '\\') continue;
        out.push_back(c);
    }
    if (out.size() > 120) {
        std::size_t cut = 120;
        while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
        out.resize(cut);
    }
    return out;
}

struct RoutingReply {
    pa_threaded_mainloop* loop;
    bool ok = false;
    std::uint32_t index = PA_INVALID_INDEX;
    bool muted = false;
    bool found = false;
    int err = PA_OK;
    std::vector<PlaybackStreamInfo> streams;
    std::string name;
    std::vector<std::string> names;
};

// A sink's or source's info reply: whether it exists and the module that made it.
template <class Info>
void routing_owner_reply(pa_context*, const Info* i, int eol, void* p) {
    auto* rr = static_cast<RoutingReply*>(p);
    if (eol == 0 && i) {
        rr->found = true;
        rr->index = i->owner_module;
    }
    pulse_signal_loop(rr->loop);
}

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
        VL_TRY(checked(run([&](pa_context* ctx, RoutingReply& reply) {
            return pa_context_set_sink_mute_by_name(ctx, output.c_str(), muted ? 1 : 0, routing_success, &reply);
        })));
        return settle("the mute of " + output, [&] {
            auto now = output_muted(output);
            return !now || *now == muted;
        });
    }

    Result<std::uint32_t> add_voice_output(const std::string& name, const BeforeModuleLoad& before) override {
        if (!routing_name_ok(name)) return std::unexpected(pulse_error(PA_ERR_INVALID));
        const auto index = VL_TRY(load_module("module-null-sink",
                                              "sink_name=" + name +
                                                  " rate=48000 channels=1 channel_map=mono format=float32le"
                                                  " sink_properties=device.description=" + name,
                                              before));
        VL_TRY(settle("the output " + name, [&] { return output_exists(name); }));
        return index;
    }

    Result<std::uint32_t> add_loopback_input(const std::string& name, const std::string& output,
                                             const std::string& description, const BeforeModuleLoad& before) override {
        if (!routing_name_ok(name) || !routing_name_ok(output)) return std::unexpected(pulse_error(PA_ERR_INVALID));
        const auto index = VL_TRY(load_module(
            "module-remap-source",
            "source_name=" + name + " master=" + output +
                ".monitor channels=1 channel_map=mono source_properties='device.description=\"" +
                routing_description(description) + "\"'",
            before));
        VL_TRY(settle("the input " + name, [&] { return input_exists(name); }));
        return index;
    }

    Result<std::uint32_t> add_null_output(const std::string& name, const BeforeModuleLoad& before) override {
        if (!routing_name_ok(name)) return std::unexpected(pulse_error(PA_ERR_INVALID));
        const auto index = VL_TRY(
            load_module("module-null-sink", "sink_name=" + name + " sink_properties=device.description=" + name, before));
        VL_TRY(settle("the output " + name, [&] { return output_exists(name); }));
        return index;
    }

    Result<void> remove_module(const std::string& name, std::optional<std::uint32_t> index,
                               const std::string& args) override {
        if (!routing_name_ok(name)) return std::unexpected(pulse_error(PA_ERR_INVALID));
        if (args.empty()) return std::unexpected(pulse_error(PA_ERR_NOENTITY));  // would match modules loaded bare
        const auto modules = VL_TRY(module_list());
        std::optional<std::uint32_t> found;
        for (const auto& m : modules)
            if (m.args == args && (!index || m.index == *index)) {
                found = m.index;
                break;
            }
        if (!found) return std::unexpected(pulse_error(PA_ERR_NOENTITY));
        // Streams just moved off it may still be linked to it for a moment; removing it then would
        // end them. One that stays linked is removed all the same.
        (void)wait_until(k_settle, [&] { return !output_running(name); });
        VL_TRY(remove_null_output(*found));
        return settle("the removal of " + name, [&] { return !output_exists(name) && !input_exists(name); });
    }

    Result<std::optional<LoadedModule>> module_of(const std::string& name) override {
        if (!routing_name_ok(name)) return std::unexpected(pulse_error(PA_ERR_INVALID));
        auto r = VL_TRY(run([&](pa_context* ctx, RoutingReply& reply) {
            return pa_context_get_sink_info_by_name(ctx, name.c_str(), routing_owner_reply<pa_sink_info>, &reply);
        }));
        if (!r.found)
            r = VL_TRY(run([&](pa_context* ctx, RoutingReply& reply) {
                return pa_context_get_source_info_by_name(ctx, name.c_str(), routing_owner_reply<pa_source_info>,
                                                          &reply);
            }));
        if (!r.found || r.index == PA_INVALID_INDEX) return std::optional<LoadedModule>{};
        const auto modules = VL_TRY(module_list());
        for (const auto& m : modules)
            if (m.index == r.index) return std::optional<LoadedModule>(m);
        return std::optional<LoadedModule>{};
    }

    // The server's modules with their arguments.
    Result<std::vector<LoadedModule>> module_list() {
        struct Modules {
            pa_threaded_mainloop* loop;
            std::vector<LoadedModule> list;
        };
        auto conn = VL_TRY(connection());
        Modules modules{conn->loop, {}};
        pa_threaded_mainloop_lock(conn->loop);
        const bool done = pulse_wait_op(*conn, pa_context_get_module_info_list(
                                                   conn->ctx,
                                                   [](pa_context*, const pa_module_info* i, int eol, void* p) {
                                                       auto* m = static_cast<Modules*>(p);
                                                       if (eol == 0 && i)
                                                           m->list.push_back({i->index, i->argument ? i->argument : ""});
                                                       if (eol != 0) pulse_signal_loop(m->loop);
                                                   },
                                                   &modules));
        const int err = pa_context_errno(conn->ctx);
        pa_threaded_mainloop_unlock(conn->loop);
        if (!done) return std::unexpected(pulse_error(err));
        return std::move(modules.list);
    }

    Result<void> remove_null_output(std::uint32_t handle) override {
        return checked(run([&](pa_context* ctx, RoutingReply& reply) {
            return pa_context_unload_module(ctx, handle, routing_success, &reply);
        }));
    }

    // Whether the server lists the output (a failed query counts as listed: nothing is waited for).
    bool output_exists(const std::string& name) {
        auto r = run([&](pa_context* ctx, RoutingReply& reply) {
            return pa_context_get_sink_info_by_name(ctx, name.c_str(), routing_owner_reply<pa_sink_info>, &reply);
        });
        return !r ? r.error().code != k_audio_device_gone : r->found;
    }

    bool input_exists(const std::string& name) {
        auto r = run([&](pa_context* ctx, RoutingReply& reply) {
            return pa_context_get_source_info_by_name(ctx, name.c_str(), routing_owner_reply<pa_source_info>, &reply);
        });
        return !r ? r.error().code != k_audio_device_gone : r->found;
    }

    // Loads a module and answers its index; a module the server refuses fails "audio_module_refused"
    // with the server's text.
    Result<std::uint32_t> load_module(const char* module, const std::string& args, const BeforeModuleLoad& before) {
        if (before) VL_TRY(before(args));
        auto r = VL_TRY(run([&](pa_context* ctx, RoutingReply& reply) {
            return pa_context_load_module(
                ctx, module, args.c_str(),
                [](pa_context*, std::uint32_t idx, void* p) {
                    auto* rr = static_cast<RoutingReply*>(p);
                    rr->index = idx;
                    pulse_signal_loop(rr->loop);
                },
                &reply);
        }));
        if (r.index == PA_INVALID_INDEX)
            return std::unexpected(pulse_device_error(
                k_audio_module_refused, std::string(module) + ": " + pa_strerror(r.err == PA_OK ? PA_ERR_MODINITFAILED : r.err)));
        return r.index;
    }

    // Whether the output is playing something (a stream is linked to it).
    bool output_running(const std::string& name) {
        auto r = run([&](pa_context* ctx, RoutingReply& reply) {
            return pa_context_get_sink_info_by_name(
                ctx, name.c_str(),
                [](pa_context*, const pa_sink_info* i, int eol, void* p) {
                    auto* rr = static_cast<RoutingReply*>(p);
                    if (eol == 0 && i) rr->found = i->state == PA_SINK_RUNNING;
                    pulse_signal_loop(rr->loop);
                },
                &reply);
        });
        return r && r->found;
    }

    Result<std::optional<std::string>> default_output() override {
        auto r = VL_TRY(run([&](pa_context* ctx, RoutingReply& reply) {
            return pa_context_get_server_info(
                ctx,
                [](pa_context*, const pa_server_info* i, void* p) {
                    auto* rr = static_cast<RoutingReply*>(p);
                    if (i && i->default_sink_name) {
                        rr->found = true;
                        rr->name = i->default_sink_name;
                    }
                    pulse_signal_loop(rr->loop);
                },
                &reply);
        }));
        if (!r.found || r.name.empty()) return std::optional<std::string>{};
        // A server without sinks may still name a default it no longer has.
        auto exists = output_muted(r.name);
        if (!exists && exists.error().code == k_audio_device_gone) return std::optional<std::string>{};
        return std::optional<std::string>{r.name};
    }

    Result<void> set_default_output(const std::string& output) override {
        if (!routing_name_ok(output)) return std::unexpected(pulse_error(PA_ERR_INVALID));
        VL_TRY(checked(run([&](pa_context* ctx, RoutingReply& reply) {
            return pa_context_set_default_sink(ctx, output.c_str(), routing_success, &reply);
        })));
        return settle("the default output " + output, [&] {
            auto now = default_output();
            return !now || *now == std::optional<std::string>(output);
        });
    }

    Result<std::vector<std::string>> output_names() override {
        auto r = VL_TRY(run([&](pa_context* ctx, RoutingReply& reply) {
            return pa_context_get_sink_info_list(
                ctx,
                [](pa_context*, const pa_sink_info* i, int eol, void* p) {
                    auto* rr = static_cast<RoutingReply*>(p);
                    if (eol == 0 && i && i->name) rr->names.emplace_back(i->name);
                    if (eol != 0) pulse_signal_loop(rr->loop);
                },
                &reply);
        }));
        return std::move(r.names);
    }

    Result<std::vector<std::string>> input_names() override {
        auto r = VL_TRY(run([&](pa_context* ctx, RoutingReply& reply) {
            return pa_context_get_source_info_list(
                ctx,
                [](pa_context*, const pa_source_info* i, int eol, void* p) {
                    auto* rr = static_cast<RoutingReply*>(p);
                    if (eol == 0 && i && i->name && i->monitor_of_sink == PA_INVALID_INDEX) rr->names.emplace_back(i->name);
                    if (eol != 0) pulse_signal_loop(rr->loop);
                },
                &reply);
        }));
        return std::move(r.names);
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
                                                        std::uint32_t pid_value = 0;
                                                        if (pid && std::from_chars(pid, pid + std::strlen(pid), pid_value).ec == std::errc{})
                                                            s.pid = pid_value;
                                                        s.muted = i->mute != 0;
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
        VL_TRY(checked(run([&](pa_context* ctx, RoutingReply& reply) {
            return pa_context_move_sink_input_by_name(ctx, index, output.c_str(), routing_success, &reply);
        })));
        return settle("the move of stream " + std::to_string(index), [&] {
            auto st = stream_of(index);
            return !st || *st == std::nullopt || (*st)->output == output;  // an ended stream moves no more
        });
    }

    Result<void> set_playback_muted(std::uint32_t index, bool muted) override {
        VL_TRY(checked(run([&](pa_context* ctx, RoutingReply& reply) {
            return pa_context_set_sink_input_mute(ctx, index, muted ? 1 : 0, routing_success, &reply);
        })));
        return settle("the mute of stream " + std::to_string(index), [&] {
            auto st = stream_of(index);
            return !st || *st == std::nullopt || (*st)->muted == muted;
        });
    }

    // One playback stream as the server lists it now; none once it ended.
    Result<std::optional<PlaybackStreamInfo>> stream_of(std::uint32_t index) {
        auto streams = VL_TRY(playback_streams());
        for (auto& st : streams)
            if (st.index == index) return std::optional<PlaybackStreamInfo>(std::move(st));
        return std::optional<PlaybackStreamInfo>{};
    }

    Result<std::optional<std::string>> default_input() override {
        auto r = VL_TRY(run([&](pa_context* ctx, RoutingReply& reply) {
            return pa_context_get_server_info(
                ctx,
                [](pa_context*, const pa_server_info* i, void* p) {
                    auto* rr = static_cast<RoutingReply*>(p);
                    if (i && i->default_source_name) {
                        rr->found = true;
                        rr->name = i->default_source_name;
                    }
                    pulse_signal_loop(rr->loop);
                },
                &reply);
        }));
        if (!r.found || r.name.empty()) return std::optional<std::string>{};
        return std::optional<std::string>{r.name};
    }

    Result<void> set_default_input(const std::string& input) override {
        if (!routing_name_ok(input)) return std::unexpected(pulse_error(PA_ERR_INVALID));
        VL_TRY(checked(run([&](pa_context* ctx, RoutingReply& reply) {
            return pa_context_set_default_source(ctx, input.c_str(), routing_success, &reply);
        })));
        return settle("the default input " + input, [&] {
            auto now = default_input();
            return !now || *now == std::optional<std::string>(input);
        });
    }

    bool wait_until(std::chrono::milliseconds within, const std::function<bool()>& done) override {
        return pulse_link_wait_until(m_link, within, done);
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

    // Waits until a change the server accepted stands (a query that fails ends the wait: the
    // caller's next call meets that failure itself).
    template <class Done>
    Result<void> settle(const std::string& what, Done&& done) {
        if (wait_until(k_settle, done)) return {};
        return std::unexpected(routing_not_applied(what));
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
