#include "app/src/ext/netproxy/proxy_fetch.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <memory>
#include <string_view>

#include "app/src/ext/netproxy/address_filter.hpp"
#include "core/src/base/utf8.hpp"
#include "core/src/secret_store/base64.hpp"

namespace velorn::app::ext {
namespace {

std::unexpected<BridgeError> net_error(std::string text) { return bridge_fail("net_error", std::move(text)); }

bool token_char(char c) {
    const auto u = static_cast<unsigned char>(c);
    if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool visible(std::string_view v) {
    return std::all_of(v.begin(), v.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return c == '\t' || (u >= 32 && u <= 126);
    });
}

std::string fetch_lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

struct Transfer {
    std::string body;
    bool too_large = false;
    std::vector<std::pair<std::string, std::string>> headers;  // of the last answer
    std::size_t announced = 0;                                 // its Content-Length, if any
};

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    if (t->body.size() + size * n > k_fetch_body_max) {
        t->too_large = true;
        return 0;
    }
    // The announced length at once (within the limit), rather than growing through copies.
    if (t->body.empty() && t->announced > t->body.capacity())
        t->body.reserve(std::min(t->announced, k_fetch_body_max));
    t->body.append(data, size * n);
    return size * n;
}

std::size_t length_value(std::string_view v) {
    std::size_t n = 0;
    if (v.empty() || v.size() > 12) return 0;
    for (char c : v) {
        if (c < '0' || c > '9') return 0;
        n = n * 10 + static_cast<std::size_t>(c - '0');
    }
    return n;
}

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string line(data, size * n);
    if (line.starts_with("HTTP/")) {
        t->headers.clear();
        t->announced = 0;
        return size * n;
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    const auto colon = line.find(':');
    if (colon == std::string::npos) return size * n;
    std::string value = line.substr(colon + 1);
    const auto start = value.find_first_not_of(" \t");
    value = start == std::string::npos ? std::string() : value.substr(start);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
    std::string name = fetch_lower(line.substr(0, colon));
    if (name == "content-length") t->announced = length_value(value);
    t->headers.emplace_back(std::move(name), std::move(value));
    return size * n;
}

// The address curl is about to connect to is checked once more.
curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address) {
    if (proxy_address_blocked(&address->addr)) return CURL_SOCKET_BAD;
    return ::socket(address->family, address->socktype, address->protocol);
}

