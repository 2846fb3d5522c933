// The input channel's state machine: hellos or the Noise handshake, frames in and out, probes.

#include "core/src/kvm/relay/channel.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
#include <utility>
#include <nlohmann/json.hpp>

#include "core/src/base/ascii.hpp"
#include "core/src/base/hop_trace.hpp"
#include "core/src/base/log.hpp"
#include "core/src/kvm/input/codec.hpp"
#include "core/src/base/json_strict.hpp"

namespace velorn::core::kvm::relay {
namespace {

inline constexpr log::Target k_log{"core::kvm::relay"};

using namespace kvm::input;

std::uint32_t ms_since(Instant from, Instant now) {
    if (now <= from) return 0;
    return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - from).count());
}

void post(RelayChannel& ch, RelayEvent ev) {
    if (ch.events) ch.events(std::move(ev));
}

void to_controller(RelayChannel& ch, kvm::inject::InjectCmd cmd) {
    if (ch.controller) ch.controller(std::move(cmd));
}

const char* role_name(Role role) { return role == Role::initiator ? "Initiator" : "Responder"; }

// Frames of codec 0 before the hello: one warning every 5 s in the whole process.
void warn_before_hello(const RelayChannel& ch) {
    static std::atomic<std::int64_t> last_ms{std::numeric_limits<std::int64_t>::min()};
    const std::int64_t now_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(ch.clock->now().time_since_epoch()).count();
    std::int64_t seen = last_ms.load();
    if (seen != std::numeric_limits<std::int64_t>::min() && now_ms - seen < 5'000) return;
    if (!last_ms.compare_exchange_strong(seen, now_ms)) return;
    k_log.warn("kvm: link girdi çerçevesi merhabadan önce geldi, düşürüldü (oturum {})", ch.config.session_id);
}

bool is_clip_kind(const InputMsg& msg) {
    return std::holds_alternative<ClipOffer>(msg) || std::holds_alternative<ClipChunk>(msg) ||
           std::holds_alternative<ClipResult>(msg);
}

// One frame of `msgs` on `channel`; none while the channel is not ready (the messages are dropped).
TextResult<std::optional<Bytes>> build_frame(RelayChannel& ch, std::uint8_t channel, std::span<const InputMsg> msgs) {
    if (!ch.ready()) return std::optional<Bytes>();
    ++ch.send_seq;
    Bytes body = kvm_frame_encode(ch.send_seq, ms_since(ch.created_at, ch.clock->now()), msgs);
    if (ch.plain) return std::optional<Bytes>(kvm_frame_header(channel, k_codec_plain, body));
    auto sealed = kvm_noise_encrypt(*ch.transport, body);
    if (!sealed) return std::unexpected(sealed.error().code);
    return std::optional<Bytes>(kvm_frame_header(k_channel_input, k_codec_noise, *sealed));
}

void accept_hello(RelayChannel& ch, InputHello hello, std::vector<Bytes>& out) {
    if (ch.config.role == Role::responder) {
        ch.pending_peer_hello = std::move(hello);
        return;
    }
    post(ch, EvPeerHello{std::move(hello)});
    if (auto ping = kvm_relay_ping(ch); ping && *ping) out.push_back(std::move(**ping));
}

TextResult<InputHello> check_hello(std::span<const std::uint8_t> payload) {
    auto hello = kvm_hello_decode(payload);
    if (!hello) return std::unexpected(hello.error().code);
    if (hello->version != k_protocol_version) return std::unexpected(std::string("proto_version"));
    return std::move(*hello);
}

TextResult<void> data_frame(RelayChannel& ch, std::span<const std::uint8_t> plaintext, std::vector<Bytes>& out) {
    auto frame = kvm_frame_decode(plaintext);
    if (!frame) return std::unexpected(frame.error().code);
    if (ch.pending_peer_hello) {
        post(ch, EvPeerHello{std::move(*ch.pending_peer_hello)});
        ch.pending_peer_hello.reset();
    }
    std::vector<InputMsg> kept;
    // Every answer to this frame's pings would carry the same number: one answer, one PingDone.
    bool pinged = false;
    for (auto& msg : frame->messages) {
        if (std::holds_alternative<Rel>(msg) || std::holds_alternative<Abs>(msg) ||
            std::holds_alternative<Button>(msg) || std::holds_alternative<Wheel>(msg) ||
            std::holds_alternative<Key>(msg) || std::holds_alternative<Mods>(msg) ||
            std::holds_alternative<Exits>(msg)) {
            to_controller(ch, kvm::inject::InjectInput{std::move(msg)});
        } else if (std::holds_alternative<Enter>(msg) || std::holds_alternative<Leave>(msg) ||
                   std::holds_alternative<ReleaseAll>(msg) || std::holds_alternative<End>(msg)) {
            to_controller(ch, kvm::inject::InjectInput{msg});
            kept.push_back(std::move(msg));
        } else if (const auto* ping = std::get_if<Ping>(&msg)) {
            if (ch.config.role == Role::responder) {
                if (std::exchange(pinged, true)) continue;
                const std::array<InputMsg, 1> pong{Ping{frame->seq()}};
                auto answer = build_frame(ch, k_channel_input, pong);
                if (!answer) return std::unexpected(answer.error());
                if (*answer) out.push_back(std::move(**answer));
            } else {
                auto it = std::find_if(ch.pings.begin(), ch.pings.end(),
                                       [&](const RelayChannel::PingEntry& e) { return e.seq == ping->value; });
                if (it != ch.pings.end()) {
                    post(ch, EvRoundTrip{ms_since(it->sent_at, ch.clock->now())});
                    ch.pings.erase(ch.pings.begin(), it + 1);
                }
                if (std::exchange(pinged, true)) continue;
            }
            to_controller(ch, kvm::inject::InjectPingDone{});
        } else {
            kept.push_back(std::move(msg));
        }
    }
    // Marked before the hand-off: the injection thread it wakes may inject before this thread runs on.
    hop_trace::mark("inject_q");
    to_controller(ch, kvm::inject::InjectFrameDone{});
    if (!kept.empty()) post(ch, EvMessages{std::move(kept)});
    return {};
}

bool is_word(std::string_view s) {
    if (s.empty() || s.size() > 32) return false;
    return std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    });
}

