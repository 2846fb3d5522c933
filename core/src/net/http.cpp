#include "core/src/net/http.hpp"

#include <array>
#include <mutex>
#include <vector>

#include "core/src/net/body_pipe.hpp"
#include "core/src/net/curl_multi.hpp"
#include "core/src/net/curl_transfer.hpp"
#include "core/src/secret_store/bytes.hpp"

namespace velorn::core::net {
namespace {

// Connections, TLS sessions and resolved names shared by the requests performed on callers' threads.
class SharedPool {
public:
    SharedPool() : m_share(curl_share_init()) {
        if (!m_share) return;
        curl_share_setopt(m_share, CURLSHOPT_LOCKFUNC, &SharedPool::on_lock);
        curl_share_setopt(m_share, CURLSHOPT_UNLOCKFUNC, &SharedPool::on_unlock);
        curl_share_setopt(m_share, CURLSHOPT_USERDATA, this);
        curl_share_setopt(m_share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
        curl_share_setopt(m_share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        curl_share_setopt(m_share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    }
    ~SharedPool() {
        if (m_share) curl_share_cleanup(m_share);
    }
    SharedPool(const SharedPool&) = delete;
    SharedPool& operator=(const SharedPool&) = delete;
    CURLSH* get() const { return m_share; }

private:
    static void on_lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
        static_cast<SharedPool*>(self)->lock_for(data).lock();
    }
    static void on_unlock(CURL*, curl_lock_data data, void* self) { static_cast<SharedPool*>(self)->lock_for(data).unlock(); }
    std::mutex& lock_for(curl_lock_data data) {
        return m_locks[static_cast<std::size_t>(data) % m_locks.size()];
    }

    CURLSH* m_share;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> m_locks;
};

// Handles of finished requests, kept for the next request performed on a caller's thread: a new
// handle costs libcurl a multi handle, a socket pair and their teardown on every request.
class IdleHandles {
public:
    IdleHandles() = default;
    ~IdleHandles() {
        for (CURL* e : m_idle) curl_easy_cleanup(e);
    }
    IdleHandles(const IdleHandles&) = delete;
    IdleHandles& operator=(const IdleHandles&) = delete;

    CURL* take() {
        std::lock_guard lock(m_mutex);
        if (m_idle.empty()) return nullptr;
        CURL* e = m_idle.back();
        m_idle.pop_back();
        return e;
    }
    // Keeps `e` with its options cleared (one over the limit is closed).
    void give(CURL* e) {
        curl_easy_setopt(e, CURLOPT_SHARE, nullptr);
        curl_easy_reset(e);
        {
            std::lock_guard lock(m_mutex);
            if (m_idle.size() < k_max_idle) {
                m_idle.push_back(e);
                return;
            }
        }
        curl_easy_cleanup(e);
    }

private:
    static constexpr std::size_t k_max_idle = 4;
    std::mutex m_mutex;
    std::vector<CURL*> m_idle;
};

class CurlHttpClient final : public HttpClient {
public:
    CurlHttpClient(std::shared_ptr<CurlMulti> multi, ClientConfig config)
        : m_multi(std::move(multi)), m_config(std::move(config)) {}
    ~CurlHttpClient() override { m_multi->shutdown(); }

    Result<HttpResponse> perform(HttpRequest request) override {
        auto transfer = VL_TRY(Transfer::create(std::move(request), m_config, {}, false, m_idle.take()));
        if (m_pool.get()) curl_easy_setopt(transfer->easy(), CURLOPT_SHARE, m_pool.get());
        for (;;) {
            const CURLcode code = curl_easy_perform(transfer->easy());
            if (transfer->prepare_redirect(code)) continue;
            auto out = transfer->outcome(code);
            m_idle.give(transfer->release_easy());
            return out;
        }
    }

    ctx::Pending<Result<HttpResponse>> send(HttpRequest request) override { return start(std::move(request), {}, false); }

    ctx::Pending<Result<HttpResponse>> send_streamed(HttpRequest request, std::shared_ptr<BodyPipe> pipe,
                                                     bool pipe_body) override {
        return start(std::move(request), std::move(pipe), pipe_body);
    }

    ctx::Pending<Result<HttpResponse>> start(HttpRequest request, std::shared_ptr<BodyPipe> pipe, bool pipe_body) {
        const std::shared_ptr<BodyPipe> kept = pipe;
        auto transfer = Transfer::create(std::move(request), m_config, std::move(pipe), pipe_body);
        if (!transfer) {
            // A reader of the pipe learns it there: no transfer will ever finish it.
            if (kept) kept->finish(transfer.error());
            return ctx::Pending<Result<HttpResponse>>::ready(fail(std::move(transfer).error()));
        }
        auto pending = (*transfer)->done.pending();
        m_multi->start(std::move(*transfer));
        return pending;
    }

private:
    std::shared_ptr<CurlMulti> m_multi;
    const ClientConfig m_config;
    SharedPool m_pool;
    IdleHandles m_idle;  // after the pool: closed before it
};

}  // namespace

Result<HttpResponse> HttpClient::perform(HttpRequest request) {
    auto joined = send(std::move(request)).join();
    if (!joined) return fail("cancelled", joined.error().what);
    return std::move(*joined);
}

namespace {
void wipe_header_values(std::vector<std::pair<std::string, std::string>>& headers) {
    for (auto& [name, value] : headers) secret_store::wipe_string(value);
}
}  // namespace

HttpRequest& HttpRequest::operator=(const HttpRequest& other) {
    if (this != &other) {
        wipe_header_values(headers);
        HttpRequestFields::operator=(other);
    }
    return *this;
}

HttpRequest& HttpRequest::operator=(HttpRequest&& other) {
    if (this != &other) {
        wipe_header_values(headers);
        HttpRequestFields::operator=(std::move(other));
    }
    return *this;
}

HttpRequest::~HttpRequest() { wipe_header_values(headers); }

std::optional<std::string> HttpResponse::header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    if (it == headers.end()) return std::nullopt;
    return it->second;
}

ctx::Pending<Result<HttpResponse>> HttpClient::send_streamed(HttpRequest, std::shared_ptr<BodyPipe> pipe, bool) {
    Error refused{"invalid_request", "not a streaming client", {}, 0};
    if (pipe) pipe->finish(refused);
    return ctx::Pending<Result<HttpResponse>>::ready(fail(std::move(refused)));
}

ctx::Pending<Result<HttpResponse>> send_piped(HttpClient& client, HttpRequest request, std::shared_ptr<BodyPipe> pipe,
                                              bool pipe_body) {
    return client.send_streamed(std::move(request), std::move(pipe), pipe_body);
}

Result<std::unique_ptr<HttpClient>> make_http_client(HttpClientOptions options) {
    ClientConfig config;
    config.extra_ca = VL_TRY(load_extra_ca(options.extra_ca_file));
    config.resolve = std::move(options.resolve);
    config.user_agent = std::move(options.user_agent);
    config.verify_tls = options.verify_tls;
    auto multi = VL_TRY(CurlMulti::create(options.max_connections_per_host));
    return std::unique_ptr<HttpClient>(new CurlHttpClient(std::move(multi), std::move(config)));
}

}  // namespace velorn::core::net
