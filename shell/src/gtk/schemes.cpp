// Private URI schemes and the IPC scheme: requests in, answers out (whole or streamed, now or later).

#include <string.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <limits>
#include <optional>

#include "shell/include/call_trace.hpp"
#include "shell/include/json_text.hpp"
#include "shell/src/gtk/impl.hpp"
#include "shell/src/gtk/whole_body_stream.hpp"

namespace velorn::shell {
namespace {

using Impl = GtkShell::Impl;

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// The content type goes into the headers as well: the page's fetch reads only what they carry.
SoupMessageHeaders* response_headers(const std::vector<Header>& headers, const std::string& content_type) {
    SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& header : headers)
        soup_message_headers_append(h, header.name.c_str(), header.value.c_str());
    if (!content_type.empty() && !soup_message_headers_get_one(h, "Content-Type"))
        soup_message_headers_append(h, "Content-Type", content_type.c_str());
    return h;
}

// What becomes of an answer's body once WebKit lets go of it.
enum class AfterUse { Free, Wipe };

// A body and what goes with it (SchemeResponse::held), let go of together.
struct OwnedBody {
    std::string bytes;
    std::shared_ptr<const void> held;
};

// The body handed to GLib without a copy; released (and overwritten first if asked) when WebKit is done.
GBytes* owned_bytes(std::string body, AfterUse after, std::shared_ptr<const void> with = nullptr) {
    auto* held = new OwnedBody{std::move(body), std::move(with)};
    GDestroyNotify release = [](gpointer p) { delete static_cast<OwnedBody*>(p); };
    if (after == AfterUse::Wipe) {
        release = [](gpointer p) {
            auto* s = static_cast<OwnedBody*>(p);
            wipe_text(s->bytes);
            delete s;
        };
    }
    return g_bytes_new_with_free_func(held->bytes.data(), held->bytes.size(), release, held);
}

// Ends a request with a whole body read from `stream` (its reference is taken over). GTK thread;
// takes over the caller's reference on the request.
void finish_with_stream(WebKitURISchemeRequest* request, int status, const std::string& content_type,
                        const std::vector<Header>& headers, GInputStream* stream, gint64 size) {
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
    if (!content_type.empty()) webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
    webkit_uri_scheme_response_set_http_headers(response, response_headers(headers, content_type));
    const bool traced = call_trace_on();
    if (traced) call_trace_mark("finish.start", webkit_uri_scheme_request_get_uri(request));
    webkit_uri_scheme_request_finish_with_response(request, response);
    if (traced) {
        char* uri = g_strdup(webkit_uri_scheme_request_get_uri(request));
        call_trace_mark("finish.done", uri);
        // The main loop's next turn below the engine's own reads of the answer.
        g_idle_add_full(G_PRIORITY_HIGH_IDLE + 1, [](gpointer data) -> gboolean {
            call_trace_mark("finish.turn", static_cast<const char*>(data));
            return G_SOURCE_REMOVE;
        }, uri, g_free);
    }
    g_object_unref(response);
    g_object_unref(stream);
    g_object_unref(request);
}

void finish_whole(WebKitURISchemeRequest* request, int status, const std::string& content_type,
                  const std::vector<Header>& headers, std::string body, AfterUse after = AfterUse::Free,
                  std::shared_ptr<const void> held = nullptr) {
    const auto size = static_cast<gint64>(body.size());
    GBytes* bytes = owned_bytes(std::move(body), after, std::move(held));
    finish_with_stream(request, status, content_type, headers, whole_body_stream_new(bytes), size);
    g_bytes_unref(bytes);
}

// A whole body given in pieces, sent as one without joining them.
void finish_whole(WebKitURISchemeRequest* request, int status, const std::string& content_type,
                  const std::vector<Header>& headers, std::vector<std::string> pieces) {
    gint64 size = 0;
    std::vector<GBytes*> bytes;
    bytes.reserve(pieces.size());
    for (auto& piece : pieces) {
        size += static_cast<gint64>(piece.size());
        bytes.push_back(owned_bytes(std::move(piece), AfterUse::Free));
    }
    finish_with_stream(request, status, content_type, headers, whole_body_stream_new(bytes.data(), bytes.size()),
                       size);
    for (GBytes* b : bytes) g_bytes_unref(b);
}

void finish_failed(WebKitURISchemeRequest* request, const char* why) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, why);
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    g_object_unref(request);
}

