// Time from `link_connect` to a ready session on loopback: two devices in one process, each with its
// registry and WebRTC engine, the stand-in as the service and this program as the hub (the service's
// queued events and the signals each side sends out). Three paths, each a case of its own: the host
// path; relay-only through a coturn on loopback; and the WebSocket relay fall-back, every ICE candidate
// dropped by the hub, with the Noise stage's wait cut to k_ws_noise_stage (the figure includes it).
// Beside each the WebRTC adapter's bare connect: two peers, offer and answer, candidates handed over
// directly, a channel open on both. Each iteration is one connect; p50_ms and p99_ms are taken over a
// run's iterations.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/turns.hpp"
#include "core/src/ctx/spawn.hpp"
#include "core/src/grants/key_forms.hpp"
#include "core/src/link/api/rate_limit.hpp"
#include "core/src/link/connect/connect.hpp"
#include "core/src/link/connect/hub_in.hpp"
#include "core/src/link/connect/live/rtc_session.hpp"
#include "core/src/link/connect/live/session_start.hpp"
#include "core/src/link/connect/session_registry.hpp"
#include "core/src/link/noise/keys.hpp"
#include "core/src/link/session/identity.hpp"
#include "core/src/net/http.hpp"
#include "core/src/net/trust.hpp"
#include "core/src/link/signal/sig.hpp"
#include "tests/link/rtc/rtc_peers.hpp"
#include "tests/link/rtc/turn_server.hpp"
#include "tests/support/service_fixture.hpp"

