#include "tests/redis/redis_env.hpp"

#include <cstdlib>
#include <sstream>
#include <stdexcept>

#include "core/src/net/trust.hpp"

namespace redis_test_env {

namespace {

std::optional<Servers> read_env() {
    const char* plain = std::getenv("VELORN_REDIS_PORT");
    const char* tls = std::getenv("VELORN_REDIS_TLS_PORT");
    const char* ca = std::getenv("VELORN_REDIS_TLS_CA");
    const char* cluster = std::getenv("VELORN_REDIS_CLUSTER_PORTS");
    if (!plain || !tls || !ca || !cluster) return std::nullopt;
    Servers s;
    s.plain = static_cast<std::uint16_t>(std::stoi(plain));
    s.tls = static_cast<std::uint16_t>(std::stoi(tls));
    s.ca_file = ca;
    std::stringstream list(cluster);
    std::string port;
    while (std::getline(list, port, ',')) s.cluster.push_back(static_cast<std::uint16_t>(std::stoi(port)));
    if (const char* no_auth = std::getenv("VELORN_REDIS_NO_AUTH_PORT"))
        s.no_auth = static_cast<std::uint16_t>(std::stoi(no_auth));
    return s;
}

}  // namespace

const Servers* servers() {
    static const std::optional<Servers> found = read_env();
    return found ? &*found : nullptr;
}

velorn::core::ctx::RuntimeHandle runtime() {
    static std::unique_ptr<velorn::core::ctx::Runtime> rt = [] {
        std::string error;
        auto made = velorn::core::ctx::Runtime::start({.thread_name = "redis-test-rt", .workers = 2}, &error);
        if (!made) throw std::runtime_error("runtime: " + error);
        return made;
    }();
    return rt->handle();
}

std::shared_ptr<const velorn::core::net::ExtraCa> test_ca() {
    auto loaded = velorn::core::net::ExtraCa::load(servers()->ca_file);
    if (!loaded) throw std::runtime_error("test CA: " + loaded.error().text());
    return *loaded;
}

velorn::core::redis::ConnectOptions plain_options() {
    velorn::core::redis::ConnectOptions o;
    o.host = "127.0.0.1";
    o.port = servers()->plain;
    return o;
}

}  // namespace redis_test_env