// One request waiting for its answer. The first claim wins; the winner ends the request on the GTK
// thread and drops the reference taken here.
class PendingRequest {
  public:
    explicit PendingRequest(WebKitURISchemeRequest* request)
        : m_request(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request))) {}
    bool claim() { return !m_claimed.exchange(true); }
    WebKitURISchemeRequest* request() const { return m_request; }

  private:
    WebKitURISchemeRequest* m_request;
    std::atomic<bool> m_claimed{false};
};

// A streamed body: pieces written from any thread wait here until WebKit reads them through the
// input stream below. A read that finds nothing waits as a task, answered by the next write.
struct BodyQueue {
    BodyQueue() { g_weak_ref_init(&view, nullptr); }
    ~BodyQueue() { g_weak_ref_clear(&view); }
    BodyQueue(const BodyQueue&) = delete;
    BodyQueue& operator=(const BodyQueue&) = delete;

    std::mutex mutex;  // guards everything below
    std::condition_variable room;
    std::deque<std::string> pieces;
    std::size_t offset = 0;  // of the first piece, already read
    std::size_t queued = 0;  // written, not read yet
    bool finished = false;
    bool failed = false;
    bool reader_gone = false;
    GTask* pending = nullptr;  // a read waiting for data
    void* pending_buf = nullptr;
    gsize pending_count = 0;
    // The cancellable of the reads (GTK thread only): its cancel means the page went away.
    GCancellable* watched = nullptr;
    gulong watch_id = 0;
    // Pacing to the page's process: the engine reads on as soon as it has passed a piece on, so what it
    // passes on waits in its messages to that process. A round trip to the process on the same channel
    // comes back only once the process has taken every piece sent before it.
    GWeakRef view;           // the requesting view (GTK thread only); empty: no pacing
    bool paced = false;
    std::uint64_t handed = 0;     // bytes given to the engine's reads
    std::uint64_t confirmed = 0;  // of those, taken by the page's process
    bool asking = false;          // a round trip is out (GTK thread only)
};

// Bytes given to the engine and not yet taken by the page's process, per stream.
constexpr std::uint64_t k_unconfirmed_room = 2u << 20;
// A round trip once this much more was given.
constexpr std::uint64_t k_confirm_step = 512u << 10;

// Bytes written to every streamed body and not read yet.
std::atomic<std::size_t> g_streams_queued{0};

// Copies what is waiting into `buf`. Under the queue's mutex.
gsize body_take(BodyQueue& q, void* buf, gsize count) {
    gsize n = 0;
    while (n < count && !q.pieces.empty()) {
        const std::string& front = q.pieces.front();
        const gsize k = std::min<gsize>(count - n, front.size() - q.offset);
        std::memcpy(static_cast<char*>(buf) + n, front.data() + q.offset, k);
        n += k;
        q.offset += k;
        if (q.offset == front.size()) {
            q.pieces.pop_front();
            q.offset = 0;
        }
    }
    q.queued -= n;
    g_streams_queued -= n;
    q.handed += n;
    return n;
}

// Answers a waiting read, if any, from what the queue holds now. Called with the mutex held; the task
// is answered after it is released.
struct ReadAnswer {
    GTask* task = nullptr;
    gssize bytes = 0;
    bool failed = false;
};
ReadAnswer body_answer_pending(BodyQueue& q) {
    ReadAnswer a;
    if (!q.pending || (q.pieces.empty() && !q.finished && !q.failed && !q.reader_gone)) return a;
    if (!q.pieces.empty() && q.paced && !q.reader_gone && q.handed - q.confirmed >= k_unconfirmed_room) return a;
    a.task = std::exchange(q.pending, nullptr);
    if (!q.pieces.empty()) {
        a.bytes = static_cast<gssize>(body_take(q, q.pending_buf, q.pending_count));
    } else {
        a.failed = q.failed || q.reader_gone;
    }
    return a;
}

void body_finish_read(ReadAnswer a) {
    if (!a.task) return;
    if (a.failed) {
        g_task_return_new_error(a.task, G_IO_ERROR, G_IO_ERROR_FAILED, "the answer was cut short");
    } else {
        g_task_return_int(a.task, a.bytes);
    }
    g_object_unref(a.task);
}

