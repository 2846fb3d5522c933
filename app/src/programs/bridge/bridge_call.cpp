#include "app/src/programs/bridge/bridge_call.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

#include "app/src/programs/ui/port_file.hpp"
#include "app/src/programs/ui/ui_endpoint.hpp"
#include "core/src/base/log.hpp"
#include "core/src/ctx/keyed_gate.hpp"
#include "core/src/secret_store/base64.hpp"

namespace velorn::app::programs::bridge {
namespace {

namespace fs = std::filesystem;
inline constexpr log::Target k_log{"app_lib::program_bridge"};
using OJson = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

constexpr std::size_t k_read_buffer = 8192;
constexpr std::uint64_t k_http_body_limit = 1'048'578;
constexpr std::uint64_t k_handshake_limit = 4096;
constexpr std::chrono::milliseconds k_http_request_limit{5000};

struct Deadline {
    Clock::time_point at;
    std::chrono::milliseconds limit;
    bool passed() const { return Clock::now() >= at; }
    int poll_ms() const {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(at - Clock::now()).count();
        return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1'000'000));
    }
    std::chrono::milliseconds left() const {
        return std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(at - Clock::now()));
    }
};

Deadline deadline_of(std::chrono::milliseconds limit) {
    const auto now = Clock::now();
    // A limit too large to represent acts as none.
    if (limit.count() < 0 || limit > std::chrono::hours(24 * 365)) return {Clock::time_point::max(), limit};
    return {now + limit, limit};
}

class Fd {
  public:
    explicit Fd(int fd) : m_fd(fd) {}
    Fd(const Fd&) = delete;
    ~Fd() {
        if (m_fd >= 0) ::close(m_fd);
    }
    int get() const { return m_fd; }

  private:
    int m_fd;
};

std::string sys_text(int err) { return std::strerror(err); }

// A failure once the request (or event) may have reached the program: it is never "bridge_unavailable",
// so no caller starts the part and sends the line again.
BridgeError after_send(BridgeError e) {
    if (e.code == "bridge_unavailable") e.code = "bad_response";
    return e;
}

// ---- Unix socket ----

struct SocketStream {
    int fd;
    const Deadline& deadline;
    std::string buffer;  // read but not yet taken
    std::size_t written = 0;

    BridgeResult<> write_all(std::string_view bytes) {
        while (!bytes.empty()) {
            const auto n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n > 0) {
                bytes.remove_prefix(static_cast<std::size_t>(n));
                written += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                pollfd p{fd, POLLOUT, 0};
                const int r = ::poll(&p, 1, deadline.poll_ms());
                if (r == 0) return std::unexpected(bridge_timeout_error(deadline.limit));
                continue;
            }
            return bridge_fail("bridge_unavailable", "yazılamadı: " + sys_text(errno));
        }
        return {};
    }

    BridgeResult<std::string> read_line(std::size_t limit) {
        for (;;) {
            if (const auto lf = buffer.find('\n'); lf != std::string::npos) {
                if (lf > limit) return bridge_fail("too_large", "yanıt 1 MB'tan büyük");
                std::string line = buffer.substr(0, lf);
                buffer.erase(0, lf + 1);
                if (!line.empty() && line.back() == '\r') line.pop_back();
                return line;
            }
            if (buffer.size() > limit) return bridge_fail("too_large", "yanıt 1 MB'tan büyük");
            pollfd p{fd, POLLIN, 0};
            const int r = ::poll(&p, 1, deadline.poll_ms());
            if (r == 0) return std::unexpected(bridge_timeout_error(deadline.limit));
            if (r < 0 && errno == EINTR) continue;
            char chunk[k_read_buffer];
            const auto n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
            if (n < 0) return bridge_fail("bridge_unavailable", "okunamadı: " + sys_text(errno));
            if (n == 0) {
                if (buffer.empty()) return bridge_fail("bad_response", "bağlantı yanıtsız kapandı");
                std::string line = std::move(buffer);
                buffer.clear();
                if (!line.empty() && line.back() == '\r') line.pop_back();
                return line;
            }
            buffer.append(chunk, static_cast<std::size_t>(n));
        }
    }
};

BridgeResult<fs::path> socket_path(const UnixSocketPath& p, const BridgeCallee& callee) {
    if (p.kind == UnixSocketPath::Kind::Absolute) return fs::path(p.path);
    if (!callee.run_dir) return bridge_fail("bridge_unavailable", "çalışma dizini yok");
    return *callee.run_dir / p.path;
}