struct EasyFree {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListFree {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct FetchUrlFree {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

std::optional<std::string> resolve_location(const std::string& base, const std::string& location) {
    std::unique_ptr<CURLU, FetchUrlFree> u(curl_url());
    if (!u || curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) return std::nullopt;
    if (curl_url_set(u.get(), CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return std::nullopt;
    char* out = nullptr;
    if (curl_url_get(u.get(), CURLUPART_URL, &out, 0) != CURLUE_OK || !out) return std::nullopt;
    std::string s(out);
    curl_free(out);
    return s;
}

}  // namespace

BridgeResult<FetchRequest> fetch_request_from(const nlohmann::ordered_json& args) {
    if (!args.is_object()) return bridge_fail("bad_request", "url gerekli");
    FetchRequest r;
    auto url = args.find("url");
    if (url == args.end() || !url->is_string()) return bridge_fail("bad_request", "url gerekli");
    r.url = url->get<std::string>();
    for (const char* name : {"method", "body", "bodyBase64"}) {
        auto it = args.find(name);
        if (it != args.end() && !it->is_string()) return bridge_fail("bad_request", std::string(name) + " metin olmalı");
    }
    auto headers = args.find("headers");
    if (headers != args.end() && !headers->is_object()) return bridge_fail("bad_request", "headers nesne olmalı");
    std::unique_ptr<CURLU, FetchUrlFree> u(curl_url());
    if (!u || curl_url_set(u.get(), CURLUPART_URL, r.url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return net_error("geçersiz adres");
    if (auto m = args.find("method"); m != args.end()) r.method = m->get<std::string>();
    for (char& c : r.method)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (r.method.empty() || !std::all_of(r.method.begin(), r.method.end(), token_char)) return net_error("geçersiz yöntem");
    if (auto b = args.find("body"); b != args.end()) {
        r.body = b->get<std::string>();
    } else if (auto b64 = args.find("bodyBase64"); b64 != args.end()) {
        auto bytes = core::secret_store::b64_decode(b64->get<std::string>());
        if (!bytes) return net_error("bodyBase64 geçersiz");
        r.body = std::string(bytes->begin(), bytes->end());
    }
    if (r.body && r.body->size() > k_fetch_body_max) return net_error("istek gövdesi 10 MB'tan büyük");
    if (headers != args.end()) {
        std::map<std::string, std::string> given;  // ascending byte order of the names
        for (auto it = headers->begin(); it != headers->end(); ++it) {
            if (!it->is_string()) return bridge_fail("bad_request", "headers." + it.key() + " metin olmalı");
            given[it.key()] = it->get<std::string>();
        }
        for (const auto& [name, value] : given) {
            const std::string key = fetch_lower(name);
            if (key == "te" || key == "host" || key == "upgrade" || key == "trailer" || key == "connection" ||
                key == "keep-alive" || key == "content-length" || key == "transfer-encoding" ||
                key == "proxy-authorization")
                continue;
            const bool value_ok = std::all_of(value.begin(), value.end(), [](char c) {
                const auto u8 = static_cast<unsigned char>(c);
                return c == '\t' || (u8 >= 32 && u8 != 127);
            });
            if (name.empty() || !std::all_of(name.begin(), name.end(), token_char) || !value_ok)
                return net_error("geçersiz başlık: " + name);
            r.headers[key] = value;
        }
    }
    return r;
}

// The URL with its host in the checked form ("API.Example.org." becomes "api.example.org"), so that
// curl's host is the one pinned to the checked addresses and it never resolves a name of its own.
static std::optional<std::string> pinned_url(const std::string& url, const std::string& host) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
    if (curl_url_set(u.get(), CURLUPART_HOST, host.c_str(), 0) != CURLUE_OK) return std::nullopt;
    char* out = nullptr;
    if (curl_url_get(u.get(), CURLUPART_URL, &out, 0) != CURLUE_OK || !out) return std::nullopt;
    std::string text(out);
    curl_free(out);
    return text;
}

BridgeResult<nlohmann::ordered_json> proxy_fetch(FetchRequest r, const std::vector<std::string>& hosts) {
    for (int hop = 0;; ++hop) {
        auto host = proxy_url_allowed(r.url, hosts);
        if (!host) return net_error(host.error());
        auto addresses = guarded_resolve(*host);
        if (!addresses) return net_error("istek başarısız: " + addresses.error());
        auto target = pinned_url(r.url, *host);
        if (!target) return net_error("geçersiz adres");
        r.url = std::move(*target);
        std::string pin = *host + ":443:";
        for (std::size_t i = 0; i < addresses->size(); ++i) {
            const auto& a = (*addresses)[i];
            pin += (i ? "," : "") + (a.find(':') != std::string::npos ? "[" + a + "]" : a);
        }
        std::unique_ptr<CURL, EasyFree> easy(curl_easy_init());
        if (!easy) return net_error("istemci kurulamadı");
        std::unique_ptr<curl_slist, ListFree> resolve(curl_slist_append(nullptr, pin.c_str()));
        curl_slist* raw_headers = nullptr;
        if (!r.headers.contains("user-agent")) raw_headers = curl_slist_append(raw_headers, "User-Agent: VelornApps/1");
        if (!r.headers.contains("accept")) raw_headers = curl_slist_append(raw_headers, "Accept: */*");
        for (const auto& [k, v] : r.headers)
            raw_headers = curl_slist_append(raw_headers, (k + (v.empty() ? ";" : ": " + v)).c_str());
        // curl's own Expect header would hold back a body: none.
        raw_headers = curl_slist_append(raw_headers, "Expect:");
        std::unique_ptr<curl_slist, ListFree> header_list(raw_headers);
        Transfer t;
        CURL* e = easy.get();
        curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
        curl_easy_setopt(e, CURLOPT_RESOLVE, resolve.get());
        curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, open_socket);
        curl_easy_setopt(e, CURLOPT_PROXY, "");
        curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
        curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
        curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
        curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, 10000L);
        curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, 30000L);
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(e, CURLOPT_HTTPHEADER, header_list.get());
        // Larger reads: a 10 MiB answer in a few hundred callbacks rather than hundreds more.
        curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 256L * 1024);
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
        curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
        curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
        if (r.method == "HEAD") {
            curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
        } else if (r.method != "GET") {
            curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
        }
        if (r.body) {
            curl_easy_setopt(e, CURLOPT_POSTFIELDS, r.body->data());
            curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body->size()));
            if (r.method == "GET") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, "GET");
        }
        const CURLcode rc = curl_easy_perform(e);
        if (t.too_large) return net_error("yanıt 10 MB'tan büyük");
        if (rc != CURLE_OK) return net_error(std::string("istek başarısız: ") + curl_easy_strerror(rc));
        long status = 0;
        curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
        std::optional<std::string> location;
        for (const auto& [k, v] : t.headers)
            if (k == "location") location = v;
        if (status >= 300 && status <= 399 && location && visible(*location)) {
            if (hop == 5) return net_error("çok fazla yönlendirme");
            auto next = resolve_location(r.url, *location);
            if (!next) return net_error("geçersiz yönlendirme");
            r.url = *next;
            if (status == 303 || ((status == 301 || status == 302) && r.method == "POST")) {
                r.method = "GET";
                r.body.reset();
            }
            r.headers.erase("authorization");
            r.headers.erase("cookie");
            continue;
        }
        nlohmann::ordered_json out = nlohmann::ordered_json::object();
        out["status"] = status;
        out["url"] = r.url;
        std::map<std::string, std::string> kept;
        for (const auto& [k, v] : t.headers)
            if (k != "set-cookie" && visible(v)) kept[k] = v;
        nlohmann::ordered_json headers = nlohmann::ordered_json::object();
        for (const auto& [k, v] : kept) headers[k] = v;
        out["headers"] = headers;
        const std::string type = kept.contains("content-type") ? fetch_lower(kept["content-type"]) : std::string();
        const bool text = !type.empty() && (type.starts_with("text/") || type.find("json") != std::string::npos ||
                                            type.find("xml") != std::string::npos ||
                                            type.find("javascript") != std::string::npos);
        if (text && is_utf8(t.body)) {
            out["body"] = std::move(t.body);
        } else {
            out["bodyBase64"] = core::secret_store::b64_encode_public(
                {reinterpret_cast<const std::uint8_t*>(t.body.data()), t.body.size()});
        }
        return out;
    }
}

}  // namespace velorn::app::ext