void body_reader_gone(BodyQueue& q) {
    ReadAnswer a;
    {
        std::lock_guard lock(q.mutex);
        q.reader_gone = true;
        g_streams_queued -= q.queued;
        q.queued = 0;
        q.pieces.clear();
        a = body_answer_pending(q);
    }
    q.room.notify_all();
    body_finish_read(a);
}

struct VelornBodyStream {
    GInputStream parent;
    std::shared_ptr<BodyQueue>* queue;
};
struct VelornBodyStreamClass {
    GInputStreamClass parent_class;
};

G_DEFINE_TYPE(VelornBodyStream, velorn_body_stream, G_TYPE_INPUT_STREAM)

BodyQueue& queue_of(GInputStream* s) { return **reinterpret_cast<VelornBodyStream*>(s)->queue; }

gssize body_read(GInputStream* s, void* buf, gsize count, GCancellable*, GError** error) {
    BodyQueue& q = queue_of(s);
    std::unique_lock lock(q.mutex);
    q.room.wait(lock, [&] { return !q.pieces.empty() || q.finished || q.failed || q.reader_gone; });
    if (!q.pieces.empty()) {
        const gsize n = body_take(q, buf, count);
        lock.unlock();
        q.room.notify_all();
        return static_cast<gssize>(n);
    }
    if (q.finished && !q.failed) return 0;
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_FAILED, "the answer was cut short");
    return -1;
}

struct CancelWatch {
    std::weak_ptr<BodyQueue> q;
};

void on_body_cancelled(GCancellable*, gpointer data) {
    if (auto q = static_cast<CancelWatch*>(data)->q.lock()) body_reader_gone(*q);
}

void body_watch(VelornBodyStream* self, GCancellable* cancellable) {
    BodyQueue& q = **self->queue;
    if (!cancellable || q.watched == cancellable) return;
    if (q.watched) {
        if (q.watch_id) g_cancellable_disconnect(q.watched, q.watch_id);
        g_object_unref(q.watched);
    }
    q.watched = G_CANCELLABLE(g_object_ref(cancellable));
    // Already cancelled: the handler runs at once and the id is 0.
    q.watch_id = g_cancellable_connect(cancellable, G_CALLBACK(on_body_cancelled), new CancelWatch{*self->queue},
                                       [](gpointer d) { delete static_cast<CancelWatch*>(d); });
}

void body_ask_confirm(const std::shared_ptr<BodyQueue>& q);

struct ConfirmCall {
    std::weak_ptr<BodyQueue> q;
    std::uint64_t upto;
};

// The page's process answered (an unhandled message comes back as an error; a closed process as one
// too, and the page's reads are cancelled then): every piece sent before the question was taken.
void on_confirm(GObject* view, GAsyncResult* result, gpointer data) {
    std::unique_ptr<ConfirmCall> call(static_cast<ConfirmCall*>(data));
    if (WebKitUserMessage* m = webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(view), result, nullptr))
        g_object_unref(m);
    auto q = call->q.lock();
    if (!q) return;
    ReadAnswer a;
    {
        std::lock_guard lock(q->mutex);
        q->asking = false;
        q->confirmed = std::max(q->confirmed, call->upto);
        a = body_answer_pending(*q);
    }
    q->room.notify_all();
    body_finish_read(a);
    body_ask_confirm(q);
}

// Asks the page's process for a round trip once enough was given since the last. GTK thread.
void body_ask_confirm(const std::shared_ptr<BodyQueue>& q) {
    std::uint64_t upto = 0;
    {
        std::lock_guard lock(q->mutex);
        if (!q->paced || q->asking || q->reader_gone || q->handed - q->confirmed < k_confirm_step) return;
        q->asking = true;
        upto = q->handed;
    }
    auto* view = static_cast<WebKitWebView*>(g_weak_ref_get(&q->view));
    if (!view) {  // the view is gone: nothing to pace to
        std::lock_guard lock(q->mutex);
        q->paced = false;
        q->asking = false;
        return;
    }
    WebKitUserMessage* message = webkit_user_message_new("velorn-body-pace", nullptr);
    webkit_web_view_send_message_to_page(view, message, nullptr, on_confirm, new ConfirmCall{q, upto});
    g_object_unref(view);
}