BridgeResult<int> socket_connect(const BridgeDescriptor& d, const BridgeCallee& callee, const Deadline& deadline) {
    if (!std::holds_alternative<UnixSocketPath>(d.endpoint))
        return bridge_fail("bridge_unavailable", "bu taşıma bu sistemde yok");
    if (callee.install_folder.empty())
        return bridge_fail("bridge_unavailable", "programın kurulum yeri bilinmiyor (yeniden kur)");
    const auto path = socket_path(std::get<UnixSocketPath>(d.endpoint), callee);
    if (!path) return std::unexpected(path.error());
    const auto text = path->string();
    sockaddr_un a{};
    if (text.size() >= sizeof a.sun_path) return bridge_fail("bridge_unavailable", "soket yolu çok uzun");
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return bridge_fail("bridge_unavailable", "bağlanılamadı: " + sys_text(errno));
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, text.c_str(), text.size() + 1);
    for (;;) {
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) break;
        const int err = errno;
        if (err == EINTR) continue;
        // A listener whose backlog is full: try again while the limit allows.
        if (err == EAGAIN && !deadline.passed()) {
            ::usleep(50'000);
            continue;
        }
        ::close(fd);
        if (err == EAGAIN) return std::unexpected(bridge_timeout_error(deadline.limit));
        return bridge_fail("bridge_unavailable", "bağlanılamadı: " + sys_text(err));
    }
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.pid <= 0) {
        ::close(fd);
        return bridge_fail("bridge_unavailable", "soket sunucusu bilinmiyor");
    }
    bool ok = cred.uid == ::geteuid();
    if (ok) {
        ok = false;
        // A part the application holds must be the server (a process of its group); a program's own
        // service may run from its folder under /opt or /usr/lib.
        const auto group = d.background ? callee.part_group : std::nullopt;
        ok = programs::ui::ui_server_process_ok(static_cast<std::uint32_t>(cred.pid),
                                              bridge_server_folders(callee.install_folder, !d.background), callee.image, group);
    }
    if (!ok) {
        ::close(fd);
        return bridge_fail("bridge_unavailable", "soket sunucusu programın kurulum klasöründen değil");
    }
    return fd;
}

BridgeResult<> socket_hello(SocketStream& s, const std::optional<std::string>& hello) {
    if (!hello) return {};
    if (auto w = s.write_all(*hello + "\n"); !w) return w;
    auto line = s.read_line(k_reply_limit);
    if (!line) {
        if (line.error().code == "too_large" || line.error().code == "timeout") return std::unexpected(line.error());
        return bridge_fail("bridge_unavailable", "hello yanıtı yok: " + line.error().message);
    }
    return bridge_hello_reply_check(*line);
}

// ---- HTTP ----

BridgeError port_file_error(const Error& e, bool token_wanted) {
    const auto& c = e.code;
    std::string m = "portFile okunamadı";
    if (c == "ui_no_runtime") m = "çalışma dizini yok";
    else if (c == "ui_unreachable") m = "portFile yok (program çalışmıyor)";
    else if (c == "ui_endpoint_outside") m = "uç çalışma dizininin dışında";
    else if (c == "ui_endpoint_owner") m = "portFile düz dosya değil";
    else if (c == "ui_bad_endpoint") m = "portFile adı geçersiz";
    else if (c == "port_file_json") m = "portFile JSON değil";
    else if (c == "port_file_port") m = "portFile: port geçersiz";
    else if (c == "port_file_fields") m = token_wanted ? "portFile: port geçersiz" : "env el sıkışmasında portFile yalnız port içerebilir";
    else if (c == "port_file_token") m = "portFile: token geçersiz";
    return BridgeError{"bridge_unavailable", m};
}

BridgeError http_error(const Error& e, const Deadline& deadline) {
    if (e.code == "ui_timeout") return bridge_timeout_error(deadline.limit);
    if (e.code == "ui_endpoint_owner")
        return BridgeError{"bridge_unavailable", "uçtaki süreç programın değil (portu başka bir süreç tutuyor olabilir)"};
    if (e.code == "ui_too_large") return BridgeError{"too_large", "yanıt 1 MB'tan büyük"};
    if (e.code == "ui_unreachable") return BridgeError{"bridge_unavailable", "bağlanılamadı: bağlantı kurulamadı"};
    return BridgeError{"bridge_unavailable", "bağlanılamadı: " + e.text()};
}

