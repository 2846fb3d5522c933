#pragma once
// One request on a libcurl easy handle: its options, body streaming, answer collection and the
// outcome. Owned by the multi driver and touched only on its strand.

#include <curl/curl.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "core/src/fs/unique_fd.hpp"
#include "core/src/net/http.hpp"
#include "core/src/net/tls_close_alert.hpp"
#include "core/src/net/trust.hpp"
#include "core/src/net/url.hpp"

namespace velorn::core::net {

class BodyPipe;

struct ClientConfig {
    std::shared_ptr<const ExtraCa> extra_ca;
    std::vector<std::string> resolve;
    std::string user_agent;
    bool verify_tls = true;
};

// The failure of a request whose idle limit ran out.
Error idle_error(std::chrono::milliseconds limit);

// Flushes a finished answer's file to disk: 0 or the errno of the failure. A test may hold it up.
int sync_answer_file(int fd);
void set_answer_sync_test_hook(std::function<void()> hook);

class Transfer {
public:
    // Checks the request (URL, method, header texts, body file) and prepares the handle; fails with
    // "invalid_request" or "io" before anything is sent.
    // With `pipe` the answer streams into it, and with `pipe_body` the body is read from it too.
    // `idle` is a handle of an earlier request, reset, to use instead of a new one (taken in any case).
    static Result<std::unique_ptr<Transfer>> create(HttpRequest request, const ClientConfig& config,
                                                    std::shared_ptr<BodyPipe> pipe = {}, bool pipe_body = false,
                                                    CURL* idle = nullptr);
    ~Transfer();
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    CURL* easy() const { return m_easy; }
    // Hands the finished handle to the caller (to reset and reuse) instead of closing it.
    CURL* release_easy() { return std::exchange(m_easy, nullptr); }
    const std::shared_ptr<BodyPipe>& pipe() const { return m_pipe; }

    // After the handle finished with `code`: a same-host redirect to follow (the handle is prepared
    // for it and goes back into the multi), or none.
    bool prepare_redirect(CURLcode code);
    // The outcome once the handle is finished for good. A successful answer's file is flushed to disk
    // first, unless `sync_file` is false: the caller then flushes file_to_sync() before it answers.
    Result<HttpResponse> outcome(CURLcode code, bool sync_file = true);
    int file_to_sync() const { return m_out_fd; }
    // Whether the request carries a cancel token or an idle limit: the multi then looks at it often.
    bool watched() const {
        return m_request.cancel || m_request.operation_cancel || m_request.idle_timeout.count() > 0;
    }
    // Whether one of its cancel tokens is set.
    bool cancel_requested() const {
        return (m_request.cancel && m_request.cancel->load()) ||
               (m_request.operation_cancel && m_request.operation_cancel->load());
    }
    // Whether the idle limit ran out: nothing moved on the connection for that long, counting what the
    // server acknowledged, while our side was not the one holding the exchange up.
    bool idle_expired();
    std::chrono::milliseconds idle_limit() const { return m_request.idle_timeout; }
    // The connection's socket, as the multi learns it (none once closed): the idle watch reads its queue.
    void set_socket(curl_socket_t fd) { m_socket = fd; }
    curl_socket_t socket() const { return m_socket; }
    // The outcome of a transfer taken out of the multi because it was cancelled or went idle.
    // Writes out the answer's bytes held for its file; false with errno set when the write failed. The
    // multi calls it before it waits for the network again, so no received byte waits in memory.
    bool flush_out();
    bool holds_out() const { return m_out_held > 0; }
    Result<HttpResponse> stopped_outcome(Error why) {
        m_local_error = std::move(why);
        return outcome(CURLE_ABORTED_BY_CALLBACK);
    }

    ctx::Completer<Result<HttpResponse>> done;

private:
    Transfer() = default;
    Result<> setup(const ClientConfig& config);
    void set_method(const std::string& method);
    void rewind_body();

    static size_t on_header(char* data, size_t size, size_t n, void* self);
    static size_t on_write(char* data, size_t size, size_t n, void* self);
    static size_t on_read(char* data, size_t size, size_t n, void* self);
    static size_t on_pipe_read(char* data, size_t size, size_t n, void* self);
    static int on_seek(void* self, curl_off_t offset, int origin);
    static int on_progress(void* self, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow);
    static CURLcode on_ssl_ctx(CURL* easy, void* ssl_ctx, void* self);

    size_t write_body(const char* data, size_t len);
    // Counts bytes written to the file, starting its write-back every few MiB.
    void note_written(std::size_t n);
    // Starts the disk writes of what the answer's file holds so far, on the blocking pool.
    void start_writeback();
    // The end of an answer's headers: on_headers decides where a 2xx body goes. False stops the transfer.
    bool head_complete();
    // A body that only the connection's end ends, ended over TLS without the server's closing alert:
    // the body may be cut short anywhere, so it is no answer.
    std::optional<Error> cut_at_close() const;

    CURL* m_easy = nullptr;
    curl_slist* m_header_list = nullptr;
    curl_slist* m_resolve_list = nullptr;
    std::shared_ptr<const ExtraCa> m_extra_ca;
    CloseAlertSeen m_close_alert;  // the answer's TLS connection's; none over plain http
    HttpRequest m_request;
    std::shared_ptr<BodyPipe> m_pipe;
    bool m_pipe_body = false;
    UrlParts m_origin;
    std::string m_url;
    HttpResponse m_response;
    char m_error_text[CURL_ERROR_SIZE] = {};

    int m_body_fd = -1;
    // The body file's size and times as it was opened: a write to it while it is sent moves them.
    std::array<std::int64_t, 5> m_body_file_stamp{};
    std::uint64_t m_body_length = 0;  // prefix, file range and suffix
    std::uint64_t m_file_length = 0;
    std::uint64_t m_body_pos = 0;

    enum class Sink { Undecided, Memory, File };
    Sink m_sink = Sink::Undecided;
    int m_out_fd = -1;
    // A file body is written in large blocks: the pieces curl hands over (a TLS record each) in one burst
    // of reads gather here.
    std::unique_ptr<char[]> m_out_block;
    std::size_t m_out_held = 0;  // bytes in m_out_block not written yet
    std::uint64_t m_out_unsynced = 0;  // bytes written to m_out_fd since its write-back was last started
    // Starting write-back submits the disk writes of every dirty page and waits while the disk's queue
    // is full: it runs beside the network reads, at most one at a time, on a copy of m_out_fd.
    struct Writeback {
        int source = -1;  // the m_out_fd it copies
        fs::UniqueFd fd;
        std::atomic<bool> running{false};
    };
    std::shared_ptr<Writeback> m_writeback;
    bool m_head_done = false;

    std::optional<Error> m_local_error;  // set by a callback that stopped the transfer

    // The idle watch: the traffic last seen and since when it has not changed.
    struct Traffic {
        std::uint64_t sent = 0, received = 0, headers = 0, queued = 0, unread = 0;
        bool operator==(const Traffic&) const = default;
    };
    Traffic traffic() const;
    std::optional<Traffic> m_last_traffic;
    std::chrono::steady_clock::time_point m_traffic_since;
    std::uint64_t m_header_bytes = 0;
    curl_socket_t m_socket = CURL_SOCKET_BAD;
    int m_redirects = 0;
};

}  // namespace velorn::core::net