void body_read_async(GInputStream* s, void* buf, gsize count, int, GCancellable* cancellable,
                     GAsyncReadyCallback callback, gpointer data) {
    GTask* task = g_task_new(s, cancellable, callback, data);
    auto* self = reinterpret_cast<VelornBodyStream*>(s);
    body_watch(self, cancellable);
    BodyQueue& q = queue_of(s);
    ReadAnswer a;
    {
        std::lock_guard lock(q.mutex);  // GIO runs one read of a stream at a time
        q.pending = task;
        q.pending_buf = buf;
        q.pending_count = count;
        a = body_answer_pending(q);
    }
    q.room.notify_all();
    // What the last read gave has been passed on by now.
    body_ask_confirm(*self->queue);
    body_finish_read(a);
}

gssize body_read_finish(GInputStream*, GAsyncResult* result, GError** error) {
    return g_task_propagate_int(G_TASK(result), error);
}

gboolean body_close(GInputStream* s, GCancellable*, GError**) {
    body_reader_gone(queue_of(s));
    return TRUE;
}

void body_finalize(GObject* object) {
    auto* self = reinterpret_cast<VelornBodyStream*>(object);
    BodyQueue& q = **self->queue;
    if (q.watched) {
        if (q.watch_id) g_cancellable_disconnect(q.watched, q.watch_id);
        g_object_unref(q.watched);
        q.watched = nullptr;
    }
    body_reader_gone(q);
    delete self->queue;
    G_OBJECT_CLASS(velorn_body_stream_parent_class)->finalize(object);
}

void velorn_body_stream_class_init(VelornBodyStreamClass* klass) {
    GInputStreamClass* in = G_INPUT_STREAM_CLASS(klass);
    in->read_fn = body_read;
    in->read_async = body_read_async;
    in->read_finish = body_read_finish;
    in->close_fn = body_close;
    G_OBJECT_CLASS(klass)->finalize = body_finalize;
}

void velorn_body_stream_init(VelornBodyStream* self) { self->queue = nullptr; }

GInputStream* body_stream_new(std::shared_ptr<BodyQueue> q) {
    auto* s = static_cast<VelornBodyStream*>(g_object_new(velorn_body_stream_get_type(), nullptr));
    s->queue = new std::shared_ptr<BodyQueue>(std::move(q));
    return G_INPUT_STREAM(s);
}

class StreamImpl final : public SchemeStream {
  public:
    explicit StreamImpl(std::shared_ptr<BodyQueue> q) : m_q(std::move(q)) {}
    ~StreamImpl() override { finish(); }

    void write(std::string_view bytes) override { write_owned(std::string(bytes)); }

    void write_owned(std::string bytes) override {
        if (bytes.empty()) return;
        ReadAnswer a;
        {
            std::lock_guard lock(m_q->mutex);
            if (m_q->finished || m_q->failed || m_q->reader_gone) return;
            const std::size_t n = bytes.size();
            m_q->pieces.push_back(std::move(bytes));
            m_q->queued += n;
            g_streams_queued += n;
            a = body_answer_pending(*m_q);
        }
        m_q->room.notify_all();
        body_finish_read(a);
    }

    void finish() override { end(false); }
    void fail() override { end(true); }

    bool wait_room(std::chrono::steady_clock::time_point deadline) override {
        std::unique_lock lock(m_q->mutex);
        // The reads that free room wake this wait; room for all streams together is looked at again
        // every few milliseconds, since other streams' reads do not.
        while (!m_q->reader_gone && !m_q->failed) {
            const bool own_ok = m_q->queued < k_stream_room;
            const bool all_ok = m_q->queued == 0 || g_streams_queued.load() < k_streams_room;
            if (own_ok && all_ok) return true;
            if (std::chrono::steady_clock::now() >= deadline) return false;
            m_q->room.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(20)));
        }
        return false;
    }

    std::size_t queued() const override {
        std::lock_guard lock(m_q->mutex);
        return m_q->queued;
    }

  private:
    void end(bool failed) {
        ReadAnswer a;
        {
            std::lock_guard lock(m_q->mutex);
            if (m_q->finished || m_q->failed) return;
            if (failed) {
                m_q->failed = true;
                g_streams_queued -= m_q->queued;
                m_q->queued = 0;
                m_q->pieces.clear();
            } else {
                m_q->finished = true;
            }
            a = body_answer_pending(*m_q);
        }
        m_q->room.notify_all();
        body_finish_read(a);
    }

    std::shared_ptr<BodyQueue> m_q;
};

