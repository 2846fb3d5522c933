#include "app/src/programs/ui/ui_endpoint.hpp"

#include <curl/curl.h>
#include <sodium.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <sys/un.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <cstring>
#include <sstream>
#include <fstream>
#include <iterator>

#include "app/src/programs/ui/port_file.hpp"
#include "app/src/programs/ui/program_launch.hpp"
#include "app/src/programs/installed/process_facts.hpp"
#include "core/src/base/ascii.hpp"
#include "core/src/base/json_strict.hpp"
#include "core/src/secret_store/base64.hpp"
#include "platform/include/process_table.hpp"
#include "platform/include/socket_owner.hpp"

namespace velorn::app::programs::ui {
namespace {

namespace fs = std::filesystem;

struct ExchangeState {
    CURL* curl = nullptr;
    const UiTarget* target = nullptr;
    bool owner_refused = false;
    bool too_large = false;
    int fd = -1;  // the connection's socket, as opened for curl
    std::uint64_t limit = 0;
    UiAnswer answer;
    UiStreamSink* sink = nullptr;  // streamed: the answer goes there
    bool head_sent = false;
    bool stopped = false;  // the sink stopped the exchange
    const UiExchange* request = nullptr;
    std::uint64_t body_sent = 0;  // of request->body_source
    bool body_too_large = false;
    bool body_failed = false;
};

size_t ui_read(char* buffer, size_t size, size_t n, void* userp) {
    auto* s = static_cast<ExchangeState*>(userp);
    const auto got = s->request->body_source(buffer, size * n);
    if (!got) {
        s->body_failed = true;
        return CURL_READFUNC_ABORT;
    }
    s->body_sent += *got;
    if (s->body_sent > s->request->body_limit) {
        s->body_too_large = true;
        return CURL_READFUNC_ABORT;
    }
    return *got;
}

// Listening sockets whose holders were all found to be the program's, for a few seconds: finding a
// socket's holders reads every process's descriptors, too slow for each request of a page. A socket
// (its inode) is the same socket while it lives; only its verified holders could hand it on.
struct VerifiedListener {
    std::uint64_t inode = 0;
    std::filesystem::path folder;
    std::filesystem::path image;
    std::optional<platform::ProgramGroup> group;
    std::chrono::steady_clock::time_point at;
};
std::mutex g_verified_mutex;
std::vector<VerifiedListener> g_verified;  // newest last, at most k_verified_kept
constexpr std::size_t k_verified_kept = 32;
constexpr auto k_verified_for = std::chrono::seconds(5);

bool listener_verified(const platform::TcpListener& l, const UiTarget& t) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(g_verified_mutex);
    std::erase_if(g_verified, [&](const VerifiedListener& v) { return now - v.at >= k_verified_for; });
    return std::any_of(g_verified.begin(), g_verified.end(), [&](const VerifiedListener& v) {
        return v.inode == l.inode && v.folder == t.install_folder && v.image == t.image && v.group == t.group;
    });
}

void listener_remember(const platform::TcpListener& l, const UiTarget& t) {
    std::lock_guard lock(g_verified_mutex);
    if (g_verified.size() >= k_verified_kept) g_verified.erase(g_verified.begin());
    g_verified.push_back({l.inode, t.install_folder, t.image, t.group, std::chrono::steady_clock::now()});
}

bool tcp_server_ok(const UiTarget& t) {
    const auto listeners = platform::tcp_loopback_listeners(*t.port);
    if (listeners.empty()) return false;
    for (const auto& l : listeners) {
        if (l.uid != ::geteuid()) return false;  // another user's listener shares the port
        if (listener_verified(l, t)) continue;
        const auto holders = platform::socket_inode_holders(l.inode, t.group ? t.group->leader : 0);
        if (holders.empty()) return false;
        for (auto pid : holders)
            if (!ui_server_process_ok(pid, {t.install_folder}, t.image, t.group)) return false;
        listener_remember(l, t);
    }
    return true;
}

bool unix_server_ok(int fd, const UiTarget& t) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.pid <= 0) return false;
    return cred.uid == ::geteuid() &&
           ui_server_process_ok(static_cast<std::uint32_t>(cred.pid), {t.install_folder}, t.image, t.group);
}