namespace {

using namespace velorn;
namespace cn = core::link::connect;
namespace lr = core::link::rtc;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr int k_connects = 8;  // per run; the link-create budget is 54 a minute per device
constexpr int k_ws_connects = 3;  // the fall-back waits out the Noise stage on every connect
constexpr std::chrono::milliseconds k_ws_noise_stage{1'500};

enum class Path { Host, Turn, Ws };

template <class T>
T run(boost::asio::awaitable<T> task) {
    auto joined = core::ctx::core_spawn(std::move(task)).join();
    if (!joined) throw std::runtime_error(joined.error().what);
    if constexpr (!std::is_void_v<T>) return std::move(*joined);
}

struct Device {
    std::int64_t id = 0;
    core::link::noise::KeyPair keys = core::link::noise::KeyPair::generate();
    std::shared_ptr<cn::SessionRegistry> registry;
    std::mutex mutex;
    std::shared_ptr<core::link::api::RateLimiter> current;  // a fresh one per run
    std::shared_ptr<core::link::api::RateLimiter> limiter() {
        std::lock_guard lock(mutex);
        return current;
    }
    void fresh_limiter() {
        std::lock_guard lock(mutex);
        current = std::make_shared<core::link::api::RateLimiter>();
    }
};

class World;

// Hands each signal to the other device as the hub would.
class HubSink final : public core::link::signal::SignalSink {
  public:
    HubSink(World* world, std::int64_t from) : m_world(world), m_from(from) {}
    core::link::chan::ChanResult<void> send(std::string_view session_id,
                                            const core::link::signal::Sig& sig) override;

  private:
    World* m_world;
    std::int64_t m_from;
};

boost::asio::awaitable<void> deliver(std::shared_ptr<cn::SessionRegistry> registry, core::link::session::HubIn message) {
    auto done = co_await cn::link_signal_in(std::move(registry), std::move(message));
    (void)done;
}

class World {
  public:
    explicit World(Path path) : path(path) {}
    const Path path;
    std::string error;
    std::unique_ptr<test::StandInService> service;
    std::map<std::int64_t, std::shared_ptr<Device>> devices;

    bool start() {
        auto started = test::StandInService::start();
        if (!started) return set_error("stand-in: " + started.error().text());
        service = std::move(*started);
        core::net::HttpClientOptions o;
        o.extra_ca_file = service->ca_file();
        o.resolve = {service->curl_resolve_entry()};
        auto http = core::net::make_http_client(o);
        if (!http) return set_error("http: " + http.error().text());
        m_http = std::shared_ptr<core::net::HttpClient>(std::move(*http));
        auto ca = core::net::ExtraCa::load(service->ca_file());
        if (!ca) return set_error("ca");
        m_relay.extra_ca = *ca;
        m_relay.resolve = {service->curl_resolve_entry()};
        if (path == Path::Turn) {
            std::string why;
            m_turn = test::rtc::TurnServer::start(&why);
            if (!m_turn) return set_error("turn: " + why);
            json server = {{"urls", json::array({m_turn->url()})}, {"username", m_turn->user()},
                           {"credential", m_turn->password()}};
            if (!service->call("POST", "/__test/link/ice", json{{"iceServers", json::array({server})}, {"turn", true}}.dump()))
                return set_error("ice servers");
        }
        for (auto* engine : {&m_engine_a, &m_engine_b}) {
            auto made = lr::Engine::start({lr::Networks::LoopbackOnly, {}});
            if (!made) return set_error("engine: " + made.error().text());
            *engine = std::move(*made);
        }
        add_device(17, m_engine_a.get());
        add_device(42, m_engine_b.get());
        m_hub = std::thread([this] { pump_hub(); });
        return true;
    }

    ~World() {
        stop();
        close_all();
        if (m_engine_a) m_engine_a->stop();
        if (m_engine_b) m_engine_b->stop();
    }

    // Ends the hub thread and the TURN server before the process's exit tears down what they use.
    void stop() {
        m_stop = true;
        if (m_hub.joinable()) m_hub.join();
        m_turn.reset();
    }

    std::shared_ptr<Device> other(std::int64_t from) { return devices.at(from == 17 ? 42 : 17); }

    // One connect from 17 to 42; the time until both sides are ready, or none.
    std::optional<double> connect_once() {
        auto a = devices.at(17);
        auto b = devices.at(42);
        const auto start = Clock::now();
        auto outcome = run(cn::link_connect_device(a->registry, 42));
        if (!outcome) {
            error = "link_connect: " + outcome.error().text();
            return std::nullopt;
        }
        const auto deadline = start + std::chrono::seconds(30);
        for (;;) {
            auto sa = a->registry->session_for(42);
            auto sb = b->registry->session_for(17);
            if (sa && sb && ready(sa->state()) && ready(sb->state())) break;
            if (Clock::now() > deadline) {
                error = "not ready within 30 s";
                return std::nullopt;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        close_all();
        return ms;
    }

    // Closes every session and waits for their drivers.
    void close_all() {
        std::vector<std::shared_ptr<cn::RtcSession>> sessions;
        {
            std::lock_guard lock(m_started_mutex);
            sessions.swap(m_started);
        }
        for (auto& s : sessions) run(s->close(cn::CloseCause::local()));
        for (auto& [id, d] : devices)
            for (auto& s : d->registry->take_all()) s->stop_now();
        for (auto& s : sessions) {
            auto driven = s->driven.get();
            for (int i = 0; i < 3'000 && driven.valid() && !driven.is_ready(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

  private:
    bool ready(cn::SessionState s) const {
        return path == Path::Ws ? s == cn::SessionState::WsFallback : s == cn::SessionState::Ready;
    }

    bool set_error(std::string text) {
        error = std::move(text);
        return false;
    }

    void add_device(std::int64_t id, lr::Engine* engine) {
        auto d = std::make_shared<Device>();
        d->id = id;
        d->fresh_limiter();
        const std::string token = "token-" + std::to_string(id);
        service->call("POST", "/__test/users",
                      json{{"token", token}, {"device", std::to_string(id)}, {"key", "key-" + std::to_string(id)},
                           {"userId", 7}}
                          .dump());
        service->call("POST", "/__test/link/devices",
                      json{{"deviceId", id}, {"userId", 7}, {"publicKey", core::grants::key_text(d->keys.public_key)}}
                          .dump());

        cn::ConnectEnv env;
        Device* raw = d.get();
        env.api_access = [http = m_http, base = service->base_url(), token, id, raw]() {
            auto access = cn::api_access_of(core::ctx::ServiceAccess{base, token, std::to_string(id), "key-" + std::to_string(id)},
                                            http);
            if (access) access->client.limiter = raw->limiter();
            return access;
        };
        env.identity = [raw](std::int64_t own) -> Result<std::pair<core::link::session::LinkIdentity, core::ctx::Key32>> {
            core::link::session::LinkIdentity identity{"host", "linux", "code", own, raw->keys.secret};
            return std::pair{std::move(identity), raw->keys.public_key};
        };
        env.peer_check = [](const core::link::api::SessionInfo& info, std::int64_t device,
                            const std::optional<std::string>&) -> Result<core::link::session::PeerIdentity> {
            auto key = core::grants::parse_peer_pubkey(info.peer_public_key);
            if (info.peer_device_id != device || !key) return velorn::fail("key_mismatch");
            return core::link::session::PeerIdentity{{info.peer_name, info.peer_platform, "code", device}, *key};
        };
        cn::StarterOptions o;
        o.engine = engine;
        o.signals = [this](std::int64_t local) { return std::make_shared<HubSink>(this, local); };
        o.relay_options = m_relay;
        o.relay_only = path == Path::Turn;
        if (path == Path::Ws) o.timings.noise_stage = k_ws_noise_stage;
        auto starter = cn::session_starter(o);
        env.start_session = [this, starter](std::shared_ptr<cn::SessionRegistry> registry, cn::StartRequest request) {
            return start_kept(starter, std::move(registry), std::move(request));
        };
        d->registry = std::make_shared<cn::SessionRegistry>(std::move(env));
        devices[id] = d;
    }

    boost::asio::awaitable<Result<void>> start_kept(decltype(cn::ConnectEnv::start_session) starter,
                                                    std::shared_ptr<cn::SessionRegistry> registry,
                                                    cn::StartRequest request) {
        const auto peer = request.info.peer_device_id;
        auto started = starter(registry, std::move(request));
        auto outcome = co_await std::move(started);
        if (auto s = std::dynamic_pointer_cast<cn::RtcSession>(registry->session_for(peer))) {
            std::lock_guard lock(m_started_mutex);
            m_started.push_back(std::move(s));
        }
        co_return outcome;
    }

    // The service's pushes, handed to the device they name.
    void pump_hub() {
        std::size_t next = 0;
        while (!m_stop) {
            auto reply = service->call("GET", "/__test/hub?since=" + std::to_string(next));
            if (reply) {
                auto feed = json::parse(reply->body, nullptr, false);
                if (feed.is_object()) {
                    next = feed.value("next", next);
                    for (const auto& e : feed["events"]) {
                        auto it = devices.find(e["toDeviceId"].get<std::int64_t>());
                        if (it == devices.end()) continue;
                        core::ctx::core_spawn(deliver(it->second->registry,
                                                      {e["event"].get<std::string>(), e["payload"]}));
                    }
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    std::shared_ptr<core::net::HttpClient> m_http;
    core::link::signal::RelayOptions m_relay;
    std::unique_ptr<test::rtc::TurnServer> m_turn;
    std::unique_ptr<lr::Engine> m_engine_a, m_engine_b;
    std::atomic<bool> m_stop{false};
    std::thread m_hub;
    std::mutex m_started_mutex;
    std::vector<std::shared_ptr<cn::RtcSession>> m_started;
};

core::link::chan::ChanResult<void> HubSink::send(std::string_view session_id, const core::link::signal::Sig& sig) {
    if (m_world->path == Path::Ws && std::holds_alternative<core::link::signal::SigIce>(sig)) return {};
    auto to = m_world->other(m_from);
    core::link::session::HubIn message{"LinkSignal", json::object()};
    message.payload["sessionId"] = std::string(session_id);
    message.payload["fromDeviceId"] = m_from;
    message.payload["payload"] = json::parse(core::link::signal::sig_to_json(sig).dump());
    core::ctx::core_spawn(deliver(to->registry, std::move(message)));
    return {};
}

// Each world lives to the end of the process, like the runtime it uses; main stops them.
std::map<Path, World*>& worlds() {
    static std::map<Path, World*> all;
    return all;
}

World* world(Path path) {
    auto& w = worlds()[path];
    if (!w) {
        w = new World(path);
        if (!w->start()) std::fprintf(stderr, "link_connect bench: %s\n", w->error.c_str());
    }
    return w;
}

void report(benchmark::State& state, std::vector<double> samples) {
    if (samples.empty()) return;
    std::sort(samples.begin(), samples.end());
    auto at = [&](double q) { return samples[std::min(samples.size() - 1, static_cast<std::size_t>(q * samples.size()))]; };
    state.counters["p50_ms"] = at(0.50);
    state.counters["p99_ms"] = at(0.99);
}

void ours(benchmark::State& state, Path path) {
    auto* w = world(path);
    if (!w->error.empty()) {
        state.SkipWithError(w->error.c_str());
        return;
    }
    for (auto& [id, d] : w->devices) d->fresh_limiter();
    std::vector<double> samples;
    for (auto _ : state) {
        auto ms = w->connect_once();
        if (!ms) {
            state.SkipWithError(w->error.c_str());
            return;
        }
        state.SetIterationTime(*ms / 1000.0);
        samples.push_back(*ms);
    }
    report(state, std::move(samples));
}

void bare(benchmark::State& state) {
    static auto devices = test::rtc::Devices::start();
    if (!devices) {
        state.SkipWithError("no WebRTC engines");
        return;
    }
    std::vector<double> samples;
    for (auto _ : state) {
        const auto start = Clock::now();
        test::rtc::ChannelProbe a_ch, b_ch;
        auto pair = test::rtc::connect_pair(*devices, {}, [&](test::rtc::TestPeer& a, test::rtc::TestPeer& b) {
            a_ch = a.open_channel({0, "vq0", lr::Delivery::Ordered});
            b_ch = b.open_channel({0, "vq0", lr::Delivery::Ordered});
        });
        if (!pair || !a_ch.wait_open() || !b_ch.wait_open()) {
            state.SkipWithError("bare connect failed");
            return;
        }
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        state.SetIterationTime(ms / 1000.0);
        samples.push_back(ms);
        pair->a->pc->close("done");
        pair->b->pc->close("done");
    }
    report(state, std::move(samples));
}

bench::Setup iterations(int n) {
    return [n](benchmark::internal::Benchmark* b) { b->UseManualTime()->Iterations(n)->Unit(benchmark::kMillisecond); };
}

const bool registered_host = bench::register_turns(
    "connect_to_ready", [](benchmark::State& s) { ours(s, Path::Host); }, {{"rtc_bare_connect", bare}},
    iterations(k_connects));
const bool registered_turn = bench::register_turns(
    "connect_to_ready_turn", [](benchmark::State& s) { ours(s, Path::Turn); }, {{"rtc_bare_connect", bare}},
    iterations(k_connects));
const bool registered_ws = bench::register_turns(
    "connect_to_ready_ws", [](benchmark::State& s) { ours(s, Path::Ws); }, {{"rtc_bare_connect", bare}},
    iterations(k_ws_connects));

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (auto& [path, w] : worlds()) w->stop();
    return 0;
}
