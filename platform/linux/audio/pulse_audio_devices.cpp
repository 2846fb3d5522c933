// Audio devices over the sound server's client library, on a threaded main loop. Streams are float32
// at the requested rate with the requested buffer (20 ms unless told) and may not be moved by the
// server: a device that goes away fails its streams, which reach the error handler. The loop thread
// that runs the streams' callbacks is preferred by the scheduler from the first stream on.

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <utility>

#include "platform/include/audio_devices.hpp"
#include "platform/linux/audio/pulse_connection.hpp"

namespace velorn::platform {

std::string_view sample_format_name(SampleFormat f) {
    static constexpr std::string_view names[] = {"I8",  "I16", "I24", "I32", "I64", "U8",     "U16",    "U24",
                                                 "U32", "U64", "F32", "F64", "DsdU8", "DsdU16", "DsdU32"};
    return names[static_cast<int>(f)];
}

namespace {

struct PulseListing {
    pa_threaded_mainloop* loop;
    std::vector<AudioDevice> devices;
    bool skip_monitors = false;
};

template <class Info>
AudioDevice pulse_device_of(const Info* i, AudioFlow flow) {
    AudioDevice d;
    d.id = i->name ? i->name : "";
    d.name = i->description ? i->description : d.id;
    d.flow = flow;
    d.channels = i->sample_spec.channels;
    d.rate = i->sample_spec.rate;
    return d;
}

struct PulseServerNames {
    pa_threaded_mainloop* loop;
    std::string sink;
    std::string source;
};

class PulseStream final : public AudioStream {
public:
    PulseStream(std::shared_ptr<PulseConnection> conn, AudioInputHandler in, AudioOutputHandler out,
                AudioErrorHandler err, unsigned channels)
        : m_conn(std::move(conn)), m_in(std::move(in)), m_out(std::move(out)), m_err(std::move(err)),
          m_frame_bytes(channels * sizeof(float)) {}

    ~PulseStream() override {
        if (!m_stream) return;
        const bool in_loop = pa_threaded_mainloop_in_thread(m_conn->loop);
        if (!in_loop) pa_threaded_mainloop_lock(m_conn->loop);
        m_dropping = true;
        pa_stream_set_state_callback(m_stream, nullptr, nullptr);
        pa_stream_set_read_callback(m_stream, nullptr, nullptr);
        pa_stream_set_write_callback(m_stream, nullptr, nullptr);
        pa_stream_set_underflow_callback(m_stream, nullptr, nullptr);
        pa_stream_set_overflow_callback(m_stream, nullptr, nullptr);
        pa_stream_disconnect(m_stream);
        pa_stream_unref(m_stream);
        if (!in_loop) pa_threaded_mainloop_unlock(m_conn->loop);
    }