int ui_prereq(void* clientp, char*, char*, int, int) {
    auto* s = static_cast<ExchangeState*>(clientp);
    bool ok = false;
    if (s->target->port) {
        ok = tcp_server_ok(*s->target);
    } else {
        ok = s->fd >= 0 && unix_server_ok(s->fd, *s->target);
    }
    s->owner_refused = !ok;
    if (ok && s->request && s->request->reached) *s->request->reached = true;
    return ok ? CURL_PREREQFUNC_OK : CURL_PREREQFUNC_ABORT;
}

curl_socket_t ui_open_socket(void* clientp, curlsocktype, curl_sockaddr* address) {
    auto* s = static_cast<ExchangeState*>(clientp);
    s->fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    return s->fd < 0 ? CURL_SOCKET_BAD : s->fd;
}

// Hands the head to the sink once: at the end of the final answer's head, or before the first byte of
// a body that comes without one.
bool send_head(ExchangeState& s) {
    if (s.head_sent) return true;
    s.head_sent = true;
    long status = 0;
    curl_easy_getinfo(s.curl, CURLINFO_RESPONSE_CODE, &status);
    if (s.sink->head(status, std::move(s.answer.headers))) return true;
    s.stopped = true;
    return false;
}

size_t ui_write(char* data, size_t size, size_t n, void* userp) {
    auto* s = static_cast<ExchangeState*>(userp);
    const auto bytes = size * n;
    if (s->sink) {
        if (!send_head(*s)) return 0;
        if (!s->sink->body(std::string_view(data, bytes))) {
            s->stopped = true;
            return 0;
        }
        return bytes;
    }
    if (s->answer.body.size() + bytes > s->limit) {
        s->too_large = true;
        return 0;
    }
    s->answer.body.append(data, bytes);
    return bytes;
}

size_t ui_header(char* data, size_t size, size_t n, void* userp) {
    auto* s = static_cast<ExchangeState*>(userp);
    std::string_view line(data, size * n);
    if (s->sink && (line == "\r\n" || line == "\n")) {
        long status = 0;
        curl_easy_getinfo(s->curl, CURLINFO_RESPONSE_CODE, &status);
        if (status >= 200 && !send_head(*s)) return 0;
        return size * n;
    }
    if (line.starts_with("HTTP/")) {
        s->answer.headers.clear();  // a 100 Continue's or an interim answer's
        return size * n;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return size * n;
    auto value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) value.remove_suffix(1);
    std::string name = ascii_lower(line.substr(0, colon));
    s->answer.headers.emplace_back(std::move(name), std::string(value));
    return size * n;
}

