// The voice connection: the UDP socket, authentication, the three tasks (packet sender, receive loop,
// level loop), the teardown and the room commands. Everything that touches the socket runs on the
// connection's strand.

#include "app/src/voice/service.hpp"

// g++ 12 reports the coroutine frame's sized delete of Boost.Asio's awaitable as mismatched (a false
// positive of its inlining).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <mutex>
#include <utility>
#include <variant>

#include "app/src/transfer/archive/utf8_text.hpp"
#include "app/src/voice/audio_thread.hpp"
#include "app/src/voice/channels.hpp"
#include "app/src/voice/event_gate.hpp"
#include "app/src/voice/members.hpp"
#include "app/src/voice/ulaw.hpp"
#include "app/src/voice/wire.hpp"
#include "core/src/base/log.hpp"
#include "core/src/ctx/spawn.hpp"
#include "core/src/secret_store/bytes.hpp"
#include "platform/include/audio_devices.hpp"

namespace velorn::app::voice {

namespace {

inline constexpr log::Target k_log{"app::voice::client"};

namespace asio = boost::asio;
using udp = asio::ip::udp;
using Strand = asio::strand<asio::io_context::executor_type>;
using boost::system::error_code;

inline constexpr std::size_t k_auth_buffer = 2048;
inline constexpr std::size_t k_receive_buffer = 4096;
inline constexpr int k_auth_attempts = 3;

// One connected socket and what its tasks share; touched only on `strand`.
struct VoiceLink {
    explicit VoiceLink(asio::io_context& io) : strand(asio::make_strand(io)), socket(strand), level_timer(strand) {}
    Strand strand;
    udp::socket socket;
    asio::steady_timer level_timer;
    udp::endpoint peer;  // the server, as connected
    bool aborted = false;
};

struct ClientRecord {
    std::shared_ptr<VoiceAudioThread> audio;
    std::string session;
    std::vector<std::shared_ptr<VoicePacketChannel>> channels;  // one per audio thread started
    std::optional<std::string> room;
    std::shared_ptr<VoiceLink> link;
    std::shared_ptr<VoiceAudioState> audio_state;
    std::shared_ptr<VoiceRoomWatch> watch;
    std::shared_ptr<VoiceEventGate> gate;
};

std::int64_t client_now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void client_emit(const VoiceEmit& emit, std::string_view event, const nlohmann::ordered_json& payload) {
    try {
        emit(event, payload);
    } catch (const std::exception& e) {
        k_log.warn("voice: event {} not delivered: {}", event, e.what());
    }
}

nlohmann::ordered_json client_state_payload(bool connected, const std::optional<VoiceRoom>& room) {
    nlohmann::ordered_json p;
    p["connected"] = connected;
    p["in_room"] = room.has_value();
    p["room_id"] = room ? nlohmann::ordered_json(room->id) : nlohmann::ordered_json(nullptr);
    p["user_count"] = room ? room->user_count : 0;
    p["max_users"] = room ? room->max_users : 0;
    return p;
}

void client_emit_gone(VoiceEventGate& gate) {
    gate.end_with("voice:state", client_state_payload(false, std::nullopt), std::chrono::steady_clock::now());
}

// Members go with the room or the connection; the page is told those it shows speaking stopped.
void client_clear_members(const VoiceEmit& emit, VoiceAudioState& audio) {
    for (const auto& id : voice_members_clear(audio)) {
        nlohmann::ordered_json p;
        p["user_id"] = id;
        p["speaking"] = false;
        client_emit(emit, "voice:speaking", p);
    }
}

asio::awaitable<void> client_clear_members_here(VoiceEmit emit, std::shared_ptr<VoiceAudioState> audio) {
    client_clear_members(emit, *audio);
    co_return;
}

// On the link's strand, so no speaking event of the loops comes after these.
asio::awaitable<void> client_clear_members_on(std::shared_ptr<VoiceLink> link, VoiceEmit emit,
                                              std::shared_ptr<VoiceAudioState> audio) {
    auto task = client_clear_members_here(std::move(emit), std::move(audio));
    auto token = asio::use_awaitable;
    co_await asio::co_spawn(link->strand, std::move(task), token);
}

void client_publish_state(const ClientRecord& c) {
    c.gate->send("voice:state", client_state_payload(true, c.watch->read().room), std::chrono::steady_clock::now());
}

// One ICMP report on the connected socket (the port closed for a moment, a route gone, a host or
// protocol unreachable, a parameter problem, a filter): the next datagram may still come. Anyone on
// the path can send one, so none of them ends the connection.
bool client_transient(const error_code& ec) {
    if (ec.category() != boost::system::system_category()) return false;
    switch (ec.value()) {
    case ECONNREFUSED:
    case ECONNRESET:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EHOSTDOWN:
    case ENONET:
    case ENOPROTOOPT:
    case EPROTO:
    case EACCES:
    case EMSGSIZE:
        return true;
    default:
        return false;
    }
}

Error client_text(std::string text) { return Error::message(std::move(text)); }

// A receive error the next datagram turns into (tests); 0 when none is set.
struct ReceiveFaultSlot {
    std::mutex mutex;
    int errno_value = 0;
};

ReceiveFaultSlot& client_receive_fault() {
    static ReceiveFaultSlot slot;
    return slot;
}

int client_take_receive_fault() {
    auto& slot = client_receive_fault();
    const std::lock_guard lock(slot.mutex);
    return std::exchange(slot.errno_value, 0);
}

// What runs between the socket's bind and its connect (tests).
struct BoundHookSlot {
    std::mutex mutex;
    std::function<void(int)> hook;
};

BoundHookSlot& client_bound_hook() {
    static BoundHookSlot slot;
    return slot;
}

void client_run_bound_hook(udp::socket& socket) {
    std::function<void(int)> hook;
    {
        auto& slot = client_bound_hook();
        const std::lock_guard lock(slot.mutex);
        hook = slot.hook;
    }
    if (hook) hook(socket.native_handle());
}

// An ICMP report left on the socket fails the next send with its error, though the datagram of this
// send was never tried: one such failure is passed over by sending once more.
asio::awaitable<error_code> client_send_here(std::shared_ptr<VoiceLink> link, VoiceBytes bytes) {
    error_code ec;
    co_await link->socket.async_send(asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ec));
    if (ec && client_transient(ec) && !link->aborted)
        co_await link->socket.async_send(asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ec));
    co_return ec;
}

