#include "tests/link/session/session_pair.hpp"

#include <sodium.h>

#include <thread>

#include "core/src/link/api/client.hpp"
#include "core/src/link/frame/link_frame.hpp"
#include "core/src/link/noise/explicit_nonce_transport.hpp"
#include "core/src/link/rtc/session_peer_rtc.hpp"
#include "core/src/link/session/channel_table.hpp"
#include "core/src/link/session/negotiation.hpp"
#include "core/src/net/http.hpp"
#include "tests/support/service_fixture.hpp"

namespace velorn::test::session_pair {

namespace noise = core::link::noise;
namespace frame = core::link::frame;

std::shared_ptr<const core::ctx::Emitter> Recorder::emitter() {
    return std::make_shared<const core::ctx::Emitter>(
        [log = m_log](std::string_view event, const nlohmann::ordered_json& payload) {
            std::lock_guard lock(log->mutex);
            log->events.emplace_back(std::string(event), payload);
        });
}

std::vector<nlohmann::json> Recorder::named(const std::string& event) const {
    std::lock_guard lock(m_log->mutex);
    std::vector<nlohmann::json> out;
    for (const auto& [name, payload] : m_log->events)
        if (name == event) out.push_back(payload);
    return out;
}

namespace {

class RecordingHandler final : public ls::ChanHandler {
  public:
    RecordingHandler(std::uint8_t kind, std::shared_ptr<HandlerLog> log) : m_kind(kind), m_log(std::move(log)) {}
    std::uint8_t kind() const override { return m_kind; }
    void on_open(const ls::ChanContext& context) override {
        std::lock_guard lock(m_log->mutex);
        ++m_log->opens;
        m_log->context = context;
    }
    core::link::chan::ChanResult<void> on_message(std::span<const std::uint8_t> body, std::uint8_t codec) override {
        std::lock_guard lock(m_log->mutex);
        m_log->messages.emplace_back(codec, Bytes(body.begin(), body.end()));
        if (m_log->fail_messages) return core::link::chan::chan_fail(core::link::chan::ChanError::proto("test"));
        return {};
    }
    void on_close(const ls::CloseCause& cause) override {
        std::lock_guard lock(m_log->mutex);
        m_log->closes.push_back(cause);
    }