class ResponderImpl final : public SchemeResponder {
  public:
    ResponderImpl(WebKitURISchemeRequest* request, std::string csp)
        : m_pending(std::make_shared<PendingRequest>(request)), m_csp(std::move(csp)) {}

    ~ResponderImpl() override {
        if (m_pending->claim()) post_to_gtk([p = m_pending] { finish_failed(p->request(), "no answer"); });
    }

    void respond(SchemeResponse r) override {
        if (!m_pending->claim()) return;
        add_policy(r.content_type, r.headers);
        answer_on_gtk([p = m_pending, r = std::move(r)]() mutable {
            if (call_trace_on()) call_trace_mark("respond.gtk", webkit_uri_scheme_request_get_uri(p->request()));
            finish_whole(p->request(), r.status, r.content_type, r.headers, std::move(r.body), AfterUse::Free,
                         std::move(r.held));
        });
    }

    std::unique_ptr<SchemeStream> stream(int status, std::string content_type,
                                         std::vector<Header> headers) override {
        auto q = std::make_shared<BodyQueue>();
        if (!m_pending->claim()) {
            q->reader_gone = true;
            return std::make_unique<StreamImpl>(q);
        }
        add_policy(content_type, headers);
        GInputStream* in = body_stream_new(q);
        post_to_gtk([p = m_pending, q, in, status, content_type = std::move(content_type),
                     headers = std::move(headers)] {
            if (WebKitWebView* view = webkit_uri_scheme_request_get_web_view(p->request())) {
                g_weak_ref_set(&q->view, view);
                std::lock_guard lock(q->mutex);
                q->paced = true;
            }
            WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(in, -1);
            webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
            if (!content_type.empty())
                webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
            webkit_uri_scheme_response_set_http_headers(response, response_headers(headers, content_type));
            webkit_uri_scheme_request_finish_with_response(p->request(), response);
            g_object_unref(response);
            g_object_unref(in);
            g_object_unref(p->request());
        }, G_PRIORITY_HIGH);
        return std::make_unique<StreamImpl>(q);
    }

  private:
    void add_policy(const std::string& content_type, std::vector<Header>& headers) const {
        if (!m_csp.empty() && content_type.starts_with("text/html")) {
            headers.push_back({"content-security-policy", m_csp});
        }
    }

    std::shared_ptr<PendingRequest> m_pending;
    std::string m_csp;
};

// An IPC answer sent while it is still being written. Pieces from the writer's thread wait here until
// the GTK thread moves them into the body, in order; each is released once the engine has read it. The
// body began as a success: a failure after that is sent as its end, a NUL, the rejection's JSON and a
// NUL (JSON text never holds a NUL), which the bridge turns back into the rejection.
class EarlyAnswer : public std::enable_shared_from_this<EarlyAnswer> {
  public:
    EarlyAnswer(std::shared_ptr<PendingRequest> pending, std::vector<Header> headers, const char* content_type)
        : m_pending(std::move(pending)), m_headers(std::move(headers)), m_content_type(content_type) {
        g_weak_ref_init(&m_stream, nullptr);
    }
    ~EarlyAnswer() { g_weak_ref_clear(&m_stream); }
    EarlyAnswer(const EarlyAnswer&) = delete;
    EarlyAnswer& operator=(const EarlyAnswer&) = delete;

    // The page stopped reading the answer before its end.
    bool gone() const { return m_gone.load(); }

    // Any thread; nothing is added after the last piece.
    void add(std::string piece, bool last, AfterUse after = AfterUse::Free) {
        bool post = false;
        {
            std::lock_guard lock(m_mutex);
            if (m_last) {
                if (after == AfterUse::Wipe) wipe_text(piece);
                return;
            }
            m_last = last;
            if (!piece.empty()) m_queued.push_back({std::move(piece), after});
            post = !std::exchange(m_posted, true);
        }
        if (post) post_to_gtk([self = shared_from_this()] { self->drain(); }, G_PRIORITY_HIGH);
    }
    void fail(std::string json) { add(std::string(1, '\0') + json + '\0', true); }