// Sends one datagram on the link's strand.
asio::awaitable<error_code> client_send(std::shared_ptr<VoiceLink> link, VoiceBytes bytes) {
    auto strand = link->strand;
    auto task = client_send_here(std::move(link), std::move(bytes));
    auto token = asio::use_awaitable;
    co_return co_await asio::co_spawn(strand, std::move(task), token);
}

struct Received {
    error_code ec;
    std::size_t size = 0;
    bool timed_out = false;
};

// One datagram of the server, or a time-out; on the link's strand. Between the socket's bind and its
// connect any sender's datagram is queued, so one from another address is passed over: a stranger who
// guessed the port is never taken for the server. The connected socket takes only the server's after
// that, and the authentication reads the queue first, so the receive loop meets none.
asio::awaitable<Received> client_receive_for(VoiceLink& link, asio::mutable_buffer buffer,
                                             std::chrono::milliseconds wait) {
    auto waiting = std::make_shared<bool>(true);
    auto timed_out = std::make_shared<bool>(false);
    link.level_timer.expires_after(wait);
    auto on_timer = [&link, waiting, timed_out](const error_code& ec) {
        if (ec || !*waiting) return;
        *timed_out = true;
        error_code ignored;
        link.socket.cancel(ignored);
    };
    link.level_timer.async_wait(std::move(on_timer));
    Received r;
    for (;;) {
        udp::endpoint sender;
        auto token = asio::redirect_error(asio::use_awaitable, r.ec);
        r.size = co_await link.socket.async_receive_from(buffer, sender, token);
        // A time that ran out as a datagram came ends the wait all the same.
        if (r.ec || sender == link.peer || *timed_out) break;
    }
    *waiting = false;
    link.level_timer.cancel();
    r.timed_out = *timed_out;
    co_return r;
}