  private:
    std::uint8_t m_kind;
    std::shared_ptr<HandlerLog> m_log;
};

noise::SecretKey random_key() {
    std::array<std::uint8_t, 32> bytes{};
    randombytes_buf(bytes.data(), bytes.size());
    return noise::SecretKey(bytes);
}

// The two ends of one handshake's transport keys.
std::pair<std::shared_ptr<frame::FrameSealer>, std::shared_ptr<frame::FrameSealer>> sealer_pair() {
    auto k1 = random_key();
    auto k2 = random_key();
    noise::Hash hash{};
    auto a = std::make_shared<frame::FrameSealer>(noise::ExplicitNonceTransport(
        noise::Role::initiator, noise::CipherState(k1), noise::CipherState(k2), hash));
    auto b = std::make_shared<frame::FrameSealer>(noise::ExplicitNonceTransport(
        noise::Role::responder, noise::CipherState(k2), noise::CipherState(k1), hash));
    return {a, b};
}

struct Gathered {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    void set() {
        {
            std::lock_guard lock(mutex);
            done = true;
        }
        cv.notify_all();
    }
    bool wait() {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, k_wait, [&] { return done; });
    }
};

struct PeerBits {
    std::shared_ptr<lr::PeerConnection> pc;
    std::shared_ptr<Gathered> gathered = std::make_shared<Gathered>();
    std::shared_ptr<std::weak_ptr<ls::LinkSession>> session_slot = std::make_shared<std::weak_ptr<ls::LinkSession>>();
    std::shared_ptr<std::mutex> slot_mutex = std::make_shared<std::mutex>();
    std::shared_ptr<std::atomic<int>> connected = std::make_shared<std::atomic<int>>(0);
};

PeerBits make_peer(lr::Engine& engine, Side& side) {
    PeerBits bits;
    lr::PeerEvents events;
    events.on_candidate = [g = bits.gathered](std::optional<lr::IceCandidate> c) {
        if (!c) g->set();
    };
    events.on_state = [c = bits.connected](lr::StateChange change) {
        if (change.state == lr::ConnState::Connected) c->store(1);
        if (change.state == lr::ConnState::Failed) c->store(-1);
    };
    events.on_negotiation_needed = [slot = bits.session_slot, m = bits.slot_mutex] {
        std::shared_ptr<ls::LinkSession> s;
        {
            std::lock_guard lock(*m);
            s = slot->lock();
        }
        if (s) ls::link_renegotiate_schedule(s);
    };
    events.on_track = [tracks = side.tracks, m = side.tracks_mutex](lr::RemoteTrack t) {
        std::lock_guard lock(*m);
        tracks->push_back(std::move(t));
    };
    auto made = run(engine.create_peer(lr::PeerConfig{}, std::move(events)));
    if (!made) throw std::runtime_error("create_peer: " + made.error().text());
    bits.pc = std::move(*made);
    return bits;
}

// The offer, set locally on a; its candidates gather into it.
boost::asio::awaitable<Result<void>> offer_side(std::shared_ptr<lr::PeerConnection> a) {
    auto offer = co_await a->create_offer();
    if (!offer) co_return std::unexpected(offer.error());
    co_return co_await a->set_local_description(*offer);
}

boost::asio::awaitable<std::optional<lr::Description>> local_of(std::shared_ptr<lr::PeerConnection> pc) {
    co_return co_await pc->local_description();
}
boost::asio::awaitable<Result<void>> set_remote(std::shared_ptr<lr::PeerConnection> pc, lr::Description d) {
    co_return co_await pc->set_remote_description(std::move(d));
}
boost::asio::awaitable<Result<void>> answer_side(std::shared_ptr<lr::PeerConnection> pc) {
    auto answer = co_await pc->create_answer();
    if (!answer) co_return std::unexpected(answer.error());
    co_return co_await pc->set_local_description(*answer);
}

std::shared_ptr<ls::LinkSession> build_session(Side& side, std::int64_t local_id, std::int64_t peer_id,
                                               const PairOptions& o, std::shared_ptr<ls::SessionApi> api) {
    side.context->set_gate(side.gate);
    for (std::uint8_t kind = 1; kind <= 12; ++kind) {
        auto service = std::make_shared<RecordingService>(kind);
        side.services[kind] = service;
        side.context->register_service(service);
    }
    ls::SessionInit init;
    init.session_id = o.session_id;
    init.local = ls::PeerRecord{"local", "linux", "code", local_id};
    init.peer = ls::PeerRecord{"peer", "linux", "code", peer_id};
    init.context = side.context;
    init.events = side.events->emitter();
    init.fail_sink = init.events;
    init.api = std::move(api);
    init.registry = side.registry;
    init.admission = [](std::int64_t) {
        ls::PeerAdmission all;
        for (int f = 0; f < 9; ++f) all.granted.add(static_cast<core::grants::GrantFeature>(f));
        return all;
    };
    init.hold_off = [held = side.held_off](std::int64_t id) { held->store(id); };
    init.timings = o.timings;
    init.clock = o.clock;
    return ls::LinkSession::create(std::move(init));
}

void install(Side& side, PeerBits& bits, std::shared_ptr<frame::FrameSealer> sealer, std::uint32_t flags) {
    auto& s = side.session;
    {
        std::lock_guard lock(*bits.slot_mutex);
        *bits.session_slot = s;
    }
    s->peer_conn.set(lr::session_peer_over(side.pc, s->path_byte));
    s->sealer.set(sealer);
    for (std::uint8_t id = 0; id < 3; ++id) {
        auto line = ls::link_chan_new(s, ls::LineKind::DataChannel, id, lr::dc_line_transport(side.raw[id]), true, id);
        ls::link_line_insert(*s, id, std::move(line));
    }
    s->set_path(0);
    s->set_peer_flags(flags);
    s->set_state(ls::SessionState::Ready);
    side.registry->insert_live(s->peer_id, s);
}

}  // namespace

std::unique_ptr<ls::ChanHandler> recording_handler(std::uint8_t kind, std::shared_ptr<HandlerLog> log) {
    return std::make_unique<RecordingHandler>(kind, std::move(log));
}

std::expected<std::unique_ptr<ls::ChanHandler>, core::link::caps_registry::Cap> RecordingService::accept(
    const ls::PeerRecord&, std::string_view label) {
    std::lock_guard lock(mutex);
    labels.emplace_back(label);
    if (refusal) return std::unexpected(*refusal);
    auto log = std::make_shared<HandlerLog>();
    accepted.push_back(log);
    return recording_handler(kind_byte, log);
}

