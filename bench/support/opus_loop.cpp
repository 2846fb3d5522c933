// The audio benchmark's reference: the bare pipeline of a sound link without a network. It records a
// source of the sound server in 10 ms frames, encodes each with Opus (128 kbit/s, low delay), decodes
// it at once and plays it into a sink (of the same or another server) with a 40 ms buffer, until it is
// ended (SIGTERM).
// Usage: opus_loop_ref SOURCE_SERVER SOURCE SINK_SERVER SINK

#include <opus/opus.h>
#include <pulse/error.h>
#include <pulse/simple.h>

#include <array>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

constexpr int k_rate = 48000;
constexpr int k_channels = 2;
constexpr int k_frame = 480;  // 10 ms
volatile std::sig_atomic_t g_stop = 0;

pa_simple* open_stream(const char* server, pa_stream_direction_t dir, const char* device,
                       const pa_buffer_attr& attr) {
    const pa_sample_spec spec{PA_SAMPLE_S16LE, k_rate, k_channels};
    int err = 0;
    pa_simple* s = pa_simple_new(server, "opus-loop-ref", dir, device, "reference", &spec, nullptr, &attr, &err);
    if (!s) std::fprintf(stderr, "opus_loop_ref: %s: %s\n", device, pa_strerror(err));
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: opus_loop_ref SOURCE_SERVER SOURCE SINK_SERVER SINK\n");
        return 2;
    }
    std::signal(SIGTERM, [](int) { g_stop = 1; });
    std::signal(SIGINT, [](int) { g_stop = 1; });
    constexpr std::uint32_t frame_bytes = k_frame * k_channels * 2;
    constexpr auto none = static_cast<std::uint32_t>(-1);
    const pa_buffer_attr rec_attr{none, none, none, none, frame_bytes};
    const pa_buffer_attr play_attr{none, 4 * frame_bytes, none, none, none};
    pa_simple* in = open_stream(argv[1], PA_STREAM_RECORD, argv[2], rec_attr);
    pa_simple* out = in ? open_stream(argv[3], PA_STREAM_PLAYBACK, argv[4], play_attr) : nullptr;
    int err = 0;
    OpusEncoder* enc = opus_encoder_create(k_rate, k_channels, OPUS_APPLICATION_RESTRICTED_LOWDELAY, &err);
    OpusDecoder* dec = err == OPUS_OK ? opus_decoder_create(k_rate, k_channels, &err) : nullptr;
    int rc = 0;
    if (!in || !out || !enc || !dec) {
        rc = 1;
    } else {
        opus_encoder_ctl(enc, OPUS_SET_BITRATE(128000));
        std::array<std::int16_t, k_frame * k_channels> pcm{};
        std::array<std::int16_t, k_frame * k_channels> back{};
        std::vector<unsigned char> packet(4000);
        while (!g_stop) {
            if (pa_simple_read(in, pcm.data(), sizeof pcm, &err) < 0) {
                if (!g_stop) rc = 1;
                break;
            }
            const int n = opus_encode(enc, pcm.data(), k_frame, packet.data(), static_cast<opus_int32>(packet.size()));
            if (n < 0) {
                rc = 1;
                break;
            }
            const int got = opus_decode(dec, packet.data(), n, back.data(), k_frame, 0);
            if (got != k_frame || pa_simple_write(out, back.data(), sizeof back, &err) < 0) {
                if (!g_stop) rc = 1;
                break;
            }
        }
    }
    if (rc && err) std::fprintf(stderr, "opus_loop_ref: %s\n", pa_strerror(err));
    if (dec) opus_decoder_destroy(dec);
    if (enc) opus_encoder_destroy(enc);
    if (out) pa_simple_free(out);
    if (in) pa_simple_free(in);
    return rc;
}
