#include "tests/sync/cmd/device_fixture.hpp"

namespace velorn::core::sync::device::test {

ctx::Emitter Events::emitter() {
    return [this](std::string_view name, const nlohmann::json& payload) {
        std::lock_guard lock(m_mutex);
        m_events.emplace_back(std::string(name), payload);
    };
}

std::vector<nlohmann::json> Events::payloads(const std::string& name) const {
    std::lock_guard lock(m_mutex);
    std::vector<nlohmann::json> out;
    for (const auto& [n, p] : m_events) {
        if (n == name) out.push_back(p);
    }
    return out;
}

std::filesystem::path Computer::folder(const std::string& name) {
    const auto p = unpicked(name);
    picked.add(p);
    return p;
}

std::filesystem::path Computer::unpicked(const std::string& name) {
    std::filesystem::create_directories(base / name);
    return base / name;
}

void DeviceCommands::SetUp() {
    ServiceTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    service().reset();
    service().add_users(
        nlohmann::json::array({nlohmann::json{{"token", k_token}, {"userId", k_user}},
                               nlohmann::json{{"token", k_other_token}, {"userId", k_other_user}}}));
    auto http = service().client();
    ASSERT_TRUE(http) << http.error().text();
    m_http = *http;
}

std::unique_ptr<Computer> DeviceCommands::computer() {
    auto c = std::make_unique<Computer>();
    SyncStateOptions options;
    options.emit = c->events.emitter();
    options.http = m_http;
    options.key_store = std::make_shared<SecretDeviceKeyStore>(c->secrets);
    options.service_access = [] { return std::optional<ctx::ServiceAccess>(); };
    options.service_domain = "velorn.test";
    c->state = std::make_unique<SyncState>(std::move(options));
    return c;
}

nlohmann::json DeviceCommands::control(const std::string& method, const std::string& path,
                                       const nlohmann::json& body) {
    auto reply = service().call(method, path, body.is_null() ? std::string() : body.dump());
    EXPECT_TRUE(reply) << path;
    if (!reply) return nullptr;
    EXPECT_EQ(reply->status, 200) << path << " " << reply->body;
    return nlohmann::json::parse(reply->body, nullptr, false);
}

std::vector<nlohmann::json> DeviceCommands::requests(const std::string& method, const std::string& prefix) {
    std::vector<nlohmann::json> out;
    for (const auto& r : service().requests()) {
        if (r["method"] == method && r["path"].get<std::string>().starts_with(prefix)) out.push_back(r);
    }
    return out;
}

}  // namespace velorn::core::sync::device::test