std::string string_member(const nlohmann::json& obj, const char* name) {
    auto it = obj.find(name);
    if (it == obj.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

}  // namespace

RelayChannel kvm_relay_new(RelayConfig config, bool plain, RelayEventSink events, ControllerSink controller,
                           const Clock& clock) {
    RelayChannel ch;
    ch.config = std::move(config);
    ch.plain = plain;
    ch.events = std::move(events);
    ch.controller = std::move(controller);
    ch.clock = &clock;
    ch.created_at = clock.now();
    ch.last_received_at = ch.created_at;
    ch.paced_until = ch.created_at;  // the whole budget
    return ch;
}

Instant kvm_relay_flush_due(const RelayChannel& ch) { return ch.paced_until - (k_flush_burst - 1) * k_flush_interval; }

void kvm_relay_flush_paced(RelayChannel& ch, Instant now) {
    ch.paced_until = std::max(ch.paced_until, now) + k_flush_interval;
}

TextResult<std::optional<Bytes>> kvm_relay_handshake(RelayChannel& ch) {
    // A handshake started over a known peer: nothing injected under the old one stays held.
    if (ch.transport || ch.handshake || ch.hello_done) to_controller(ch, kvm::inject::InjectReset{});
    ch.transport.reset();
    ch.handshake.reset();
    ch.hello_done = false;
    ch.pending_peer_hello.reset();
    post(ch, EvHandshakeStarted{});
    const Bytes hello = kvm_hello_encode(ch.config.own_hello);
    if (ch.plain) {
        if (ch.config.role == Role::responder) return std::optional<Bytes>();
        return std::optional<Bytes>(kvm_frame_header(k_channel_input, k_codec_noise, hello));
    }
    const std::vector<std::uint8_t> binding(ch.config.binding.begin(), ch.config.binding.end());
    auto state = kvm_noise_start(ch.config.role, ch.config.keys, binding);
    if (!state) return std::unexpected(state.error().text());
    if (ch.config.role == Role::responder) {
        ch.handshake.emplace(std::move(*state));
        return std::optional<Bytes>();
    }
    auto message = kvm_noise_write(*state, hello);
    if (!message) return std::unexpected(message.error().code);
    ch.handshake.emplace(std::move(*state));
    return std::optional<Bytes>(kvm_frame_header(k_channel_input, k_codec_noise, *message));
}

TextResult<std::vector<Bytes>> kvm_relay_hello(RelayChannel& ch, std::span<const std::uint8_t> frame) {
    if (frame.size() < 2 || frame[1] >= 3) return std::unexpected(std::string("bad_frame"));
    ch.last_received_at = ch.clock->now();
    ch.quiet = false;
    const std::uint8_t codec = frame[1];
    const auto payload = frame.subspan(2);
    std::vector<Bytes> out;

    if (ch.plain) {
        if (codec == k_codec_plain) {
            if (!ch.hello_done) {
                warn_before_hello(ch);
                return out;
            }
            if (auto ok = data_frame(ch, payload, out); !ok) return std::unexpected(ok.error());
            return out;
        }
        if (codec != k_codec_noise || ch.hello_done) return out;
        auto hello = check_hello(payload);
        if (!hello) return std::unexpected(hello.error());
        if (ch.config.role == Role::responder)
            out.push_back(kvm_frame_header(k_channel_input, k_codec_noise, kvm_hello_encode(ch.config.own_hello)));
        k_log.info("kvm: link merhabası alındı (oturum {}, {})", ch.config.session_id, role_name(ch.config.role));
        ch.hello_done = true;
        ch.send_seq = 0;
        accept_hello(ch, std::move(*hello), out);
        return out;
    }

    if (ch.transport) {
        auto plaintext = kvm_noise_decrypt(*ch.transport, payload);
        if (!plaintext) return std::unexpected(plaintext.error().code);
        if (auto ok = data_frame(ch, *plaintext, out); !ok) return std::unexpected(ok.error());
        return out;
    }
    if (!ch.handshake) return out;
    auto state = std::move(*ch.handshake);
    ch.handshake.reset();
    auto hello_bytes = kvm_noise_read(state, payload);
    if (!hello_bytes) return std::unexpected(std::string("handshake_failed"));
    auto hello = check_hello(*hello_bytes);
    if (!hello) return std::unexpected(hello.error());
    if (ch.config.role == Role::responder) {
        auto message = kvm_noise_write(state, kvm_hello_encode(ch.config.own_hello));
        if (!message) return std::unexpected(message.error().code);
        out.push_back(kvm_frame_header(k_channel_input, k_codec_noise, *message));
    }
    if (!state.is_finished()) return std::unexpected(std::string("handshake_failed"));
    auto transport = kvm_noise_finish(state);
    if (!transport) return std::unexpected(std::string("handshake_failed"));
    ch.transport.emplace(std::move(*transport));
    ch.send_seq = 0;
    accept_hello(ch, std::move(*hello), out);
    return out;
}

std::string kvm_relay_end_reason(std::string_view reason) {
    const std::string_view trimmed = relay_trim(reason);
    if (auto known = kvm_relay_close_reason(trimmed)) return known->code;
    const std::string text = is_word(trimmed) ? std::string(trimmed) : std::string("error");
    if (text == "error") return "ended";
    return ascii_lower(text);
}

TextResult<ControlResult> kvm_relay_control(RelayChannel& ch, std::string_view text, ControlOrigin origin) {
    const auto parsed = parse_json_or_discarded(text);
    if (!parsed.is_object()) return ControlResult{};
    const auto t = parsed.find("t");
    if (t == parsed.end() || !t->is_string()) return ControlResult{};
    const auto& tag = t->get_ref<const std::string&>();
    if (tag == "wait") {
        post(ch, EvWaiting{});
        return ControlResult{};
    }
    if (tag == "peer") {
        auto frame = kvm_relay_handshake(ch);
        if (!frame) return std::unexpected(frame.error());
        if (!*frame) return ControlResult{};
        return ControlResult{std::move(**frame)};
    }
    if (tag == "peer_left") {
        kvm_relay_reset(ch);
        to_controller(ch, kvm::inject::InjectReset{});
        post(ch, EvPeerLeft{});
        return ControlResult{};
    }
    if (tag == "end") return ControlResult{ControlEnd{kvm_relay_end_reason(string_member(parsed, "reason")), true}};
    // The reader's own notes; the same texts from the wire are nobody's notes.
    if (origin != ControlOrigin::Reader) return ControlResult{};
    if (tag == "__close") {
        const auto known = kvm_relay_close_reason(string_member(parsed, "reason"));
        if (!known) return std::unexpected(std::string("closed"));
        if (known->transient) return std::unexpected("close:" + known->code);
        const bool server = known->code != "text_not_allowed" && known->code != "frame_too_large";
        return ControlResult{ControlEnd{known->code, server}};
    }
    if (tag == "__error") {
        auto msg = parsed.find("msg");
        if (msg == parsed.end() || !msg->is_string()) return std::unexpected(std::string("ws closed"));
        return std::unexpected(msg->get<std::string>());
    }
    return ControlResult{};
}

void kvm_relay_add_motion(RelayChannel& ch, std::int32_t dx, std::int32_t dy) {
    auto sat = [](std::int32_t a, std::int32_t b) {
        const std::int64_t sum = static_cast<std::int64_t>(a) + b;
        return static_cast<std::int32_t>(std::clamp<std::int64_t>(sum, std::numeric_limits<std::int32_t>::min(),
                                                                   std::numeric_limits<std::int32_t>::max()));
    };
    ch.motion_x = sat(ch.motion_x, dx);
    ch.motion_y = sat(ch.motion_y, dy);
}

void kvm_relay_queue_motion(RelayChannel& ch) {
    std::int64_t x = ch.motion_x, y = ch.motion_y;
    while (x != 0 || y != 0) {
        const auto sx = static_cast<std::int16_t>(std::clamp<std::int64_t>(x, -32'768, 32'767));
        const auto sy = static_cast<std::int16_t>(std::clamp<std::int64_t>(y, -32'768, 32'767));
        ch.send_queue.push_back(Rel{sx, sy});
        x -= sx;
        y -= sy;
    }
    ch.motion_x = ch.motion_y = 0;
}

std::vector<InputMsg> kvm_relay_take_queue(RelayChannel& ch) {
    kvm_relay_queue_motion(ch);
    std::vector<InputMsg> out;
    out.swap(ch.send_queue);
    return out;
}

TextResult<std::vector<Bytes>> kvm_relay_queue_flush(RelayChannel& ch, std::span<const InputMsg> messages) {
    std::vector<InputMsg> input, clip;
    for (const auto& msg : messages) (ch.plain && is_clip_kind(msg) ? clip : input).push_back(msg);
    std::vector<Bytes> out;
    auto add = [&](std::uint8_t channel, const std::vector<InputMsg>& msgs) -> TextResult<void> {
        for (const auto& batch : kvm_frame_batches(msgs)) {
            auto frame = build_frame(ch, channel, batch);
            if (!frame) return std::unexpected(frame.error());
            if (*frame) out.push_back(std::move(**frame));
        }
        return {};
    };
    if (auto ok = add(k_channel_input, input); !ok) return std::unexpected(ok.error());
    if (auto ok = add(k_channel_clip, clip); !ok) return std::unexpected(ok.error());
    return out;
}

TextResult<std::optional<Bytes>> kvm_relay_ping(RelayChannel& ch) {
    if (ch.config.role != Role::initiator || !ch.ready()) return std::optional<Bytes>();
    const std::array<InputMsg, 1> ping{Ping{0}};
    auto frame = build_frame(ch, k_channel_input, ping);
    if (!frame) return std::unexpected(frame.error());
    if (*frame) {
        ch.pings.push_back({ch.send_seq, ch.clock->now()});
        while (ch.pings.size() > k_ping_ring) ch.pings.pop_front();
    }
    return frame;
}

void kvm_relay_reset(RelayChannel& ch) {
    ch.handshake.reset();
    ch.transport.reset();
    ch.hello_done = false;
    ch.pending_peer_hello.reset();
    ch.send_queue.clear();
    ch.motion_x = ch.motion_y = 0;
}

}  // namespace velorn::core::kvm::relay