// Connects without a request (for endpoints whose answer carries no token): the server is judged
// all the same.
Result<> ui_connect_check(const UiTarget& t) {
    const int fd = ::socket(t.port ? AF_INET : AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail("ui_unreachable");
    int rc = -1;
    if (t.port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(*t.port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        const auto path = t.unix->string();
        if (path.size() >= sizeof a.sun_path) {
            ::close(fd);
            return fail("ui_bad_endpoint");
        }
        std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
        rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    if (rc != 0) {
        ::close(fd);
        return fail("ui_unreachable");
    }
    const bool ok = t.port ? tcp_server_ok(t) : unix_server_ok(fd, t);
    ::close(fd);
    if (!ok) return fail("ui_endpoint_owner");
    return {};
}

}  // namespace

bool ui_server_process_ok(std::uint32_t pid, const std::vector<fs::path>& folders, const fs::path& image,
                          const std::optional<platform::ProgramGroup>& group) {
    const auto info = platform::process_info(pid);
    if (!info || !info->same_user) return false;
    // What the application started proves itself: the running file's path says nothing of who
    // started it (an AppImage runs from its mount or an extracted tree).
    if (group) return platform::program_group_contains(*group, pid);
    programs::installed::InstallDirs dirs;
    for (const auto& f : folders)
        if (!f.empty()) dirs.locations.push_back(f);
    if (!image.empty()) dirs.binaries.push_back(image);
    if (dirs.locations.empty() && dirs.binaries.empty()) return false;
    return programs::installed::process_runs_program(*info, dirs);
}

namespace {

Result<> perform(const UiTarget& target, const UiExchange& request, ExchangeState& state) {
    if (!target.port && !target.unix) return fail("ui_bad_endpoint");
    CURL* curl = curl_easy_init();
    if (!curl) return fail("ui_error: curl");
    state.curl = curl;
    state.target = &target;
    state.limit = request.limit;
    const std::string url = target.port ? "http://127.0.0.1:" + std::to_string(*target.port) + request.target
                                        : "http://localhost" + request.target;
    curl_slist* headers = curl_slist_append(nullptr, "Accept:");
    headers = curl_slist_append(headers, "Expect:");
    for (const auto& [name, value] : request.headers) headers = curl_slist_append(headers, (name + ": " + value).c_str());
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    if (target.unix) curl_easy_setopt(curl, CURLOPT_UNIX_SOCKET_PATH, target.unix->c_str());
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(curl, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    if (state.sink) {
        // A body may take as long as it takes while bytes keep coming.
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.timeout.count()));
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME,
                         static_cast<long>(std::max<std::int64_t>(1, request.timeout.count() / 1000)));
    } else {
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    }
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (request.method == "HEAD") curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    state.request = &request;
    if (request.body_source) {
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        curl_easy_setopt(curl, CURLOPT_READFUNCTION, ui_read);
        curl_easy_setopt(curl, CURLOPT_READDATA, &state);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                         request.body_size ? static_cast<curl_off_t>(*request.body_size) : static_cast<curl_off_t>(-1));
    } else if (!request.body.empty()) {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    }
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, ui_prereq);
    curl_easy_setopt(curl, CURLOPT_PREREQDATA, &state);
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, ui_open_socket);
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, &state);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, ui_write);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &state);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, ui_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &state);
    const CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // An answer without a body still has its head.
    if (rc == CURLE_OK && state.sink) send_head(state);
    curl_easy_cleanup(curl);
    curl_slist_free_all(headers);
    state.answer.status = status;
    if (state.owner_refused) return fail("ui_endpoint_owner");
    if (state.body_too_large) return fail("ui_body_too_large");
    if (state.body_failed) return fail("ui_error: body");
    if (state.too_large) return fail("ui_too_large");
    if (state.stopped) return fail("ui_stopped");
    // A connection the server dropped before any answer (one taken into the queue of a listener that
    // was closing) is a server that cannot be reached.
    if ((rc == CURLE_RECV_ERROR || rc == CURLE_SEND_ERROR || rc == CURLE_GOT_NOTHING) && status == 0)
        return fail("ui_unreachable");
    switch (rc) {
        case CURLE_OK: return {};
        case CURLE_COULDNT_CONNECT:
        case CURLE_COULDNT_RESOLVE_HOST: return fail("ui_unreachable");
        case CURLE_OPERATION_TIMEDOUT: return fail("ui_timeout");
        default: return fail(std::string("ui_error: ") + curl_easy_strerror(rc));
    }
}

}  // namespace

Result<UiAnswer> ui_http_exchange(const UiTarget& target, const UiExchange& request) {
    ExchangeState state;
    VL_TRY(perform(target, request, state));
    return std::move(state.answer);
}