  private:
    // GTK thread.
    void drain() {
        std::vector<Piece> pieces;
        bool last = false;
        {
            std::lock_guard lock(m_mutex);
            pieces.swap(m_queued);
            last = m_last;
            m_posted = false;
        }
        GInputStream* stream = nullptr;
        if (!m_started) {
            m_started = true;
            stream = whole_body_stream_new_open();
            g_weak_ref_set(&m_stream, stream);
            whole_body_stream_on_gone(
                stream, [](gpointer data) {
                    if (auto self = static_cast<std::weak_ptr<EarlyAnswer>*>(data)->lock()) self->m_gone = true;
                },
                new std::weak_ptr<EarlyAnswer>(weak_from_this()),
                [](gpointer data) { delete static_cast<std::weak_ptr<EarlyAnswer>*>(data); });
            finish_with_stream(m_pending->request(), 200, m_content_type, m_headers, G_INPUT_STREAM(g_object_ref(stream)),
                               -1);
        } else {
            stream = static_cast<GInputStream*>(g_weak_ref_get(&m_stream));
        }
        if (!stream) {  // the engine let go of it: the rest is dropped
            for (auto& piece : pieces)
                if (piece.after == AfterUse::Wipe) wipe_text(piece.text);
            return;
        }
        for (auto& piece : pieces) {
            GBytes* bytes = owned_bytes(std::move(piece.text), piece.after);
            whole_body_stream_add(stream, bytes);
            g_bytes_unref(bytes);
        }
        if (last) whole_body_stream_end(stream);
        g_object_unref(stream);
    }

    struct Piece {
        std::string text;
        AfterUse after;
    };

    std::shared_ptr<PendingRequest> m_pending;
    std::vector<Header> m_headers;
    const char* m_content_type;
    std::atomic<bool> m_gone{false};
    std::mutex m_mutex;  // guards the three below
    std::vector<Piece> m_queued;
    bool m_last = false;
    bool m_posted = false;  // a drain is on its way to the GTK thread
    bool m_started = false;  // GTK thread
    GWeakRef m_stream;       // the body, while the engine holds it (GTK thread)
};

// The IPC answer: 200 with the value, 400 with the error, both JSON, or 200 with raw bytes; readable by
// any origin so that a refused page learns it was refused. A long JSON answer may begin early (see
// EarlyAnswer); the calls that end it then end that answer.
class IpcResolver final : public Resolver {
  public:
    explicit IpcResolver(WebKitURISchemeRequest* request)
        : m_pending(std::make_shared<PendingRequest>(request)) {}
    ~IpcResolver() override {
        if (m_early) {
            m_early->fail(json_string_literal("cancelled"));
        } else if (m_pending->claim()) {
            answer(m_pending, 400, k_json, json_string_literal("cancelled"));
        }
    }
    // The writer's calls come before the call that ends the answer, which the command's end orders after them.
    Early resolve_early(std::string& json, std::string_view rows) override {
        if (!m_early) {
            if (!m_pending->claim()) return Early::Unwanted;
            std::vector<Header> h = headers();
            if (!rows.empty()) {
                h.push_back({k_rows_header, std::string(rows)});
                h.push_back({"access-control-expose-headers", k_rows_header});
            }
            m_early = std::make_shared<EarlyAnswer>(m_pending, std::move(h), k_json);
        }
        if (m_early->gone()) return Early::Unwanted;
        call_trace_mark("ipc.early");
        m_early->add(std::move(json), false);
        return Early::Sent;
    }
    void resolve(std::string json) override {
        call_trace_mark("ipc.answer");
        if (m_early) return m_early->add(std::move(json), true);
        if (m_pending->claim()) answer(m_pending, 200, k_json, std::move(json));
    }
    void resolve_pieces(std::vector<std::string> json) override {
        call_trace_mark("ipc.answer");
        if (m_early) {
            for (std::size_t i = 0; i < json.size(); ++i) m_early->add(std::move(json[i]), i + 1 == json.size());
            return;
        }
        if (!m_pending->claim()) return;
        answer_on_gtk([p = m_pending, json = std::move(json)]() mutable {
            finish_whole(p->request(), 200, k_json, headers(), std::move(json));
        });
    }
    void resolve_secret(std::string json) override {
        call_trace_mark("ipc.answer");
        if (m_early) return m_early->add(std::move(json), true, AfterUse::Wipe);
        if (m_pending->claim()) {
            answer(m_pending, 200, k_json, std::move(json), AfterUse::Wipe);
        } else {
            wipe_text(json);
        }
    }
    void resolve_bytes(std::string bytes) override {
        if (m_early) {
            wipe_text(bytes);
            return m_early->fail(json_string_literal("cancelled"));
        }
        if (m_pending->claim()) {
            answer(m_pending, 200, k_bytes, std::move(bytes), AfterUse::Wipe);
        } else {
            wipe_text(bytes);
        }
    }
    void reject(std::string json) override {
        if (m_early) return m_early->fail(std::move(json));
        if (m_pending->claim()) answer(m_pending, 400, k_json, std::move(json));
    }

