#include "core/src/net/curl_multi.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <map>
#include <mutex>

#include "core/src/ctx/blocking_pool.hpp"
#include "core/src/ctx/runtime.hpp"
#include "core/src/net/body_pipe.hpp"
#include "core/src/net/curl_memory.hpp"

namespace velorn::core::net {
namespace {

namespace asio = boost::asio;

// A readable socket is read for up to this many rounds before the loop goes back to waiting: curl takes
// one TLS record a round, and a burst lets an answer's file take them in one write.
constexpr int k_read_burst = 64;

// A socket curl asked us to watch. The descriptor never closes the fd: curl owns it, and we release
// it before curl closes it (socket callback "remove" or the close-socket callback).
struct Watched {
    explicit Watched(asio::io_context& io, curl_socket_t fd) : sd(io, fd), fd(fd) {}
    asio::posix::stream_descriptor sd;
    curl_socket_t fd;
    int want = 0;  // CURL_POLL_IN / CURL_POLL_OUT bits
    bool reading = false;
    bool writing = false;
    bool gone = false;
};

class MultiImpl final : public CurlMulti, public std::enable_shared_from_this<MultiImpl> {
public:
    explicit MultiImpl(ctx::RuntimeHandle rt)
        : m_rt(std::move(rt)), m_strand(asio::make_strand(m_rt.io())), m_timer(m_strand), m_watch_timer(m_strand) {}

    ~MultiImpl() override {
        for (auto& [fd, w] : m_socks) release(*w);
        for (auto& [easy, t] : m_transfers) curl_multi_remove_handle(m_multi, easy);
        m_transfers.clear();  // their callers see "cancelled"
        if (m_multi) curl_multi_cleanup(m_multi);
    }

    Result<> init(std::size_t max_per_host) {
        m_multi = curl_multi_init();
        if (!m_multi) return fail("net:other", "curl_multi_init");
        curl_multi_setopt(m_multi, CURLMOPT_SOCKETFUNCTION, &MultiImpl::on_socket);
        curl_multi_setopt(m_multi, CURLMOPT_SOCKETDATA, this);
        curl_multi_setopt(m_multi, CURLMOPT_TIMERFUNCTION, &MultiImpl::on_timer);
        curl_multi_setopt(m_multi, CURLMOPT_TIMERDATA, this);
        curl_multi_setopt(m_multi, CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(max_per_host));
        // Idle connections kept for reuse: 16 at most (the service is the one host most requests go to).
        curl_multi_setopt(m_multi, CURLMOPT_MAXCONNECTS, 16L);
        return {};
    }

    void start(std::unique_ptr<Transfer> transfer) override {
        asio::post(m_strand, [self = shared_from_this(), t = std::move(transfer)]() mutable { self->add(std::move(t)); });
    }

    void shutdown() override {
        asio::post(m_strand, [self = shared_from_this()] { self->close_all(); });
    }

private:
    // Everything below runs on the strand.

    void add(std::unique_ptr<Transfer> t) {
        if (m_closed) {
            t->done.set(fail("cancelled"));
            return;
        }
        CURL* easy = t->easy();
        curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &MultiImpl::on_close_socket);
        curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
        const CURLMcode rc = curl_multi_add_handle(m_multi, easy);
        if (rc != CURLM_OK) {
            t->done.set(fail("net:other", curl_multi_strerror(rc)));
            return;
        }
        if (const auto& pipe = t->pipe()) {
            // A streamed exchange paused for want of body bytes or answer room goes on when the
            // thread at the other end of the pipe has made progress.
            pipe->set_waker([weak = weak_from_this(), easy] {
                auto me = weak.lock();
                if (!me) return;
                asio::post(me->m_strand, [me, easy] {
                    if (me->m_transfers.count(easy) == 0) return;
                    curl_easy_pause(easy, CURLPAUSE_CONT);
                    me->collect_done();
                });
            });
        }
        const bool watched = t->watched();
        m_transfers.emplace(easy, std::move(t));
        if (watched) watch_transfers();
    }

    // curl looks at a cancel token only in its progress callback, about once a second while no data
    // flows, and may not call it at all while a connection is silent: transfers with a token or an
    // idle limit are also looked at here, often, and one cancelled or gone idle ends at once.
    void watch_transfers() {
        if (m_watching || m_closed) return;
        m_watching = true;
        m_watch_timer.expires_after(std::chrono::milliseconds(20));
        m_watch_timer.async_wait(
            asio::bind_executor(m_strand, [weak = weak_from_this()](boost::system::error_code ec) {
                auto me = weak.lock();
                if (!me) return;
                me->m_watching = false;
                if (ec || me->m_closed) return;
                me->end_stopped();
            }));
    }