    // With the loop locked: creates and connects the stream corked, and waits until it is ready.
    Result<void> connect(const char* device, const AudioStreamConfig& cfg) {
        pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, cfg.rate, static_cast<std::uint8_t>(cfg.channels)};
        if (!pa_sample_spec_valid(&spec)) return std::unexpected(pulse_error(PA_ERR_INVALID));
        pa_channel_map map;
        pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);
        m_stream = pa_stream_new(m_conn->ctx, m_in ? "velorn capture" : "velorn playback", &spec, &map);
        if (!m_stream) return std::unexpected(pulse_error(pa_context_errno(m_conn->ctx)));
        pa_stream_set_state_callback(m_stream, &PulseStream::on_state, this);
        pa_stream_set_underflow_callback(m_stream, &PulseStream::on_starved, this);
        pa_stream_set_overflow_callback(m_stream, &PulseStream::on_starved, this);
        constexpr auto k_unset = static_cast<std::uint32_t>(-1);
        const auto bytes_of = [&](std::chrono::microseconds d) {
            return static_cast<std::uint32_t>(pa_usec_to_bytes(static_cast<pa_usec_t>(d.count()), &spec));
        };
        const auto buffer = std::max<std::chrono::microseconds>(cfg.buffer, std::chrono::milliseconds(1));
        pa_buffer_attr attr;
        attr.maxlength = k_unset;
        attr.prebuf = m_in ? k_unset : bytes_of(buffer);
        // A long playback buffer is topped up often, so that it stays near full and a stall of our
        // side may last nearly its whole length.
        attr.minreq = !m_in && buffer > std::chrono::milliseconds(20) ? bytes_of(std::chrono::milliseconds(10)) : k_unset;
        attr.tlength = m_in ? k_unset : bytes_of(buffer);
        attr.fragsize = m_in ? bytes_of(buffer) : k_unset;
        const auto flags =
            static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE | PA_STREAM_START_CORKED);
        int rc = 0;
        if (m_in) {
            pa_stream_set_read_callback(m_stream, &PulseStream::on_read, this);
            rc = pa_stream_connect_record(m_stream, device, &attr, flags);
        } else {
            pa_stream_set_write_callback(m_stream, &PulseStream::on_write, this);
            rc = pa_stream_connect_playback(m_stream, device, &attr, flags, nullptr, nullptr);
        }
        if (rc < 0) return std::unexpected(pulse_error(pa_context_errno(m_conn->ctx)));
        for (;;) {
            const pa_stream_state_t st = pa_stream_get_state(m_stream);
            if (st == PA_STREAM_READY) break;
            if (!PA_STREAM_IS_GOOD(st)) return std::unexpected(pulse_error(pa_context_errno(m_conn->ctx)));
            pa_threaded_mainloop_wait(m_conn->loop);
        }
        m_ready = true;
        return {};
    }

    Result<void> start() override {
        pa_threaded_mainloop_lock(m_conn->loop);
        Result<void> out;
        if (pa_stream_get_state(m_stream) != PA_STREAM_READY ||
            !pulse_wait_op(*m_conn, pa_stream_cork(m_stream, 0, &PulseStream::on_success, m_conn->loop)))
            out = std::unexpected(pulse_device_error(k_audio_device_gone, k_text_device_gone));
        pa_threaded_mainloop_unlock(m_conn->loop);
        return out;
    }

    std::uint64_t starved() const override { return m_starved.load(std::memory_order_relaxed); }

private:
    static void on_starved(pa_stream*, void* self_ptr) {
        static_cast<PulseStream*>(self_ptr)->m_starved.fetch_add(1, std::memory_order_relaxed);
    }

    static void on_success(pa_stream*, int, void* loop) { pulse_signal_loop(static_cast<pa_threaded_mainloop*>(loop)); }

    static void on_state(pa_stream* s, void* self_ptr) {
        auto* self = static_cast<PulseStream*>(self_ptr);
        pulse_signal_loop(self->m_conn->loop);
        const pa_stream_state_t st = pa_stream_get_state(s);
        if (self->m_ready && !self->m_dropping && !self->m_failed && !PA_STREAM_IS_GOOD(st)) {
            self->m_failed = true;
            if (self->m_err) self->m_err(pulse_error(pa_context_errno(self->m_conn->ctx)).text());
        }
    }

    static void on_read(pa_stream* s, std::size_t, void* self_ptr) {
        auto* self = static_cast<PulseStream*>(self_ptr);
        while (pa_stream_readable_size(s) > 0) {
            const void* data = nullptr;
            std::size_t n = 0;
            if (pa_stream_peek(s, &data, &n) < 0 || n == 0) return;
            if (data) {
                n -= n % sizeof(float);
                self->m_in(std::span<const float>(static_cast<const float*>(data), n / sizeof(float)));
            }
            pa_stream_drop(s);
        }
    }

    static void on_write(pa_stream* s, std::size_t nbytes, void* self_ptr) {
        auto* self = static_cast<PulseStream*>(self_ptr);
        void* data = nullptr;
        std::size_t n = nbytes;
        if (pa_stream_begin_write(s, &data, &n) < 0 || !data) return;
        n -= n % self->m_frame_bytes;
        if (n == 0) {
            pa_stream_cancel_write(s);
            return;
        }
        self->m_out(std::span<float>(static_cast<float*>(data), n / sizeof(float)));
        pa_stream_write(s, data, n, nullptr, 0, PA_SEEK_RELATIVE);
    }

    std::shared_ptr<PulseConnection> m_conn;
    AudioInputHandler m_in;
    AudioOutputHandler m_out;
    AudioErrorHandler m_err;
    std::size_t m_frame_bytes;
    pa_stream* m_stream = nullptr;
    bool m_ready = false;     // these three only change on the loop thread or with the loop locked
    bool m_dropping = false;
    bool m_failed = false;
    std::atomic<std::uint64_t> m_starved{0};
};