    static const std::vector<Header>& headers() {
        static const std::vector<Header> k_headers{{"access-control-allow-origin", "*"},
                                                   {"access-control-allow-headers", "*"},
                                                   {"access-control-allow-methods", "POST, OPTIONS"},
                                                   {"cache-control", "no-store"}};
        return k_headers;
    }

  private:
    static constexpr const char* k_json = "application/json; charset=utf-8";
    static constexpr const char* k_bytes = "application/octet-stream";
    // Names the member whose array an early answer gives as rows (web/ui/bridge.js reads it).
    static constexpr const char* k_rows_header = "velorn-answer-rows";

    static void answer(std::shared_ptr<PendingRequest> p, int status, const char* content_type,
                       std::string body, AfterUse after = AfterUse::Free) {
        answer_on_gtk([p = std::move(p), status, content_type, body = std::move(body), after]() mutable {
            finish_whole(p->request(), status, content_type, headers(), std::move(body), after);
        });
    }

    std::shared_ptr<PendingRequest> m_pending;
    std::shared_ptr<EarlyAnswer> m_early;  // set by the first early piece
};

std::vector<Header> request_headers(WebKitURISchemeRequest* request) {
    std::vector<Header> out;
    SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request);
    if (!h) return out;
    soup_message_headers_foreach(
        h,
        [](const char* name, const char* value, gpointer data) {
            static_cast<std::vector<Header>*>(data)->push_back({lower(name), value});
        },
        &out);
    return out;
}

// The body in pieces, none when it holds more than `limit` bytes (read no further than that).
std::optional<std::string> request_body(WebKitURISchemeRequest* request,
                                        std::size_t limit = std::numeric_limits<std::size_t>::max()) {
    std::string body;
    GInputStream* in = webkit_uri_scheme_request_get_http_body(request);
    if (!in) return body;
    // A command's arguments may carry a credential: the buffers it passes through are overwritten.
    char buf[16384];
    bool over = false;
    while (true) {
        const gssize n = g_input_stream_read(in, buf, sizeof buf, nullptr, nullptr);
        if (n <= 0) break;
        const auto len = static_cast<std::size_t>(n);
        if (len > limit - body.size()) {
            over = true;
            break;
        }
        if (body.size() + len > body.capacity()) {
            std::string grown;
            grown.reserve(std::max(body.capacity() * 2, body.size() + len));
            grown.append(body);
            wipe_text(body);
            body = std::move(grown);
        }
        body.append(buf, len);
    }
    ::explicit_bzero(buf, sizeof buf);
    g_object_unref(in);
    if (over) {
        wipe_text(body);
        return std::nullopt;
    }
    return body;
}

// The engine's body stream, read by the handler's thread; the stream is released with the reader.
class GioBodyReader final : public SchemeBodyReader {
  public:
    explicit GioBodyReader(GInputStream* in) : m_in(in) {}
    ~GioBodyReader() override {
        if (m_in) g_object_unref(m_in);
    }
    std::optional<std::size_t> read(char* out, std::size_t n) override {
        if (!m_in) return 0;
        const gssize got = g_input_stream_read(m_in, out, n, nullptr, nullptr);
        if (got < 0) return std::nullopt;
        return static_cast<std::size_t>(got);
    }

  private:
    GInputStream* m_in;
};