    void end_stopped() {
        bool any = false;
        for (auto it = m_transfers.begin(); it != m_transfers.end();) {
            Transfer& t = *it->second;
            std::optional<Error> why;
            if (t.cancel_requested()) why = Error{"cancelled", {}, {}, 0};
            else if (t.idle_expired()) why = idle_error(t.idle_limit());
            if (!why) {
                any = any || t.watched();
                ++it;
                continue;
            }
            curl_multi_remove_handle(m_multi, it->first);
            std::unique_ptr<Transfer> stopped = std::move(it->second);
            it = m_transfers.erase(it);
            Result<HttpResponse> result = stopped->stopped_outcome(std::move(*why));
            stopped->done.set(std::move(result));
        }
        if (any) watch_transfers();
    }

    void close_all() {
        m_closed = true;
        for (auto& [easy, t] : m_transfers) {
            curl_multi_remove_handle(m_multi, easy);
            t->done.set(fail("cancelled"));
        }
        m_transfers.clear();
        m_timer.cancel();
        m_watch_timer.cancel();
        for (auto& [fd, w] : m_socks) release(*w);
        m_socks.clear();
    }

    void action(curl_socket_t fd, int flags) {
        int running = 0;
        curl_multi_socket_action(m_multi, fd, flags, &running);
        collect_done();
    }

    void collect_done() {
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(m_multi, &left)) {
            if (msg->msg != CURLMSG_DONE) continue;
            CURL* easy = msg->easy_handle;
            const CURLcode code = msg->data.result;
            curl_multi_remove_handle(m_multi, easy);
            auto it = m_transfers.find(easy);
            if (it == m_transfers.end()) continue;
            std::unique_ptr<Transfer> t = std::move(it->second);
            m_transfers.erase(it);
            if (t->prepare_redirect(code)) {
                add(std::move(t));
                continue;
            }
            Result<HttpResponse> result = t->outcome(code, false);
            if (result && t->file_to_sync() >= 0) {
                answer_after_sync(std::move(t), std::move(result));
                continue;
            }
            t->done.set(std::move(result));
        }
    }

    // A finished answer's file is flushed on the blocking pool: on a busy disk that takes long, and every
    // other request of the client is served on this strand meanwhile.
    void answer_after_sync(std::unique_ptr<Transfer> t, Result<HttpResponse> result) {
        struct Job {
            std::unique_ptr<Transfer> transfer;
            Result<HttpResponse> result;
            int fd = -1;
            int err = 0;
        };
        auto job = std::make_shared<Job>(Job{std::move(t), std::move(result)});
        job->fd = job->transfer->file_to_sync();
        const auto answer = [](Job& j) {
            if (j.err != 0) j.result = fail(Error::from_errno(j.err));
            j.transfer->done.set(std::move(j.result));
        };
        const bool posted = m_rt.blocking().post([self = shared_from_this(), job, answer] {
            job->err = sync_answer_file(job->fd);
            asio::post(self->m_strand, [job, answer] { answer(*job); });
        });
        if (!posted) {
            job->err = sync_answer_file(job->fd);
            answer(*job);
        }
    }

    void watch(const std::shared_ptr<Watched>& w) {
        if ((w->want & CURL_POLL_IN) && !w->reading) {
            w->reading = true;
            w->sd.async_wait(asio::posix::stream_descriptor::wait_read,
                             asio::bind_executor(m_strand, [self = shared_from_this(), w](boost::system::error_code ec) {
                                 w->reading = false;
                                 self->ready(w, ec, CURL_POLL_IN, CURL_CSELECT_IN);
                             }));
        }
        if ((w->want & CURL_POLL_OUT) && !w->writing) {
            w->writing = true;
            w->sd.async_wait(asio::posix::stream_descriptor::wait_write,
                             asio::bind_executor(m_strand, [self = shared_from_this(), w](boost::system::error_code ec) {
                                 w->writing = false;
                                 self->ready(w, ec, CURL_POLL_OUT, CURL_CSELECT_OUT);
                             }));
        }
    }

