#include "core/src/net/session_refused.hpp"

#include <mutex>
#include <string_view>

#include "core/src/base/ascii.hpp"

namespace velorn::core::net {
namespace {

struct Observer {
    std::mutex mutex;  // guards `told`
    std::function<void()> told;
};

Observer& observer() {
    static Observer* o = new Observer();  // lives for the whole process, like the shared client
    return *o;
}

void tell() {
    std::function<void()> told;
    {
        std::lock_guard lock(observer().mutex);
        told = observer().told;
    }
    if (told) told();
}

bool carries_bearer(const HttpRequest& request) {
    for (const auto& [name, value] : request.headers) {
        if (ascii_lower(name) != "authorization") continue;
        return value.size() > 7 && ascii_lower(std::string_view(value).substr(0, 7)) == "bearer ";
    }
    return false;
}

bool refused(const Result<HttpResponse>& answer) { return answer && answer->status == 401; }

class Watching final : public HttpClient {
public:
    explicit Watching(std::shared_ptr<HttpClient> inner) : m_inner(std::move(inner)) {}

    ctx::Pending<Result<HttpResponse>> send(HttpRequest request) override {
        const bool bearer = carries_bearer(request);
        return watched(bearer, m_inner->send(std::move(request)));
    }

    // A streamed exchange's answer carries its status as a sent one's does.
    ctx::Pending<Result<HttpResponse>> send_streamed(HttpRequest request, std::shared_ptr<BodyPipe> pipe,
                                                     bool pipe_body) override {
        const bool bearer = carries_bearer(request);
        return watched(bearer, m_inner->send_streamed(std::move(request), std::move(pipe), pipe_body));
    }

    Result<HttpResponse> perform(HttpRequest request) override {
        const bool bearer = carries_bearer(request);
        auto answer = m_inner->perform(std::move(request));
        if (bearer && refused(answer)) tell();
        return answer;
    }

private:
    static ctx::Pending<Result<HttpResponse>> watched(bool bearer, ctx::Pending<Result<HttpResponse>> pending) {
        if (!bearer) return pending;
        // The observer is told before the sender has the answer.
        auto done = std::make_shared<ctx::Completer<Result<HttpResponse>>>();
        auto answer = done->pending();
        std::move(pending).on_ready_take([done](ctx::Joined<Result<HttpResponse>>&& joined) {
            if (!joined) {
                done->fail(std::move(joined).error());
                return;
            }
            if (refused(*joined)) tell();
            done->set(std::move(*joined));
        });
        return answer;
    }

    std::shared_ptr<HttpClient> m_inner;
};

}  // namespace

void set_session_refused_observer(std::function<void()> told) {
    std::lock_guard lock(observer().mutex);
    observer().told = std::move(told);
}

std::shared_ptr<HttpClient> refusal_watching_client(std::shared_ptr<HttpClient> inner) {
    return std::make_shared<Watching>(std::move(inner));
}

}  // namespace velorn::core::net