struct HttpEndpoint {
    programs::ui::UiTarget target;
    std::string token;
};

std::chrono::milliseconds request_limit(const Deadline& d) { return std::min(k_http_request_limit, d.left()); }

BridgeResult<HttpEndpoint> http_endpoint(const BridgeDescriptor& d, const BridgeCallee& callee, const Deadline& deadline) {
    const auto& h = std::get<HttpBridge>(d.endpoint);
    HttpEndpoint ep;
    ep.target.install_folder = callee.install_folder;
    ep.target.image = callee.image;
    ep.target.group = callee.part_group;
    if (callee.install_folder.empty())
        return bridge_fail("bridge_unavailable", "programın kurulum yeri bilinmiyor (yeniden kur)");
    if (!h.env_handshake) {
        if (!h.portFile) return bridge_fail("bridge_unavailable", "portFile yok");
        auto file = programs::ui::port_file_read(*h.portFile, callee.run_dir, false);
        if (!file) return std::unexpected(port_file_error(file.error(), true));
        ep.target.port = file->port;
        ep.token = file->token.value_or("");
        return ep;
    }
    if (!callee.token) return bridge_fail("bridge_unavailable", "arka plan parçası Velorn tarafından başlatılmadı");
    ep.token = *callee.token;
    if (h.port) {
        ep.target.port = *h.port;
    } else if (h.portFile) {
        auto file = programs::ui::port_file_read(*h.portFile, callee.run_dir, true);
        if (!file) return std::unexpected(port_file_error(file.error(), false));
        ep.target.port = file->port;
    } else {
        return bridge_fail("bridge_unavailable", "port yok");
    }
    // The probe: the listener is identified first (as every exchange does); the answer proves the
    // token with an HMAC of a fresh challenge, or presents it.
    std::uint8_t raw[32];
    randombytes_buf(raw, sizeof raw);
    const auto challenge = core::secret_store::b64_encode(raw, core::secret_store::B64::UrlNoPadding);
    programs::ui::UiExchange probe;
    probe.target = "/.well-known/velorn-ui";
    probe.headers = {{"host", "127.0.0.1:" + std::to_string(*ep.target.port)},
                     {"accept", "application/json"},
                     {"x-velorn-ui-challenge", challenge}};
    probe.limit = k_handshake_limit;
    probe.timeout = request_limit(deadline);
    auto answer = programs::ui::ui_http_exchange(ep.target, probe);
    if (!answer) {
        if (answer.error().code == "ui_too_large") return bridge_fail("bridge_unavailable", "el sıkışma yanıtı geçersiz");
        return std::unexpected(http_error(answer.error(), deadline));
    }
    if (answer->status < 200 || answer->status > 299) return bridge_fail("bridge_unavailable", "el sıkışma yanıtı yok");
    if (!programs::ui::ui_probe_answer_ok(answer->body, ep.token, challenge))
        return bridge_fail("bridge_unavailable", "el sıkışma tutmadı (portu başka bir süreç tutuyor olabilir)");
    return ep;
}

// `reached` is set once the body went out to the endpoint's checked listener.
BridgeResult<std::string> http_message(const HttpEndpoint& ep, std::string_view body, const Deadline& deadline,
                                       bool& reached) {
    if (deadline.passed()) return std::unexpected(bridge_timeout_error(deadline.limit));
    programs::ui::UiExchange x;
    x.method = "POST";
    x.target = "/.well-known/velorn-bridge";
    x.headers = {{"host", "127.0.0.1:" + std::to_string(*ep.target.port)},
                 {"authorization", "Bearer " + ep.token},
                 {"content-type", "application/json"}};
    x.body = body;
    x.limit = k_http_body_limit;
    x.timeout = request_limit(deadline);
    x.reached = &reached;
    auto answer = programs::ui::ui_http_exchange(ep.target, x);
    if (!answer) return std::unexpected(http_error(answer.error(), deadline));
    const auto st = answer->status;
    if (st == 401 || st == 403 || st == 421)
        return bridge_fail("bridge_unavailable", fmt::format("program isteği reddetti (HTTP {})", st));
    if (st < 200 || st > 299) return bridge_fail("bad_response", fmt::format("HTTP {}", st));
    std::string line = std::move(answer->body);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    if (line.size() > k_reply_limit) return bridge_fail("too_large", "yanıt 1 MB'tan büyük");
    if (line.find('\n') != std::string::npos) return bridge_fail("bad_response", "yanıt tek satır değil");
    return line;
}