// Its own connection, so that its subscription stands beside any other of the devices object.
class PulseServerWatch final : public AudioServerWatch {
public:
    PulseServerWatch(std::shared_ptr<PulseConnection> conn, std::function<void()> changed)
        : m_conn(std::move(conn)), m_changed(std::move(changed)) {}
    ~PulseServerWatch() override {
        pa_threaded_mainloop_lock(m_conn->loop);
        pa_context_set_subscribe_callback(m_conn->ctx, nullptr, nullptr);
        pa_threaded_mainloop_unlock(m_conn->loop);
    }
    Result<void> subscribe() {
        pa_threaded_mainloop_lock(m_conn->loop);
        pa_context_set_subscribe_callback(
            m_conn->ctx,
            [](pa_context*, pa_subscription_event_type_t, std::uint32_t, void* p) {
                static_cast<PulseServerWatch*>(p)->m_changed();
            },
            this);
        const bool done = pulse_wait_op(
            *m_conn, pa_context_subscribe(
                         m_conn->ctx, static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SINK),
                         [](pa_context*, int, void* loop) { pulse_signal_loop(static_cast<pa_threaded_mainloop*>(loop)); },
                         m_conn->loop));
        const int err = pa_context_errno(m_conn->ctx);
        pa_threaded_mainloop_unlock(m_conn->loop);
        if (!done) return std::unexpected(pulse_error(err));
        return {};
    }

private:
    std::shared_ptr<PulseConnection> m_conn;
    std::function<void()> m_changed;
};

class PulseAudioDevices final : public AudioDevices {
public:
    explicit PulseAudioDevices(PulseLink link) : m_link(std::move(link)) {}

    Result<std::vector<AudioDevice>> list_inputs() override { return list(AudioFlow::Input); }
    Result<std::vector<AudioDevice>> list_outputs() override { return list(AudioFlow::Output); }
    Result<std::optional<AudioDevice>> default_input() override { return default_of(AudioFlow::Input); }
    Result<std::optional<AudioDevice>> default_output() override { return default_of(AudioFlow::Output); }

