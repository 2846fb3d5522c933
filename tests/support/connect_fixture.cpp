// The connect fixture's fake session, devices and service calls, compiled once.

#include "tests/support/connect_fixture.hpp"

namespace velorn::core::link::connect::testing {

FakeSession::FakeSession(std::string id, std::int64_t peer, SessionState state)
    : m_id(std::move(id)), m_peer(peer), m_state(state) {}

const std::string& FakeSession::session_id() const { return m_id; }

std::int64_t FakeSession::peer_device_id() const { return m_peer; }

SessionState FakeSession::state() const { return m_state.load(); }

bool FakeSession::closing() const { return m_closing.load(); }

boost::asio::awaitable<chan::ChanResult<void>> FakeSession::apply_signal(signal::Sig sig) {
    std::lock_guard lock(m_mutex);
    m_applied.push_back(std::move(sig));
    co_return chan::ChanResult<void>{};
}

boost::asio::awaitable<void> FakeSession::close(CloseCause cause) {
    {
        std::lock_guard lock(m_mutex);
        m_closes.push_back(std::move(cause));
    }
    m_closing = true;
    co_return;
}

void FakeSession::stop_now() {
    m_stopped = true;
    m_closing = true;
}

std::shared_ptr<session::LinkHandle> FakeSession::link_handle() {
    std::lock_guard lock(m_mutex);
    return m_handle;
}

void FakeSession::set_handle(std::shared_ptr<session::LinkHandle> handle) {
    std::lock_guard lock(m_mutex);
    m_handle = std::move(handle);
}

session::SessionStatus FakeSession::status() {
    std::lock_guard lock(m_mutex);
    if (m_status) return *m_status;
    return LiveSession::status();
}

void FakeSession::set_state(SessionState s) { m_state = s; }

void FakeSession::set_status(session::SessionStatus s) {
    std::lock_guard lock(m_mutex);
    m_status = std::move(s);
}

std::vector<signal::Sig> FakeSession::applied() const {
    std::lock_guard lock(m_mutex);
    return m_applied;
}

std::vector<CloseCause> FakeSession::closes() const {
    std::lock_guard lock(m_mutex);
    return m_closes;
}

bool FakeSession::stopped() const { return m_stopped.load(); }

std::string TestDevice::public_key() const { return grants::key_text(keys.public_key); }

std::vector<StartRequest> TestDevice::starts() {
    std::lock_guard lock(mutex);
    return started;
}

bool TestDevice::wait_started(std::size_t n, std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex);
    return started_cv.wait_for(lock, wait, [&] { return started.size() >= n; });
}

void ConnectTest::SetUp() {
    ServiceTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    net::HttpClientOptions o;
    o.extra_ca_file = service().ca_file();
    o.resolve = {service().curl_resolve_entry()};
    auto http = net::make_http_client(o);
    ASSERT_TRUE(http) << http.error().text();
    m_http = std::shared_ptr<net::HttpClient>(std::move(*http));
}

std::shared_ptr<TestDevice> ConnectTest::device(std::int64_t id, nlohmann::json extra) {
    auto d = std::make_shared<TestDevice>();
    d->id = id;
    const std::string token = "token-" + std::to_string(id);
    service().add_users({{"token", token}, {"device", std::to_string(id)}, {"key", "key-" + std::to_string(id)},
                         {"userId", 7}});
    nlohmann::json spec = {{"deviceId", id}, {"userId", 7}, {"publicKey", d->public_key()}, {"name", "dev-" + std::to_string(id)}};
    spec.update(extra);
    register_devices(spec);

    ConnectEnv env;
    auto http = m_http;
    auto base = service().base_url();
    TestDevice* raw = d.get();
    env.api_access = [http, base, token, id, raw]() {
        auto access = api_access_of(ctx::ServiceAccess{base, token, std::to_string(id), "key-" + std::to_string(id)}, http);
        if (access) access->client.limiter = raw->limiter;
        return access;
    };
    env.identity = [raw](std::int64_t own) -> Result<std::pair<session::LinkIdentity, ctx::Key32>> {
        session::LinkIdentity identity{"host", "linux", "code", own, raw->keys.secret};
        return std::pair{std::move(identity), raw->keys.public_key};
    };
    env.peer_check = [](const api::SessionInfo& info, std::int64_t device, const std::optional<std::string>& fp)
        -> Result<session::PeerIdentity> {
        if (info.peer_device_id != device) return fail("not_member");
        auto key = grants::parse_peer_pubkey(info.peer_public_key);
        if (!key) return fail("no_key");
        if (!session::fp16_names_key(info.peer_key_fingerprint, *key) || (fp && !session::fp16_names_key(fp, *key)))
            return fail("key_mismatch");
        return session::PeerIdentity{{info.peer_name, info.peer_platform, "code", device}, *key};
    };
    env.start_session = [raw](std::shared_ptr<SessionRegistry> registry,
                              StartRequest request) -> boost::asio::awaitable<Result<void>> {
        registry->insert(std::make_shared<FakeSession>(request.info.session_id, request.info.peer_device_id));
        {
            std::lock_guard lock(raw->mutex);
            raw->started.push_back(request);
        }
        raw->started_cv.notify_all();
        co_return Result<void>{};
    };
    env.timings.accept_wait = std::chrono::milliseconds(1'500);
    env.timings.exit_deadline = std::chrono::milliseconds(400);
    env.clock = m_device_clock;
    d->registry = std::make_shared<SessionRegistry>(std::move(env));
    m_devices[id] = d;
    return d;
}

void ConnectTest::register_devices(const nlohmann::json& spec) {
    auto reply = service().call("POST", "/__test/link/devices", spec.dump());
    ASSERT_TRUE(reply);
    nlohmann::json listed = {{"deviceId", spec["deviceId"]}, {"name", spec["name"]},
                             {"publicKey", spec["publicKey"]}, {"online", spec.value("online", true)},
                             {"platform", spec.value("platform", "linux")}};
    listed["link"] = spec.contains("link") ? spec["link"] : nlohmann::json{{"platform", listed["platform"]}};
    m_device_list.push_back(listed);
    auto set = service().call("POST", "/__test/grants/devices", m_device_list.dump());
    ASSERT_TRUE(set);
}

void ConnectTest::pump_until_started(TestDevice& d, std::size_t n) {
    for (int i = 0; i < 50 && d.starts().size() < n; ++i) {
        pump_hub();
        d.wait_started(n, std::chrono::milliseconds(100));
    }
}

std::vector<nlohmann::json> ConnectTest::pump_hub() {
    auto reply = service().call("GET", "/__test/hub?since=" + std::to_string(m_hub_next));
    EXPECT_TRUE(reply);
    std::vector<nlohmann::json> handed;
    if (!reply) return handed;
    auto feed = nlohmann::json::parse(reply->body);
    m_hub_next = feed["next"].get<std::size_t>();
    for (const auto& e : feed["events"]) {
        auto it = m_devices.find(e["toDeviceId"].get<std::int64_t>());
        if (it == m_devices.end()) continue;
        auto result = run(link_signal_in(it->second->registry, {e["event"].get<std::string>(), e["payload"]}));
        EXPECT_TRUE(result) << result.error().text();
        handed.push_back(e);
    }
    return handed;
}

std::vector<nlohmann::json> ConnectTest::logged(const std::string& method, const std::string& prefix) const {
    std::vector<nlohmann::json> out;
    for (const auto& entry : service().requests())
        if (entry["method"] == method && entry["path"].get<std::string>().starts_with(prefix)) out.push_back(entry);
    return out;
}

}  // namespace velorn::core::link::connect::testing