std::shared_ptr<HandlerLog> RecordingService::last() {
    std::lock_guard lock(mutex);
    return accepted.empty() ? nullptr : accepted.back();
}

std::unique_ptr<Rig> Rig::start() {
    auto rig = std::make_unique<Rig>();
    lr::EngineOptions options{lr::Networks::LoopbackOnly, core::ctx::core_runtime_handle()};
    auto a = lr::Engine::start(options);
    auto b = lr::Engine::start(options);
    if (!a || !b) throw std::runtime_error("engine did not start");
    rig->a = std::move(*a);
    rig->b = std::move(*b);
    return rig;
}

Rig::~Rig() {
    if (a) a->stop();
    if (b) b->stop();
}

ls::SessionTimings PairOptions::short_timings() {
    ls::SessionTimings t;
    t.open_timeout = 3s;
    t.offer_reply = 3s;
    t.may_reply = 3s;
    t.permitted_offer = 3s;
    t.close_pause = 20ms;
    t.nogo_step = 20ms;
    t.glare_step = 20ms;
    t.retry_step = 30ms;
    return t;
}

Pair::~Pair() {
    for (Side* side : {&a, &b}) {
        if (side->session) run(side->session->close(ls::CloseCause::local()));
        if (side->pc) side->pc->close("test over");
    }
}

std::unique_ptr<Pair> make_pair(Rig& rig, const PairOptions& o, std::string* why) {
    auto pair = std::make_unique<Pair>();
    auto bits_a = make_peer(*rig.a, pair->a);
    auto bits_b = make_peer(*rig.b, pair->b);
    pair->a.pc = bits_a.pc;
    pair->b.pc = bits_b.pc;

    std::array<std::optional<lr::PendingChannel>, 3> pa;
    std::array<std::optional<lr::PendingChannel>, 3> pb;
    for (std::uint8_t id = 0; id < 3; ++id) {
        auto ca = run(lr::rtc_dc_create(*bits_a.pc, id, lr::Delivery::Ordered));
        auto cb = run(lr::rtc_dc_create(*bits_b.pc, id, lr::Delivery::Ordered));
        if (!ca || !cb) {
            *why = "dc_create";
            return nullptr;
        }
        pa[id] = std::move(*ca);
        pb[id] = std::move(*cb);
    }

    if (auto r = run(offer_side(bits_a.pc)); !r) {
        *why = "offer: " + r.error().text();
        return nullptr;
    }
    if (!bits_a.gathered->wait()) {
        *why = "gathering a";
        return nullptr;
    }
    auto offer = run(local_of(bits_a.pc));
    if (!offer) {
        *why = "no offer";
        return nullptr;
    }
    if (auto r = run(set_remote(bits_b.pc, *offer)); !r) {
        *why = "b remote: " + r.error().text();
        return nullptr;
    }
    if (auto r = run(answer_side(bits_b.pc)); !r) {
        *why = "b answer: " + r.error().text();
        return nullptr;
    }
    if (!bits_b.gathered->wait()) {
        *why = "gathering b";
        return nullptr;
    }
    auto answer = run(local_of(bits_b.pc));
    if (!answer) {
        *why = "no answer";
        return nullptr;
    }
    if (auto r = run(set_remote(bits_a.pc, *answer)); !r) {
        *why = "a remote: " + r.error().text();
        return nullptr;
    }
    if (!eventually([&] { return bits_a.connected->load() == 1 && bits_b.connected->load() == 1; })) {
        *why = "not connected";
        return nullptr;
    }

    auto [sealer_a, sealer_b] = sealer_pair();
    pair->a.sealer = sealer_a;
    pair->b.sealer = sealer_b;
    pair->a.session = build_session(pair->a, o.id_a, o.id_b, o, o.api_a);
    if (!o.raw_b) pair->b.session = build_session(pair->b, o.id_b, o.id_a, o, o.api_b);
    for (std::uint8_t id = 0; id < 3; ++id) {
        auto da = run(lr::rtc_dc_detach(std::move(*pa[id]), pair->a.session->path_byte));
        auto db = run(lr::rtc_dc_detach(std::move(*pb[id]), pair->b.session ? pair->b.session->path_byte
                                                                               : lr::make_path_holder()));
        if (!da || !db) {
            *why = "dc_detach";
            return nullptr;
        }
        pair->a.raw[id] = *da;
        pair->b.raw[id] = *db;
    }
    install(pair->a, bits_a, sealer_a, o.peer_flags);
    if (pair->b.session) install(pair->b, bits_b, sealer_b, o.peer_flags);
    return pair;
}