    void ready(const std::shared_ptr<Watched>& w, boost::system::error_code ec, int poll_bit, int select_bit) {
        if (w->gone || m_closed || ec == asio::error::operation_aborted) return;
        if (!(w->want & poll_bit)) return;
        action(w->fd, ec ? CURL_CSELECT_ERR : select_bit);
        for (int round = 1; !ec && poll_bit == CURL_POLL_IN && round < k_read_burst; ++round) {
            if (w->gone || m_closed || !(w->want & CURL_POLL_IN)) break;
            int unread = 0;
            if (::ioctl(w->fd, FIONREAD, &unread) != 0 || unread <= 0) break;
            action(w->fd, CURL_CSELECT_IN);
        }
        flush_held();
        if (!w->gone) watch(w);
    }

    // Writes out what the answers' files hold before the loop waits; a transfer whose write fails ends.
    void flush_held() {
        for (auto it = m_transfers.begin(); it != m_transfers.end();) {
            if (!it->second->holds_out() || it->second->flush_out()) {
                ++it;
                continue;
            }
            Error why = Error::from_errno(errno);
            curl_multi_remove_handle(m_multi, it->first);
            std::unique_ptr<Transfer> failed = std::move(it->second);
            it = m_transfers.erase(it);
            Result<HttpResponse> result = failed->stopped_outcome(std::move(why));
            failed->done.set(std::move(result));
        }
    }

    void release(Watched& w) {
        w.gone = true;
        boost::system::error_code ignored;
        w.sd.cancel(ignored);
        (void)w.sd.release();
    }

    static int on_socket(CURL* easy, curl_socket_t fd, int what, void* userp, void*) {
        auto* self = static_cast<MultiImpl*>(userp);
        if (auto t = self->m_transfers.find(easy); t != self->m_transfers.end()) t->second->set_socket(fd);
        auto it = self->m_socks.find(fd);
        if (what == CURL_POLL_REMOVE) {
            if (it != self->m_socks.end()) {
                self->release(*it->second);
                self->m_socks.erase(it);
            }
            return 0;
        }
        if (it == self->m_socks.end()) {
            it = self->m_socks.emplace(fd, std::make_shared<Watched>(self->m_rt.io(), fd)).first;
        }
        it->second->want = what;
        self->watch(it->second);
        return 0;
    }

    static int on_close_socket(void* userp, curl_socket_t fd) {
        auto* self = static_cast<MultiImpl*>(userp);
        for (auto& [easy, t] : self->m_transfers)
            if (t->socket() == fd) t->set_socket(CURL_SOCKET_BAD);
        auto it = self->m_socks.find(fd);
        if (it != self->m_socks.end()) {
            self->release(*it->second);
            self->m_socks.erase(it);
        }
        return ::close(fd);
    }

    static int on_timer(CURLM*, long timeout_ms, void* userp) {
        auto* self = static_cast<MultiImpl*>(userp);
        if (timeout_ms < 0) {
            self->m_timer.cancel();
            return 0;
        }
        // Even a zero time-out goes through the timer: curl must not be re-entered from its callback.
        self->m_timer.expires_after(std::chrono::milliseconds(timeout_ms));
        self->m_timer.async_wait(
            asio::bind_executor(self->m_strand, [weak = self->weak_from_this()](boost::system::error_code ec) {
                auto me = weak.lock();
                if (!me || ec || me->m_closed) return;
                me->action(CURL_SOCKET_TIMEOUT, 0);
                me->flush_held();
            }));
        return 0;
    }

    ctx::RuntimeHandle m_rt;
    asio::strand<asio::io_context::executor_type> m_strand;
    asio::steady_timer m_timer;
    asio::steady_timer m_watch_timer;
    bool m_watching = false;
    CURLM* m_multi = nullptr;
    bool m_closed = false;
    std::map<curl_socket_t, std::shared_ptr<Watched>> m_socks;
    std::map<CURL*, std::unique_ptr<Transfer>> m_transfers;
};

}  // namespace

Result<std::shared_ptr<CurlMulti>> CurlMulti::create(std::size_t max_connections_per_host) {
    curl_global_setup();
    auto impl = std::make_shared<MultiImpl>(ctx::core_runtime_handle());
    VL_TRY(impl->init(max_connections_per_host));
    return std::shared_ptr<CurlMulti>(std::move(impl));
}

}  // namespace velorn::core::net