// The calls of each program under way.
core::ctx::KeyedGate& calls_under_way() {
    static core::ctx::KeyedGate gate(k_program_calls_at_once);
    return gate;
}

enum class Kind { Request, Event };

BridgeResult<OJson> run(std::chrono::milliseconds limit, const BridgeDescriptor& d, const BridgeCallee& callee,
                        std::string_view line, std::uint64_t id, Kind kind) {
    const auto deadline = deadline_of(limit);
    const auto slot = calls_under_way().enter(callee.program_id);
    if (!slot) return bridge_fail("rate_limited", fmt::format("program aynı anda en çok {} çağrı alır", k_program_calls_at_once));
    const auto hello = bridge_hello_msg(d.hello, callee.program_id, callee.identity);
    if (std::holds_alternative<HttpBridge>(d.endpoint)) {
        if (!d.background) return bridge_fail("bridge_unavailable", "http yalnız arka plan parçasında");
        auto ep = http_endpoint(d, callee, deadline);
        if (!ep) return std::unexpected(ep.error());
        if (hello) {
            bool hello_reached = false;
            auto reply = http_message(*ep, *hello, deadline, hello_reached);
            if (!reply) return std::unexpected(reply.error());
            if (auto ok = bridge_hello_reply_check(*reply); !ok) return std::unexpected(ok.error());
        }
        bool reached = false;
        auto reply = http_message(*ep, line, deadline, reached);
        if (!reply) return std::unexpected(reached ? after_send(reply.error()) : reply.error());
        if (kind == Kind::Event) return OJson(nullptr);
        return bridge_reply_parse(*reply, id);
    }
    auto fd = socket_connect(d, callee, deadline);
    if (!fd) return std::unexpected(fd.error());
    Fd held(*fd);
    SocketStream s{*fd, deadline, {}};
    if (auto h = socket_hello(s, hello); !h) return std::unexpected(h.error());
    const auto before = s.written;
    if (auto w = s.write_all(line); !w) return std::unexpected(s.written > before ? after_send(w.error()) : w.error());
    if (kind == Kind::Event) return OJson(nullptr);
    auto reply = s.read_line(k_reply_limit);
    if (!reply) return std::unexpected(after_send(reply.error()));
    return bridge_reply_parse(*reply, id);
}

}  // namespace

std::vector<fs::path> bridge_server_folders(const fs::path& install_folder, bool service) {
    std::vector<fs::path> out{install_folder};
    const auto last = install_folder.filename();
    if (!service || last.empty()) return out;
    for (const fs::path root : {"/opt", "/usr/lib"}) {
        const auto candidate = root / last;
        if (std::find(out.begin(), out.end(), candidate) == out.end()) out.push_back(candidate);
    }
    return out;
}

BridgeError bridge_timeout_error(std::chrono::milliseconds limit) {
    const auto secs = std::max<long long>(1, (limit.count() + 999) / 1000);
    return BridgeError{"timeout", fmt::format("program {} sn içinde yanıt vermedi", secs)};
}

namespace {

// Every call that did not reach the program's answer says why in the log: a refused endpoint is
// otherwise invisible to whoever runs the program.
template <class T>
BridgeResult<T> logged(const BridgeCallee& callee, BridgeResult<T> r) {
    if (!r) k_log.warn("[program-bridge] {}: köprü çağrısı olmadı: {} ({})", callee.program_id, r.error().code, r.error().message);
    return r;
}

}  // namespace

BridgeResult<OJson> bridge_call(std::chrono::milliseconds limit, const BridgeDescriptor& descriptor,
                                const BridgeCallee& callee, std::string_view request_line, std::uint64_t request_id) {
    return logged(callee, run(limit, descriptor, callee, request_line, request_id, Kind::Request));
}

BridgeResult<> bridge_send_event(std::chrono::milliseconds limit, const BridgeDescriptor& descriptor,
                                 const BridgeCallee& callee, std::string_view event_line) {
    auto r = logged(callee, run(limit, descriptor, callee, event_line, 0, Kind::Event));
    if (!r) return std::unexpected(r.error());
    return {};
}

}  // namespace velorn::app::programs::bridge