Result<> ui_http_stream(const UiTarget& target, const UiExchange& request, UiStreamSink& sink) {
    ExchangeState state;
    state.sink = &sink;
    state.limit = request.limit;
    return perform(target, request, state);
}

std::string ui_probe_proof(const std::string& token, const std::string& challenge) {
    unsigned char mac[crypto_auth_hmacsha256_BYTES];
    crypto_auth_hmacsha256_state st;
    crypto_auth_hmacsha256_init(&st, reinterpret_cast<const unsigned char*>(token.data()), token.size());
    crypto_auth_hmacsha256_update(&st, reinterpret_cast<const unsigned char*>(challenge.data()), challenge.size());
    crypto_auth_hmacsha256_final(&st, mac);
    return core::secret_store::b64_encode(mac, core::secret_store::B64::UrlNoPadding);
}

bool ui_probe_answer_ok(std::string_view body, const std::string& token, const std::string& challenge) {
    auto j = parse_json(body, DuplicateKeys::Refuse);
    if (!j || !j->is_object()) return false;
    auto equal = [](const std::string& a, const std::string& b) {
        return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
    };
    if (auto it = j->find("proof"); it != j->end() && it->is_string())
        return equal(it->get<std::string>(), ui_probe_proof(token, challenge));
    if (auto it = j->find("token"); it != j->end() && it->is_string()) return equal(it->get<std::string>(), token);
    return false;
}

Result<UiTarget> ui_probe(const programs::installed::UiSpec& spec, const std::optional<fs::path>& run_dir,
                          const std::optional<std::string>& token, const fs::path& install_folder,
                          const fs::path& image, const std::optional<platform::ProgramGroup>& group) {
    UiTarget t;
    t.install_folder = install_folder;
    t.image = image;
    t.group = group;
    if (const auto* unix_ep = std::get_if<programs::installed::UnixEndpoint>(&spec.endpoint)) {
        fs::path path(unix_ep->path);
        if (path.is_relative()) {
            if (!run_dir) return fail("ui_no_runtime");
            if (unix_ep->path.empty() || unix_ep->path.find("..") != std::string::npos) return fail("ui_bad_endpoint");
            path = *run_dir / path;
        }
        t.unix = path;
        VL_TRY(ui_connect_check(t));
        return t;
    }
    if (std::holds_alternative<programs::installed::PipeEndpoint>(spec.endpoint)) return fail("unsupported");
    const auto& http = std::get<programs::installed::HttpEndpoint>(spec.endpoint);
    if (http.handshake == programs::installed::Handshake::File) {
        if (!http.portFile) return fail("ui_bad_endpoint");
        if (!run_dir) return fail("ui_no_runtime");
        const auto file = VL_TRY(port_file_read(*http.portFile, run_dir, false));
        t.port = file.port;
        t.token = file.token;
        VL_TRY(ui_connect_check(t));
        return t;
    }
    if (!token) return fail("ui_unreachable");
    if (http.port) {
        t.port = *http.port;
    } else {
        if (!http.portFile) return fail("ui_bad_endpoint");
        if (!run_dir) return fail("ui_no_runtime");
        t.port = VL_TRY(port_file_read(*http.portFile, run_dir, true)).port;
    }
    t.token = token;
    std::uint8_t raw[32];
    randombytes_buf(raw, sizeof raw);
    const auto challenge = core::secret_store::b64_encode(raw, core::secret_store::B64::UrlNoPadding);
    UiExchange probe;
    probe.target = "/.well-known/velorn-ui";
    probe.headers = {{"host", "127.0.0.1:" + std::to_string(*t.port)},
                     {"accept", "application/json"},
                     {"x-velorn-ui-challenge", challenge}};
    const auto answer = VL_TRY(ui_http_exchange(t, probe));
    if (answer.status != 200 || !ui_probe_answer_ok(answer.body, *token, challenge)) return fail("ui_handshake");
    return t;
}

}  // namespace velorn::app::programs::ui