    Result<AudioStreamConfig> default_config(const AudioDevice& device) override {
        auto conn = VL_TRY(connection());
        auto found = VL_TRY(find(*conn, device.flow, device.id));
        if (!found) return std::unexpected(pulse_error(PA_ERR_NOENTITY));
        return AudioStreamConfig{found->channels, 48'000, SampleFormat::F32};
    }

    Result<std::unique_ptr<AudioStream>> build_input(const AudioDevice& device, const AudioStreamConfig& config,
                                                     AudioInputHandler data, AudioErrorHandler error) override {
        auto conn = VL_TRY(connection());
        std::string source = device.id;
        if (device.flow == AudioFlow::Output) {
            auto monitor = VL_TRY(monitor_of(*conn, device.id));
            source = std::move(monitor);
        }
        return build(conn, source, config, std::move(data), {}, std::move(error));
    }

    Result<std::unique_ptr<AudioStream>> build_output(const AudioDevice& device, const AudioStreamConfig& config,
                                                      AudioOutputHandler data, AudioErrorHandler error) override {
        auto conn = VL_TRY(connection());
        return build(conn, device.id, config, {}, std::move(data), std::move(error));
    }

    bool wait_until(std::chrono::milliseconds within, const std::function<bool()>& done) override {
        return pulse_link_wait_until(m_link, within, done);
    }

private:
    Result<std::unique_ptr<AudioServerWatch>> watch_server(std::function<void()> changed) override {
        auto conn = VL_TRY(pulse_connect(m_link.name() + "-watch"));
        auto watch = std::make_unique<PulseServerWatch>(std::move(conn), std::move(changed));
        VL_TRY(watch->subscribe());
        return std::unique_ptr<AudioServerWatch>(std::move(watch));
    }

    Result<std::shared_ptr<PulseConnection>> connection() { return m_link.get(); }

    Result<std::unique_ptr<AudioStream>> build(const std::shared_ptr<PulseConnection>& conn, const std::string& device,
                                               const AudioStreamConfig& config, AudioInputHandler in,
                                               AudioOutputHandler out, AudioErrorHandler err) {
        if (config.format != SampleFormat::F32)
            return std::unexpected(pulse_device_error(k_audio_config_unsupported, k_text_config_unsupported));
        const bool input = static_cast<bool>(in);
        if (input ? !in : !out) return std::unexpected(pulse_error(PA_ERR_INVALID));
        auto stream = std::make_unique<PulseStream>(conn, std::move(in), std::move(out), std::move(err), config.channels);
        pa_threaded_mainloop_lock(conn->loop);
        pulse_prefer_loop_thread(*conn);
        auto rc = stream->connect(device.c_str(), config);
        pa_threaded_mainloop_unlock(conn->loop);
        if (!rc) return std::unexpected(rc.error());
        return std::unique_ptr<AudioStream>(std::move(stream));
    }

    Result<std::vector<AudioDevice>> list(AudioFlow flow) {
        auto conn = VL_TRY(connection());
        PulseListing listing{conn->loop, {}, false};
        pa_threaded_mainloop_lock(conn->loop);
        pa_operation* op = nullptr;
        if (flow == AudioFlow::Output) {
            op = pa_context_get_sink_info_list(
                conn->ctx,
                [](pa_context*, const pa_sink_info* i, int eol, void* p) {
                    auto* l = static_cast<PulseListing*>(p);
                    if (eol == 0 && i) l->devices.push_back(pulse_device_of(i, AudioFlow::Output));
                    if (eol != 0) pulse_signal_loop(l->loop);
                },
                &listing);
        } else {
            op = pa_context_get_source_info_list(
                conn->ctx,
                [](pa_context*, const pa_source_info* i, int eol, void* p) {
                    auto* l = static_cast<PulseListing*>(p);
                    if (eol == 0 && i && i->monitor_of_sink == PA_INVALID_INDEX)
                        l->devices.push_back(pulse_device_of(i, AudioFlow::Input));
                    if (eol != 0) pulse_signal_loop(l->loop);
                },
                &listing);
        }
        const bool done = pulse_wait_op(*conn, op);
        const int err = pa_context_errno(conn->ctx);
        pa_threaded_mainloop_unlock(conn->loop);
        if (!done) return std::unexpected(pulse_error(err));
        return std::move(listing.devices);
    }

    Result<std::optional<AudioDevice>> find(PulseConnection& c, AudioFlow flow, const std::string& id,
                                            bool skip_monitors = false) {
        PulseListing listing{c.loop, {}, skip_monitors};
        pa_threaded_mainloop_lock(c.loop);
        pa_operation* op = nullptr;
        if (flow == AudioFlow::Output) {
            op = pa_context_get_sink_info_by_name(
                c.ctx, id.c_str(),
                [](pa_context*, const pa_sink_info* i, int eol, void* p) {
                    auto* l = static_cast<PulseListing*>(p);
                    if (eol == 0 && i) l->devices.push_back(pulse_device_of(i, AudioFlow::Output));
                    pulse_signal_loop(l->loop);
                },
                &listing);
        } else {
            op = pa_context_get_source_info_by_name(
                c.ctx, id.c_str(),
                [](pa_context*, const pa_source_info* i, int eol, void* p) {
                    auto* l = static_cast<PulseListing*>(p);
                    if (eol == 0 && i && !(l->skip_monitors && i->monitor_of_sink != PA_INVALID_INDEX))
                        l->devices.push_back(pulse_device_of(i, AudioFlow::Input));
                    pulse_signal_loop(l->loop);
                },
                &listing);
        }
        const bool done = pulse_wait_op(c, op);
        const int err = pa_context_errno(c.ctx);
        pa_threaded_mainloop_unlock(c.loop);
        // An unknown name ends the operation with "no such entity": that is no device, not a failure.
        if (!done && err != PA_ERR_NOENTITY) return std::unexpected(pulse_error(err));
        if (listing.devices.empty()) return std::optional<AudioDevice>{};
        return std::optional<AudioDevice>(listing.devices.front());
    }

    Result<std::string> monitor_of(PulseConnection& c, const std::string& sink) {
        struct Monitor {
            pa_threaded_mainloop* loop;
            std::string name;
        } m{c.loop, {}};
        pa_threaded_mainloop_lock(c.loop);
        pa_operation* op = pa_context_get_sink_info_by_name(
            c.ctx, sink.c_str(),
            [](pa_context*, const pa_sink_info* i, int eol, void* p) {
                auto* mm = static_cast<Monitor*>(p);
                if (eol == 0 && i && i->monitor_source_name) mm->name = i->monitor_source_name;
                pulse_signal_loop(mm->loop);
            },
            &m);
        const bool done = pulse_wait_op(c, op);
        const int err = pa_context_errno(c.ctx);
        pa_threaded_mainloop_unlock(c.loop);
        if (!done && err != PA_ERR_NOENTITY) return std::unexpected(pulse_error(err));
        if (m.name.empty()) return std::unexpected(pulse_error(PA_ERR_NOENTITY));
        return m.name;
    }

    Result<std::optional<AudioDevice>> default_of(AudioFlow flow) {
        auto conn = VL_TRY(connection());
        PulseServerNames names{conn->loop, {}, {}};
        pa_threaded_mainloop_lock(conn->loop);
        pa_operation* op = pa_context_get_server_info(
            conn->ctx,
            [](pa_context*, const pa_server_info* i, void* p) {
                auto* n = static_cast<PulseServerNames*>(p);
                if (i && i->default_sink_name) n->sink = i->default_sink_name;
                if (i && i->default_source_name) n->source = i->default_source_name;
                pulse_signal_loop(n->loop);
            },
            &names);
        const bool done = pulse_wait_op(*conn, op);
        const int err = pa_context_errno(conn->ctx);
        pa_threaded_mainloop_unlock(conn->loop);
        if (!done) return std::unexpected(pulse_error(err));
        const std::string& id = flow == AudioFlow::Output ? names.sink : names.source;
        if (id.empty()) return std::optional<AudioDevice>{};
        // A default recording device that is the loopback of an output is no microphone.
        return find(*conn, flow, id, flow == AudioFlow::Input);
    }

    PulseLink m_link;
};

}  // namespace

Result<std::unique_ptr<AudioDevices>> open_sound_server_devices(const std::string& client_name) {
    auto link = VL_TRY(PulseLink::open(client_name));
    return std::unique_ptr<AudioDevices>(std::make_unique<PulseAudioDevices>(std::move(link)));
}

}  // namespace velorn::platform