// Opening a session: up to three Auth datagrams, each followed by a wait for one answer.
// The Auth datagram (it holds the secret) is wiped however the attempts end.
struct AuthWipe {
    VoiceBytes& bytes;
    ~AuthWipe() { core::secret_store::wipe_bytes(bytes); }
};

asio::awaitable<Result<std::string>> client_authenticate(std::shared_ptr<VoiceLink> link, VoiceBytes auth,
                                                         std::chrono::milliseconds wait) {
    const AuthWipe wipe{auth};
    std::array<std::uint8_t, k_auth_buffer> buffer{};
    for (int attempt = 0; attempt < k_auth_attempts; ++attempt) {
        error_code ec;
        co_await link->socket.async_send(asio::buffer(auth), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return fail(client_text(ec.message()));
        const Received got = co_await client_receive_for(*link, asio::buffer(buffer), wait);
        if (got.timed_out) continue;
        // A closed port answers with an ICMP report: that attempt failed.
        if (got.ec && client_transient(got.ec)) continue;
        if (got.ec) co_return fail(client_text(fmt::format("UDP alım hatası: {}", got.ec.message())));
        if (got.size < 2 || buffer[0] != static_cast<std::uint8_t>(VoiceMessageType::AuthReply)) continue;
        const auto message = voice_read_message(std::span<const std::uint8_t>(buffer.data(), got.size));
        const auto* reply = std::get_if<VoiceAuthReply>(&message);
        if (!reply) continue;
        if (auto refusal = voice_auth_refusal(*reply)) co_return fail(client_text(std::move(*refusal)));
        co_return *reply->session;
    }
    co_return fail(client_text(std::string(k_voice_unreachable)));
}

struct Opened {
    std::shared_ptr<VoiceLink> link;
    std::string session;
};

// Resolve, bind, connect and authenticate, on the new link's strand.
asio::awaitable<Result<Opened>> client_open(std::shared_ptr<VoiceLink> link, VoiceConnectArgs args,
                                            std::chrono::milliseconds auth_wait) {
    // The secret travels inside this datagram: it is never logged, and no copy outlives the attempts.
    VoiceBytes auth = voice_auth_message(args.api_key, args.api_secret, args.user_id, args.display_name);
    core::secret_store::wipe_string(args.api_secret);
    const AuthWipe wipe{auth};
    error_code ec;
    udp::resolver resolver(link->strand);
    const auto found = co_await resolver.async_resolve(args.host, std::to_string(args.port),
                                                       asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return fail(client_text(fmt::format("Sunucu çözümlenemedi: {}", ec.message())));
    if (found.empty()) co_return fail(client_text("Sunucu adresi bulunamadı"));
    const udp::endpoint peer = found.begin()->endpoint();
    const udp::endpoint local = peer.address().is_v6() ? udp::endpoint(udp::v6(), 0) : udp::endpoint(udp::v4(), 0);
    link->socket.open(local.protocol(), ec);
    if (!ec) link->socket.bind(local, ec);
    if (ec) co_return fail(client_text(fmt::format("UDP soketi: {}", ec.message())));
    client_run_bound_hook(link->socket);
    link->peer = peer;
    link->socket.connect(peer, ec);
    if (ec) co_return fail(client_text(fmt::format("UDP bağlantısı: {}", ec.message())));
    auto session = co_await client_authenticate(link, auth, auth_wait);
    if (!session) co_return fail(std::move(session).error());
    co_return Opened{link, std::move(*session)};
}

asio::awaitable<void> client_packet_sender(std::shared_ptr<VoiceLink> link, std::shared_ptr<VoicePacketChannel> channel,
                                           std::shared_ptr<VoiceRoomWatch> watch) {
    for (;;) {
        auto change = channel->next_change();
        bool closed = false;
        auto packet = channel->pop(closed);
        if (link->aborted) co_return;
        if (packet) {
            // Frames made outside a room are dropped here.
            if (!watch->read().room) continue;
            error_code ec;
            co_await link->socket.async_send(asio::buffer(*packet), asio::redirect_error(asio::use_awaitable, ec));
            continue;
        }
        if (closed) co_return;
        co_await core::ctx::async_join(std::move(change));
    }
}

void client_handle(const VoiceEmit& emit, VoiceEventGate& gate, VoiceAudioState& audio, const VoiceUlawTable& table,
                   VoiceRoomWatch& watch, const VoiceServiceMessage& message) {
    const auto now = std::chrono::steady_clock::now();
    if (const auto* heard = std::get_if<VoiceMemberAudio>(&message)) {
        // Only a room this client is in is heard; announced after the members lock is released.
        const auto in_room = [&watch] { return watch.read().room.has_value(); };
        if (voice_member_heard(audio, table, *heard, now, in_room)) {
            nlohmann::ordered_json p;
            p["user_id"] = heard->user_id;
            p["speaking"] = true;
            client_emit(emit, "voice:speaking", p);
        }
    } else if (const auto* state = std::get_if<VoiceRoomState>(&message)) {
        VoiceRoom room{state->room_id, state->user_count, state->max_users};
        if (!watch.offer(room)) return;  // no room asked for
        gate.offer("voice:state", client_state_payload(true, room), now);
    } else if (const auto* pong = std::get_if<VoicePong>(&message)) {
        double ms = voice_round_trip_ms(client_now_ms(), pong->sent_ms);
        if (!std::isfinite(ms)) ms = 0.0;
        nlohmann::ordered_json p;
        p["ms"] = ms;
        gate.offer("voice:rtt", std::move(p), now);
    } else if (const auto* error = std::get_if<VoiceErrorMessage>(&message)) {
        nlohmann::ordered_json p;
        p["message"] = error->text;
        gate.offer("voice:error", std::move(p), now);
    }
}

asio::awaitable<void> client_receive_loop(std::shared_ptr<VoiceLink> link, VoiceEmit emit,
                                          std::shared_ptr<VoiceEventGate> gate, std::shared_ptr<VoiceAudioState> audio,
                                          std::shared_ptr<const VoiceUlawTable> table,
                                          std::shared_ptr<VoiceRoomWatch> watch) {
    std::vector<std::uint8_t> buffer(k_receive_buffer, 0);
    for (;;) {
        error_code ec;
        const std::size_t n =
            co_await link->socket.async_receive(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
        if (link->aborted) co_return;
        if (!ec) {
            if (const int fault = client_take_receive_fault()) ec = error_code(fault, boost::system::system_category());
        }
        if (ec && client_transient(ec)) continue;
        if (ec) {
            // The page is told the connection is gone: the room goes here too, so no frame of the
            // microphone leaves and no member keeps playing while the page shows no connection.
            k_log.info("voice: receive ended: {}", ec.message());
            watch->leave();
            watch->close();
            client_clear_members(emit, *audio);
            client_emit_gone(*gate);
            co_return;
        }
        if (n == 0) continue;
        const auto message = voice_read_message(std::span<const std::uint8_t>(buffer.data(), n));
        if (std::holds_alternative<VoiceAuthReply>(message)) continue;  // read only while authenticating
        client_handle(emit, *gate, *audio, *table, *watch, message);
    }
}

asio::awaitable<void> client_level_loop(std::shared_ptr<VoiceLink> link, VoiceEmit emit,
                                        std::shared_ptr<VoiceEventGate> gate, std::shared_ptr<VoiceAudioState> audio,
                                        VoiceTimings timings) {
    std::uint32_t passes = 0;
    for (;;) {
        error_code ec;
        link->level_timer.expires_after(timings.level_period);
        co_await link->level_timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (link->aborted) co_return;
        ++passes;
        if (timings.ping_every != 0 && passes % timings.ping_every == 0) {
            auto ping = voice_ping_message(client_now_ms());
            co_await link->socket.async_send(asio::buffer(ping), asio::redirect_error(asio::use_awaitable, ec));
            if (link->aborted) co_return;
        }
        const auto now = std::chrono::steady_clock::now();
        gate->flush(now);
        for (const auto& change : voice_speaking_changes(*audio, now)) {
            nlohmann::ordered_json p;
            p["user_id"] = change.user_id;
            p["speaking"] = change.speaking;
            client_emit(emit, "voice:speaking", p);
        }
        nlohmann::ordered_json level;
        level["mic"] = audio->level.load();
        client_emit(emit, "voice:level", level);
    }
}

asio::awaitable<void> client_abort_here(std::shared_ptr<VoiceLink> link) {
    link->aborted = true;
    error_code ignored;
    link->level_timer.cancel();
    link->socket.cancel(ignored);
    link->socket.close(ignored);
    co_return;
}

// Ends the link's tasks and closes its socket; done when the socket is closed.
asio::awaitable<void> client_abort(std::shared_ptr<VoiceLink> link) {
    auto strand = link->strand;
    auto task = client_abort_here(std::move(link));
    auto token = asio::use_awaitable;
    co_await asio::co_spawn(strand, std::move(task), token);
}

void client_spawn_sender(const std::shared_ptr<VoiceLink>& link, std::shared_ptr<VoicePacketChannel> channel,
                         std::shared_ptr<VoiceRoomWatch> watch) {
    auto task = client_packet_sender(link, std::move(channel), std::move(watch));
    asio::co_spawn(link->strand, std::move(task), asio::detached);
}

// Runs `job` on the runtime's blocking pool: device calls never run on an async worker.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> client_blocking(F job) {
    auto pending = core::ctx::core_spawn_blocking(std::move(job));
    auto joined = co_await core::ctx::async_join(std::move(pending));
    if (!joined) throw std::runtime_error(joined.error().what);
    co_return std::move(*joined);
}

// The room id as the service's room state will carry it.
std::string client_expected_room(const std::string& room_id) {
    const auto field = voice_fixed_field(room_id, 64);
    auto text = transfer::archive::utf8_lossy({reinterpret_cast<const char*>(field.data()), field.size()});
    while (!text.empty() && text.back() == '\0') text.pop_back();
    return text;
}

}  // namespace

struct VoiceService::Impl {
    core::ctx::RuntimeHandle runtime;
    VoiceEmit emit;
    VoiceDevicesSource devices;
    VoiceTimings timings;

    core::ctx::AsyncMutex ops;  // connect, disconnect and device changes, one at a time

    std::mutex client_lock;
    std::shared_ptr<ClientRecord> client;

    std::mutex choice_lock;
    std::optional<std::string> input;
    std::optional<std::string> output;

    std::shared_ptr<ClientRecord> current() {
        const std::lock_guard lock(client_lock);
        return client;
    }

    // Starts an audio thread feeding a new channel with its own sender task, on the blocking pool.
    asio::awaitable<Result<std::shared_ptr<VoiceAudioThread>>> start_audio(const std::shared_ptr<ClientRecord>& c) {
        auto channel = std::make_shared<VoicePacketChannel>();
        client_spawn_sender(c->link, channel, c->watch);
        {
            const std::lock_guard lock(client_lock);
            c->channels.push_back(channel);
        }
        std::optional<std::string> in, out;
        {
            const std::lock_guard lock(choice_lock);
            in = input;
            out = output;
        }
        auto end = std::make_shared<VoicePacketSenderEnd>(channel);
        VoicePacketSink sink = [end](VoiceBytes&& p) { end->push(std::move(p)); };
        end.reset();
        auto job = [source = devices, audio = c->audio_state, sink = std::move(sink), in = std::move(in),
                    out = std::move(out),
                    wait = timings.audio_start_wait]() mutable -> Result<std::shared_ptr<VoiceAudioThread>> {
            auto started = VoiceAudioThread::start(source ? source() : nullptr, std::move(audio), std::move(sink),
                                                   std::move(in), std::move(out), wait);
            if (!started) return fail(std::move(started).error());
            return std::shared_ptr<VoiceAudioThread>(std::move(*started));
        };
        auto started = co_await client_blocking(std::move(job));
        co_return started;
    }

    // Stops a thread and waits (bounded, on the blocking pool) until it released its devices.
    asio::awaitable<void> stop_audio(std::shared_ptr<VoiceAudioThread> audio) {
        if (!audio) co_return;
        auto job = [audio = std::move(audio), wait = timings.audio_stop_wait]() mutable {
            if (!audio->stop(wait)) k_log.warn("voice: the audio thread did not end in time");
            audio.reset();
            return true;
        };
        (void)co_await client_blocking(std::move(job));
    }

    asio::awaitable<void> teardown() {
        std::shared_ptr<ClientRecord> c;
        {
            const std::lock_guard lock(client_lock);
            c = std::move(client);
        }
        if (!c) co_return;
        bool in_room = false;
        {
            const std::lock_guard lock(client_lock);
            in_room = c->room.has_value();
        }
        if (in_room) (void)co_await client_send(c->link, voice_leave_message());
        co_await client_abort(c->link);
        std::vector<std::shared_ptr<VoicePacketChannel>> channels;
        std::shared_ptr<VoiceAudioThread> audio;
        {
            const std::lock_guard lock(client_lock);
            channels = std::move(c->channels);
            audio = std::move(c->audio);
        }
        for (auto& ch : channels) ch->close();
        c->watch->close();
        co_await stop_audio(std::move(audio));
        client_clear_members(emit, *c->audio_state);
        client_emit_gone(*c->gate);
    }

    asio::awaitable<Result<std::string>> connect_locked(VoiceConnectArgs args) {
        co_await teardown();
        auto link = std::make_shared<VoiceLink>(runtime.io());
        auto open_task = client_open(link, std::move(args), timings.auth_wait);
        auto token = asio::use_awaitable;
        auto opened = co_await asio::co_spawn(link->strand, std::move(open_task), token);
        if (!opened) {
            co_await client_abort(link);
            co_return fail(std::move(opened).error());
        }

        auto c = std::make_shared<ClientRecord>();
        c->session = opened->session;
        c->link = link;
        c->audio_state = std::make_shared<VoiceAudioState>();
        c->watch = std::make_shared<VoiceRoomWatch>();
        c->gate = std::make_shared<VoiceEventGate>(emit);
        auto table = std::make_shared<const VoiceUlawTable>(voice_ulaw_decode_table());
        auto receive = client_receive_loop(link, emit, c->gate, c->audio_state, std::move(table), c->watch);
        auto level = client_level_loop(link, emit, c->gate, c->audio_state, timings);
        asio::co_spawn(link->strand, std::move(receive), asio::detached);
        asio::co_spawn(link->strand, std::move(level), asio::detached);

        auto started = co_await start_audio(c);
        if (!started) {
            co_await client_abort(link);
            for (auto& ch : c->channels) ch->close();
            c->watch->close();
            nlohmann::ordered_json p;
            p["message"] = started.error().text();
            client_emit(emit, "voice:error", p);
            co_return fail(std::move(started).error());
        }
        c->audio = std::move(*started);
        client_publish_state(*c);
        {
            const std::lock_guard lock(client_lock);
            client = c;
        }
        co_return c->session;
    }
};

VoiceService::VoiceService(core::ctx::RuntimeHandle runtime, VoiceEmit emit, VoiceDevicesSource devices,
                           VoiceTimings timings)
    : m_impl(std::make_shared<Impl>()) {
    m_impl->runtime = std::move(runtime);
    m_impl->emit = std::move(emit);
    m_impl->devices = std::move(devices);
    m_impl->timings = timings;
}

VoiceService::~VoiceService() {
    std::shared_ptr<ClientRecord> c;
    {
        const std::lock_guard lock(m_impl->client_lock);
        c = std::move(m_impl->client);
    }
    if (!c) return;
    for (auto& ch : c->channels) ch->close();
    c->watch->close();
    auto link = c->link;
    asio::post(link->strand, [link] {
        link->aborted = true;
        error_code ignored;
        link->level_timer.cancel();
        link->socket.close(ignored);
    });
    if (c->audio) c->audio->stop(m_impl->timings.audio_stop_wait);
}

asio::awaitable<Result<std::string>> VoiceService::connect(VoiceConnectArgs args) {
    auto impl = m_impl;
    auto turn = impl->ops.lock();
    (void)co_await core::ctx::async_join(std::move(turn));
    const core::ctx::AsyncMutexGuard held(impl->ops);
    auto result = co_await impl->connect_locked(std::move(args));
    co_return result;
}

asio::awaitable<void> VoiceService::disconnect() {
    auto impl = m_impl;
    auto turn = impl->ops.lock();
    (void)co_await core::ctx::async_join(std::move(turn));
    const core::ctx::AsyncMutexGuard held(impl->ops);
    co_await impl->teardown();
}

asio::awaitable<Result<void>> VoiceService::join(std::string room_id, std::optional<std::string> password,
                                                 std::optional<std::uint16_t> max_users) {
    auto impl = m_impl;
    auto c = impl->current();
    if (!c) co_return fail(client_text(std::string(k_voice_not_connected)));
    const auto expected = client_expected_room(room_id);
    const auto before = c->watch->read().version;
    std::optional<std::string_view> pw;
    if (password) pw = *password;
    auto request = voice_join_message(room_id, max_users, pw);
    const auto join = c->watch->join_begin(expected);
    const error_code ec = co_await client_send(c->link, std::move(request));
    if (ec) {
        c->watch->join_end(join, false);
        co_return fail(client_text(ec.message()));
    }

    // This join's answer: a room state for this room after the request went out.
    const auto deadline = std::chrono::steady_clock::now() + impl->timings.join_wait;
    bool joined = false;
    for (;;) {
        auto change = c->watch->next_change();
        const auto seen = c->watch->read();
        if (seen.version > before && seen.room && seen.room->id == expected) {
            joined = true;
            break;
        }
        if (seen.closed || !c->watch->join_pending(join)) break;
        const bool woke = co_await core::ctx::wait_until(std::move(change), deadline);
        if (!woke) break;
    }
    joined = c->watch->join_end(join, joined);  // false when a leave came after the answer
    if (!joined) {
        // Audio taken while the join's room state showed a room goes with the room.
        if (!c->watch->read().room) co_await client_clear_members_on(c->link, impl->emit, c->audio_state);
        co_return fail(client_text(std::string(k_voice_join_failed)));
    }
    {
        const std::lock_guard lock(impl->client_lock);
        if (impl->client != c) co_return fail(client_text(std::string(k_voice_not_connected)));
        // A leave since the answer took the room again.
        if (!c->watch->read().room) co_return fail(client_text(std::string(k_voice_join_failed)));
        c->room = room_id;
    }
    client_publish_state(*c);
    co_return Result<void>{};
}

asio::awaitable<Result<void>> VoiceService::leave() {
    auto impl = m_impl;
    std::shared_ptr<ClientRecord> c;
    {
        const std::lock_guard lock(impl->client_lock);
        c = impl->client;
        if (c) {
            c->room.reset();
            c->watch->leave();  // no audio is taken from here on
        }
    }
    if (!c) co_return fail(client_text(std::string(k_voice_not_connected)));
    co_await client_clear_members_on(c->link, impl->emit, c->audio_state);
    (void)co_await client_send(c->link, voice_leave_message());
    if (impl->current() == c) client_publish_state(*c);
    co_return Result<void>{};
}

asio::awaitable<Result<void>> VoiceService::mute_player(std::string user_id, bool mute) {
    auto c = m_impl->current();
    if (!c) co_return fail(client_text(std::string(k_voice_not_connected)));
    const error_code ec = co_await client_send(c->link, voice_mute_player_message(user_id, mute));
    if (ec) co_return fail(client_text(ec.message()));
    co_return Result<void>{};
}

asio::awaitable<Result<void>> VoiceService::set_devices(std::optional<std::string> input,
                                                        std::optional<std::string> output) {
    auto impl = m_impl;
    {
        const std::lock_guard lock(impl->choice_lock);
        impl->input = std::move(input);
        impl->output = std::move(output);
    }
    auto turn = impl->ops.lock();
    (void)co_await core::ctx::async_join(std::move(turn));
    const core::ctx::AsyncMutexGuard held(impl->ops);
    auto c = impl->current();
    if (!c) co_return Result<void>{};
    std::shared_ptr<VoiceAudioThread> old;
    {
        const std::lock_guard lock(impl->client_lock);
        old = std::move(c->audio);
    }
    // The old thread releases the devices before the new one opens them; the client lock is free
    // meanwhile, so the quick commands never wait on the devices.
    co_await impl->stop_audio(std::move(old));
    auto started = co_await impl->start_audio(c);
    if (!started) {
        // No microphone runs until a later change or connect: the level shown is nothing, not the old
        // microphone's last block.
        c->audio_state->level.store(0.0f);
        co_return fail(std::move(started).error());
    }
    {
        const std::lock_guard lock(impl->client_lock);
        if (impl->client == c) {
            c->audio = std::move(*started);
            co_return Result<void>{};
        }
    }
    co_await impl->stop_audio(std::move(*started));
    co_return Result<void>{};
}

float voice_volume_gain(double volume) {
    if (std::isnan(volume)) return 0.0f;
    return std::clamp(static_cast<float>(volume), 0.0f, 2.0f);
}

void VoiceService::set_volume(const std::string& user_id, double volume) {
    const float gain = voice_volume_gain(volume);
    auto c = m_impl->current();
    if (!c) return;
    {
        const std::lock_guard lock(c->audio_state->volumes_lock);
        c->audio_state->volumes[user_id] = gain;
    }
    const std::lock_guard lock(c->audio_state->members_lock);
    if (auto it = c->audio_state->members.find(user_id); it != c->audio_state->members.end()) it->second.gain = gain;
}

void VoiceService::set_muted(bool muted) {
    if (auto c = m_impl->current()) c->audio_state->muted.store(muted);
}

void VoiceService::set_deafened(bool deafened) {
    if (auto c = m_impl->current()) c->audio_state->deafened.store(deafened);
}

bool VoiceService::connected() const { return m_impl->current() != nullptr; }

void voice_on_bound(std::function<void(int socket_fd)> hook) {
    auto& slot = client_bound_hook();
    const std::lock_guard lock(slot.mutex);
    slot.hook = std::move(hook);
}

void voice_fail_next_receive(int errno_value) {
    auto& slot = client_receive_fault();
    const std::lock_guard lock(slot.mutex);
    slot.errno_value = errno_value;
}

VoiceDeviceList VoiceService::devices() {
    VoiceDeviceList list;
    auto devices = m_impl->devices ? m_impl->devices() : nullptr;
    if (!devices) return list;
    if (auto inputs = devices->list_inputs())
        for (const auto& d : *inputs) list.inputs.push_back(d.name);
    if (auto outputs = devices->list_outputs())
        for (const auto& d : *outputs) list.outputs.push_back(d.name);
    if (auto d = devices->default_input(); d && *d) list.default_input = (*d)->name;
    if (auto d = devices->default_output(); d && *d) list.default_output = (*d)->name;
    return list;
}

}  // namespace velorn::app::voice