std::shared_ptr<core::link::api::LinkApiClient> standin_link_client(
    const StandInService& service, const std::string& token, std::int64_t user_id,
    std::shared_ptr<core::link::api::RateLimiter> limiter) {
    namespace api = core::link::api;
    service.add_users({{"token", token}, {"userId", user_id}});
    core::net::HttpClientOptions o;
    o.extra_ca_file = service.ca_file();
    o.resolve = {service.curl_resolve_entry()};
    auto http = core::net::make_http_client(o);
    if (!http) throw std::runtime_error("http client: " + http.error().text());
    auto made = api::link_api_client(core::ctx::ServiceAccess{service.base_url(), token, {}, {}},
                                     std::shared_ptr<core::net::HttpClient>(std::move(*http)));
    if (!made) throw std::runtime_error("link api client");
    auto client = std::make_shared<api::LinkApiClient>(std::move(*made));
    client->limiter = std::move(limiter);
    return client;
}

std::vector<nlohmann::json> standin_logged(const StandInService& service, const std::string& method,
                                           const std::string& path) {
    std::vector<nlohmann::json> out;
    for (const auto& entry : service.requests())
        if (entry["method"] == method && entry["path"] == path) out.push_back(entry.value("json", nlohmann::json()));
    return out;
}

std::shared_ptr<ls::LinkSession> lone_session(std::int64_t local_id, std::int64_t peer_id,
                                              std::shared_ptr<ls::SessionApi> api, std::shared_ptr<Recorder> events) {
    ls::SessionInit init;
    init.session_id = "0f8fad5b-d9cb-469f-a165-70867728950e";
    init.local = ls::PeerRecord{"local", "linux", "code", local_id};
    init.peer = ls::PeerRecord{"peer", "linux", "code", peer_id};
    init.context = std::make_shared<ls::LinkContext>();
    if (events) {
        init.events = events->emitter();
        init.fail_sink = init.events;
    } else {
        init.events = std::make_shared<const core::ctx::Emitter>();
        init.fail_sink = init.events;
    }
    init.api = std::move(api);
    init.registry = std::make_shared<ls::LinkState>();
    init.hold_off = [](std::int64_t) {};
    init.timings = PairOptions::short_timings();
    return ls::LinkSession::create(std::move(init));
}

void raw_send(Side& side, std::uint8_t channel, const Bytes& framed, bool seal) {
    Bytes wire = framed;
    if (seal) {
        auto sealed = side.sealer->seal(channel, framed);
        if (!sealed) throw std::runtime_error("seal: " + sealed.error().to_text());
        wire = std::move(*sealed);
    }
    auto sent = run(lr::rtc_dc_send(*side.raw[channel], wire));
    if (!sent) throw std::runtime_error("raw send: " + sent.error().text());
}

namespace {
boost::asio::awaitable<Result<Bytes>> recv_on(std::shared_ptr<lr::DetachedChannel> ch) {
    co_return co_await lr::rtc_dc_recv(*ch);
}
}  // namespace

std::optional<Bytes> raw_recv(Side& side, std::uint8_t channel) {
    auto pending = core::ctx::core_spawn(recv_on(side.raw[channel]));
    if (!eventually([&] { return pending.is_ready(); })) return std::nullopt;
    auto joined = pending.join();
    if (!joined || !*joined) return std::nullopt;
    auto opened = side.sealer->open(channel, **joined);
    if (!opened) return std::nullopt;
    return std::move(*opened);
}

std::optional<ls::LinkRecord> raw_await_record(Side& side, const std::function<bool(const ls::LinkRecord&)>& pred) {
    for (int i = 0; i < 64; ++i) {
        auto framed = raw_recv(side, 0);
        if (!framed || framed->size() < 2) return std::nullopt;
        auto records = frame::link_record_read(std::span<const std::uint8_t>(*framed).subspan(2));
        if (!records) return std::nullopt;
        for (auto& r : *records)
            if (pred(r)) return r;
    }
    return std::nullopt;
}

}  // namespace velorn::test::session_pair