void handle_invoke(Impl& impl, WebKitURISchemeRequest* request, SchemeRequest req) {
    if (req.method == "OPTIONS") {
        finish_whole(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)), 204, "", IpcResolver::headers(), "");
        return;
    }
    std::string_view path = req.path;
    while (path.starts_with('/')) path.remove_prefix(1);
    char* unescaped = g_uri_unescape_string(std::string(path).c_str(), nullptr);
    InvokeCall call;
    call.command = unescaped ? unescaped : "";
    g_free(unescaped);
    call.host = std::string(uri_authority(req.uri));
    call.method = std::move(req.method);
    call.window_label = std::move(req.window_label);
    call.page_url = std::move(req.page_url);
    call.raw = find_header(req.headers, "content-type").value_or("").starts_with("application/octet-stream");
    call.headers = std::move(req.headers);
    auto resolver = std::make_shared<IpcResolver>(request);
    call.resolver = resolver;
    // Who may call is decided before the body is read, and the body is read no further than the
    // handler takes.
    if (!impl.invoke->on_head(call)) return;
    auto body = request_body(request, impl.invoke->max_body());
    if (!body) {
        impl.invoke->on_too_large(std::move(call));
        return;
    }
    call.body = std::move(*body);
    call_trace_mark("scheme.read");
    const std::string command = call.command;
    call_trace_mark("ipc.invoke");
    if (!impl.invoke->on_invoke(std::move(call)))
        resolver->reject(json_string_literal(command_not_found_text(command)));
}

}  // namespace

namespace {
// Read from any thread that answers; GTK runs on the one thread that set it up, so it is set once.
std::atomic<std::thread::id> g_answer_thread{};
}  // namespace

void set_answer_thread(std::thread::id gtk_thread) {
    std::thread::id unset{};
    g_answer_thread.compare_exchange_strong(unset, gtk_thread, std::memory_order_acq_rel);
}

void answer_on_gtk(std::function<void()> fn) {
    if (std::this_thread::get_id() == g_answer_thread.load(std::memory_order_acquire)) {
        fn();
    } else {
        post_to_gtk(std::move(fn), G_PRIORITY_HIGH);
    }
}

void wipe_text(std::string& s) {
    ::explicit_bzero(s.data(), s.capacity());
    s.clear();
}

void GtkShell::Impl::on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    if (call_trace_on()) call_trace_mark("scheme.enter", webkit_uri_scheme_request_get_uri(request));
    Impl* impl = static_cast<Impl*>(data);
    set_answer_thread(impl->gtk_thread);
    SchemeRequest req;
    req.scheme = webkit_uri_scheme_request_get_scheme(request);
    req.uri = webkit_uri_scheme_request_get_uri(request);
    req.path = webkit_uri_scheme_request_get_path(request);
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    req.method = method ? method : "GET";
    req.headers = request_headers(request);
    const bool invoke = req.scheme == k_ipc_scheme && impl->invoke;
    const auto& streamed = impl->options.streamed_body_schemes;
    if (std::find(streamed.begin(), streamed.end(), req.scheme) != streamed.end())
        req.body_reader = std::make_shared<GioBodyReader>(webkit_uri_scheme_request_get_http_body(request));
    else if (!invoke)  // a command call's body is read once the call is admitted
        req.body = *request_body(request);
    if (WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request)) {
        req.window_label = label_of(view);
        if (const char* uri = webkit_web_view_get_uri(view)) req.page_url = uri;
    }
    if (!invoke) call_trace_mark("scheme.read");
    if (invoke) {
        handle_invoke(*impl, request, std::move(req));
        return;
    }
    auto it = impl->schemes.find(req.scheme);
    if (it == impl->schemes.end() || !it->second) {
        finish_failed(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)), "no handler");
        return;
    }
    const auto& csp_schemes = impl->options.csp_schemes;
    std::string csp;
    if (std::find(csp_schemes.begin(), csp_schemes.end(), req.scheme) != csp_schemes.end()) {
        if (impl->options.content_security_policy) csp = impl->options.content_security_policy();
    }
    it->second(std::move(req), std::make_shared<ResponderImpl>(request, std::move(csp)));
}

void GtkShell::register_scheme(const std::string& scheme, SchemeHandler handler) {
    const bool first = m->schemes.emplace(scheme, std::move(handler)).second;
    if (!first) return;
    webkit_web_context_register_uri_scheme(m->context, scheme.c_str(), &Impl::on_scheme_request, m.get(),
                                           nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(m->context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace velorn::shell
