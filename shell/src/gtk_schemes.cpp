// Private URI schemes and the IPC scheme: requests in, answers out (whole or streamed, now or later).

#include <fcntl.h>
#include <gio/gunixinputstream.h>
#include <gio/gunixoutputstream.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <deque>

#include "shell/include/json_text.hpp"
#include "shell/src/gtk_impl.hpp"

namespace velorn::shell {
namespace {

using Impl = GtkShell::Impl;

// Ends a request now when already on the GTK thread (a synchronous answer), else on it later.
std::thread::id g_gtk_thread;
void finish_on_gtk(std::function<void()> fn) {
    if (std::this_thread::get_id() == g_gtk_thread) {
        fn();
    } else {
        post_to_gtk(std::move(fn));
    }
}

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

void wipe(std::string& s) {
    if (!s.empty()) ::explicit_bzero(s.data(), s.size());
}

// The body handed to GLib without a copy; released (and overwritten first if asked) when WebKit is done.
GBytes* owned_bytes(std::string body, AfterUse after) {
    auto* held = new std::string(std::move(body));
    GDestroyNotify release = [](gpointer p) { delete static_cast<std::string*>(p); };
    if (after == AfterUse::Wipe) {
        release = [](gpointer p) {
            auto* s = static_cast<std::string*>(p);
            wipe(*s);
            delete s;
        };
    }
    return g_bytes_new_with_free_func(held->data(), held->size(), release, held);
}

// Ends a request with a whole body. GTK thread; takes over the caller's reference on the request.
void finish_whole(WebKitURISchemeRequest* request, int status, const std::string& content_type,
                  const std::vector<Header>& headers, std::string body, AfterUse after = AfterUse::Free) {
    const auto size = static_cast<gint64>(body.size());
    GBytes* bytes = owned_bytes(std::move(body), after);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
    if (!content_type.empty()) webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
    webkit_uri_scheme_response_set_http_headers(response, response_headers(headers, content_type));
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
    g_object_unref(request);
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

// A streamed body: a pipe whose read end WebKit reads; pieces are written on the GTK thread without
// blocking it. GTK thread only.
struct StreamState {
    GOutputStream* out = nullptr;
    std::deque<std::string> queue;
    bool writing = false;
    bool finishing = false;
    bool closed = false;
    ~StreamState() {
        if (out) g_object_unref(out);
    }
};

void pump(const std::shared_ptr<StreamState>& s) {
    if (s->closed) {
        s->queue.clear();
        return;
    }
    if (s->writing) return;
    if (s->queue.empty()) {
        if (s->finishing) {
            g_output_stream_close(s->out, nullptr, nullptr);
            s->closed = true;
        }
        return;
    }
    s->writing = true;
    const std::string& piece = s->queue.front();
    g_output_stream_write_all_async(
        s->out, piece.data(), piece.size(), G_PRIORITY_DEFAULT, nullptr,
        [](GObject* object, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::shared_ptr<StreamState>> hold(
                static_cast<std::shared_ptr<StreamState>*>(data));
            const std::shared_ptr<StreamState>& state = *hold;
            GError* error = nullptr;
            const bool ok =
                g_output_stream_write_all_finish(G_OUTPUT_STREAM(object), result, nullptr, &error);
            if (error) g_error_free(error);
            state->writing = false;
            if (!ok) {
                // The reader went away (the page navigated, the view closed): drop the rest.
                g_output_stream_close(state->out, nullptr, nullptr);
                state->closed = true;
            } else {
                state->queue.pop_front();
            }
            pump(state);
        },
        new std::shared_ptr<StreamState>(s));
}

class StreamImpl final : public SchemeStream {
  public:
    explicit StreamImpl(std::shared_ptr<StreamState> state) : m_state(std::move(state)) {}
    ~StreamImpl() override { finish(); }

    void write(std::string_view bytes) override {
        if (m_finished || bytes.empty()) return;
        post_to_gtk([s = m_state, piece = std::string(bytes)]() mutable {
            s->queue.push_back(std::move(piece));
            pump(s);
        });
    }

    void finish() override {
        if (std::exchange(m_finished, true)) return;
        post_to_gtk([s = m_state] {
            s->finishing = true;
            pump(s);
        });
    }

  private:
    std::shared_ptr<StreamState> m_state;
    bool m_finished = false;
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
        finish_on_gtk([p = m_pending, r = std::move(r)]() mutable {
            finish_whole(p->request(), r.status, r.content_type, r.headers, std::move(r.body));
        });
    }

    std::unique_ptr<SchemeStream> stream(int status, std::string content_type,
                                         std::vector<Header> headers) override {
        auto state = std::make_shared<StreamState>();
        if (!m_pending->claim()) return std::make_unique<StreamImpl>(state);
        add_policy(content_type, headers);
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            post_to_gtk([p = m_pending] { finish_failed(p->request(), "no pipe for the answer"); });
            state->closed = true;
            return std::make_unique<StreamImpl>(state);
        }
        ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
        state->out = g_unix_output_stream_new(fds[1], TRUE);
        GInputStream* in = g_unix_input_stream_new(fds[0], TRUE);
        post_to_gtk([p = m_pending, in, status, content_type = std::move(content_type),
                     headers = std::move(headers)] {
            WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(in, -1);
            webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
            if (!content_type.empty())
                webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
            webkit_uri_scheme_response_set_http_headers(response, response_headers(headers, content_type));
            webkit_uri_scheme_request_finish_with_response(p->request(), response);
            g_object_unref(response);
            g_object_unref(in);
            g_object_unref(p->request());
        });
        return std::make_unique<StreamImpl>(state);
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

// The IPC answer: 200 with the value, 400 with the error, both JSON, or 200 with raw bytes; readable by
// any origin so that a refused page learns it was refused.
class IpcResolver final : public Resolver {
  public:
    explicit IpcResolver(WebKitURISchemeRequest* request)
        : m_pending(std::make_shared<PendingRequest>(request)) {}
    ~IpcResolver() override {
        if (m_pending->claim()) answer(m_pending, 400, k_json, json_string_literal("cancelled"));
    }
    void resolve(std::string json) override {
        if (m_pending->claim()) answer(m_pending, 200, k_json, std::move(json));
    }
    void resolve_bytes(std::string bytes) override {
        if (m_pending->claim()) {
            answer(m_pending, 200, k_bytes, std::move(bytes), AfterUse::Wipe);
        } else {
            wipe(bytes);
        }
    }
    void reject(std::string json) override {
        if (m_pending->claim()) answer(m_pending, 400, k_json, std::move(json));
    }

    static std::vector<Header> headers() {
        return {{"access-control-allow-origin", "*"},
                {"access-control-allow-headers", "*"},
                {"access-control-allow-methods", "POST, OPTIONS"},
                {"cache-control", "no-store"}};
    }

  private:
    static constexpr const char* k_json = "application/json; charset=utf-8";
    static constexpr const char* k_bytes = "application/octet-stream";

    static void answer(std::shared_ptr<PendingRequest> p, int status, const char* content_type,
                       std::string body, AfterUse after = AfterUse::Free) {
        finish_on_gtk([p = std::move(p), status, content_type, body = std::move(body), after]() mutable {
            finish_whole(p->request(), status, content_type, headers(), std::move(body), after);
        });
    }

    std::shared_ptr<PendingRequest> m_pending;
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

std::string request_body(WebKitURISchemeRequest* request) {
    std::string body;
    GInputStream* in = webkit_uri_scheme_request_get_http_body(request);
    if (!in) return body;
    // A command's arguments may carry a credential: the buffers it passes through are overwritten.
    char buf[16384];
    while (true) {
        const gssize n = g_input_stream_read(in, buf, sizeof buf, nullptr, nullptr);
        if (n <= 0) break;
        const auto len = static_cast<std::size_t>(n);
        if (body.size() + len > body.capacity()) {
            std::string grown;
            grown.reserve(std::max(body.capacity() * 2, body.size() + len));
            grown.append(body);
            wipe(body);
            body = std::move(grown);
        }
        body.append(buf, len);
    }
    ::explicit_bzero(buf, sizeof buf);
    g_object_unref(in);
    return body;
}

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
    call.method = std::move(req.method);
    call.window_label = std::move(req.window_label);
    call.page_url = std::move(req.page_url);
    call.raw = find_header(req.headers, "content-type").value_or("").starts_with("application/octet-stream");
    call.headers = std::move(req.headers);
    call.body = std::move(req.body);
    auto resolver = std::make_shared<IpcResolver>(request);
    call.resolver = resolver;
    const std::string command = call.command;
    if (!impl.invoke->on_invoke(std::move(call)))
        resolver->reject(json_string_literal(command_not_found_text(command)));
}

}  // namespace

void GtkShell::Impl::on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    Impl* impl = static_cast<Impl*>(data);
    g_gtk_thread = impl->gtk_thread;
    SchemeRequest req;
    req.scheme = webkit_uri_scheme_request_get_scheme(request);
    req.uri = webkit_uri_scheme_request_get_uri(request);
    req.path = webkit_uri_scheme_request_get_path(request);
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    req.method = method ? method : "GET";
    req.headers = request_headers(request);
    req.body = request_body(request);
    if (WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request)) {
        req.window_label = label_of(view);
        if (const char* uri = webkit_web_view_get_uri(view)) req.page_url = uri;
    }
    if (req.scheme == k_ipc_scheme && impl->invoke) {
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
