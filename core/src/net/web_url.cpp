// The basic URL parser of the WHATWG URL Standard for absolute URLs, state by state as the standard
// writes it (a pointer into the input that states may step back), on the input's UTF-8 bytes: every
// character the states look at is ASCII, the others only pass into buffers. Validation errors that
// are not failures are not reported.

#include "core/src/net/web_url.hpp"

#include <idn2.h>

#include <array>
#include <memory>
#include <vector>

#include "core/src/base/ascii.hpp"
#include "core/src/net/ipv4_host.hpp"

namespace velorn::core::net {
namespace {

constexpr int k_eof = -1;

std::unexpected<Error> bad(std::string why) { return fail("invalid_url", std::move(why)); }

bool alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool digit(int c) { return c >= '0' && c <= '9'; }
bool hex_digit(int c) { return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hex_value(int c) { return digit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }

bool special_scheme(std::string_view s) {
    return s == "ftp" || s == "file" || s == "http" || s == "https" || s == "ws" || s == "wss";
}

// The percent-encode sets, each the one before it and more.
enum class EncodeSet { C0, Fragment, Query, SpecialQuery, Path, Userinfo };

bool in_set(unsigned char c, EncodeSet set) {
    if (c < 0x20 || c > 0x7e) return true;
    auto among = [c](std::string_view chars) { return chars.find(static_cast<char>(c)) != std::string_view::npos; };
    switch (set) {
        case EncodeSet::C0:
            return false;
        case EncodeSet::Fragment:
            return among(" \"<>`");
        case EncodeSet::Query:
            return among(" \"#<>");
        case EncodeSet::SpecialQuery:
            return among(" \"#<>'");
        case EncodeSet::Path:
            return among(" \"#<>?^`{}");
        case EncodeSet::Userinfo:
            return among(" \"#<>?^`{}/:;=@[\\]|");
    }
    return false;
}

void encode_into(std::string& out, unsigned char c, EncodeSet set) {
    static constexpr char k_hex[] = "0123456789ABCDEF";
    if (!in_set(c, set)) {
        out += static_cast<char>(c);
        return;
    }
    out += '%';
    out += k_hex[c >> 4];
    out += k_hex[c & 15];
}

std::string encoded(std::string_view text, EncodeSet set) {
    std::string out;
    for (unsigned char c : text) encode_into(out, c, set);
    return out;
}

std::string percent_decoded(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) && hex_digit(text[i + 2])) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

bool forbidden_host_char(unsigned char c) {
    return c == 0 || c == '\t' || c == '\n' || c == '\r' || std::string_view(" #/:<>?@[\\]^|").find(static_cast<char>(c)) !=
                                                                    std::string_view::npos;
}

bool forbidden_domain_char(unsigned char c) { return forbidden_host_char(c) || c <= 0x1f || c == '%' || c == 0x7f; }

// ---- IPv6 ----

std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view in) {
    std::array<std::uint16_t, 8> address{};
    int piece = 0;
    std::optional<int> compress;
    std::size_t p = 0;
    auto at = [&](std::size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : k_eof; };
    if (at(p) == ':') {
        if (at(p + 1) != ':') return std::nullopt;
        p += 2;
        compress = ++piece;
    }
    while (at(p) != k_eof) {
        if (piece == 8) return std::nullopt;
        if (at(p) == ':') {
            if (compress) return std::nullopt;
            ++p;
            compress = ++piece;
            continue;
        }
        unsigned value = 0;
        int length = 0;
        while (length < 4 && hex_digit(at(p))) {
            value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            if (length == 0) return std::nullopt;
            p -= static_cast<std::size_t>(length);
            if (piece > 6) return std::nullopt;
            int numbers = 0;
            while (at(p) != k_eof) {
                std::optional<unsigned> v4;
                if (numbers > 0) {
                    if (at(p) != '.' || numbers >= 4) return std::nullopt;
                    ++p;
                }
                if (!digit(at(p))) return std::nullopt;
                while (digit(at(p))) {
                    const unsigned number = static_cast<unsigned>(at(p) - '0');
                    if (!v4) {
                        v4 = number;
                    } else if (*v4 == 0) {
                        return std::nullopt;
                    } else {
                        v4 = *v4 * 10 + number;
                    }
                    if (*v4 > 255) return std::nullopt;
                    ++p;
                }
                address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *v4);
                ++numbers;
                if (numbers == 2 || numbers == 4) ++piece;
            }
            if (numbers != 4) return std::nullopt;
            break;
        }
        if (at(p) == ':') {
            ++p;
            if (at(p) == k_eof) return std::nullopt;
        } else if (at(p) != k_eof) {
            return std::nullopt;
        }
        address[piece++] = static_cast<std::uint16_t>(value);
    }
    if (compress) {
        int swaps = piece - *compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[*compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return std::nullopt;
    }
    return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
    // The first longest run of two or more zero pieces is written "::".
    int best = -1;
    int best_length = 1;
    for (int i = 0; i < 8;) {
        int j = i;
        while (j < 8 && address[j] == 0) ++j;
        if (j - i > best_length) {
            best = i;
            best_length = j - i;
        }
        i = j == i ? i + 1 : j;
    }
    std::string out = "[";
    for (int i = 0; i < 8; ++i) {
        if (i == best) {
            out += i == 0 ? "::" : ":";
            i += best_length - 1;
            continue;
        }
        static constexpr char k_hex[] = "0123456789abcdef";
        std::string piece;
        unsigned v = address[i];
        do {
            piece.insert(piece.begin(), k_hex[v & 15]);
            v >>= 4;
        } while (v != 0);
        out += piece;
        if (i != 7) out += ':';
    }
    return out + "]";
}

// ---- hosts ----

struct Idn2Text {
    void operator()(char* p) const { idn2_free(p); }
};

// The standard's domain to ASCII (not strict): an ASCII name without a Punycode label only lower-cased,
// any other through IDNA's non-transitional processing.
Result<std::string> domain_to_ascii(const std::string& domain) {
    bool ascii = true;
    for (unsigned char c : domain) ascii = ascii && c < 0x80;
    std::string lower = ascii_lower(domain);
    bool punycode = lower.starts_with("xn--") || lower.find(".xn--") != std::string::npos;
    std::string result;
    if (ascii && !punycode) {
        result = std::move(lower);
    } else {
        char* out = nullptr;
        const int rc = idn2_to_ascii_8z(domain.c_str(), &out, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
        std::unique_ptr<char, Idn2Text> held(out);
        if (rc != IDN2_OK || !out) return bad(std::string("host: ") + idn2_strerror(rc));
        result = ascii_lower(out);
    }
    if (result.empty()) return bad("empty host");
    for (unsigned char c : result)
        if (forbidden_domain_char(c)) return bad("forbidden character in host");
    return result;
}

Result<std::string> parse_host(std::string_view input, bool opaque) {
    if (!input.empty() && input.front() == '[') {
        if (input.size() < 2 || input.back() != ']') return bad("unclosed IPv6 address");
        auto address = parse_ipv6(input.substr(1, input.size() - 2));
        if (!address) return bad("invalid IPv6 address");
        return serialize_ipv6(*address);
    }
    if (opaque) {
        for (unsigned char c : input)
            if (forbidden_host_char(c)) return bad("forbidden character in host");
        return encoded(input, EncodeSet::C0);
    }
    auto ascii = domain_to_ascii(percent_decoded(input));
    if (!ascii) return std::unexpected(ascii.error());
    auto v4 = ipv4_host(*ascii);
    if (!v4) return bad("invalid IPv4 address");
    return *v4 ? std::move(**v4) : std::move(*ascii);
}

// ---- paths ----

bool single_dot(std::string_view s) { return s == "." || ascii_lower(s) == "%2e"; }
bool double_dot(std::string_view s) {
    const std::string l = ascii_lower(s);
    return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

enum class State {
    SchemeStart,
    Scheme,
    SpecialAuthoritySlashes,
    SpecialAuthorityIgnoreSlashes,
    PathOrAuthority,
    Authority,
    Host,
    Port,
    PathStart,
    Path,
    OpaquePath,
    Query,
    Fragment,
};

// What can fail in a file URL: the host after "file://" (or "file:\\" and the like).
Result<WebUrl> parse_file_rest(WebUrl url, std::string_view rest) {
    url.host = "";
    auto slash = [](char c) { return c == '/' || c == '\\'; };
    if (rest.size() >= 2 && slash(rest[0]) && slash(rest[1])) {
        rest.remove_prefix(2);
        std::size_t end = 0;
        while (end < rest.size() && !slash(rest[end]) && rest[end] != '?' && rest[end] != '#') ++end;
        const std::string_view buffer = rest.substr(0, end);
        const bool drive = buffer.size() == 2 && alpha(static_cast<unsigned char>(buffer[0])) &&
                           (buffer[1] == ':' || buffer[1] == '|');
        if (!drive && !buffer.empty()) {
            auto host = parse_host(buffer, false);
            if (!host) return std::unexpected(host.error());
            url.host = *host == "localhost" ? std::string() : std::move(*host);
            rest.remove_prefix(end);
        }
    }
    url.path = std::string(rest);
    return url;
}

}  // namespace

std::optional<std::uint16_t> web_default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

Result<WebUrl> parse_web_url(std::string_view raw) {
    // Leading and trailing C0 controls and spaces go, and every tab and newline.
    while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
    while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
    std::string input;
    for (char c : raw)
        if (c != '\t' && c != '\n' && c != '\r') input += c;

    WebUrl url;
    std::vector<std::string> segments;
    std::string buffer;
    bool at_sign_seen = false;
    bool inside_brackets = false;
    bool password_token_seen = false;
    bool opaque_path = false;
    State state = State::SchemeStart;
    auto at = [&](std::size_t i) -> int {
        return i < input.size() ? static_cast<unsigned char>(input[i]) : k_eof;
    };
    auto remaining_starts = [&](std::size_t p, char c) { return at(p + 1) == c; };
    // "?" begins the query, "#" the fragment, wherever a path may end.
    auto opens_query_or_fragment = [&](int c) {
        if (c == '?') {
            url.query = "";
            state = State::Query;
        } else if (c == '#') {
            url.fragment = "";
            state = State::Fragment;
        }
        return c == '?' || c == '#';
    };
    // A step back (`--p`) runs a character again in the next state; the loop's step goes on.

    for (std::size_t p = 0;; ++p) {
        const int c = at(p);
        switch (state) {
            case State::SchemeStart:
                if (!alpha(c)) return bad("no scheme");
                buffer += static_cast<char>(c | 0x20);
                state = State::Scheme;
                break;
            case State::Scheme:
                if (alpha(c) || digit(c) || c == '+' || c == '-' || c == '.') {
                    buffer += static_cast<char>(alpha(c) ? (c | 0x20) : c);
                    break;
                }
                if (c != ':') return bad("no scheme");
                url.scheme = std::move(buffer);
                buffer.clear();
                url.special = special_scheme(url.scheme);
                if (url.scheme == "file") return parse_file_rest(std::move(url), std::string_view(input).substr(p + 1));
                if (url.special) {
                    state = State::SpecialAuthoritySlashes;
                } else if (remaining_starts(p, '/')) {
                    state = State::PathOrAuthority;
                    ++p;
                } else {
                    opaque_path = true;
                    state = State::OpaquePath;
                }
                break;
            case State::SpecialAuthoritySlashes:
                state = State::SpecialAuthorityIgnoreSlashes;
                if (c == '/' && remaining_starts(p, '/')) {
                    ++p;
                } else {
                    --p;
                }
                break;
            case State::SpecialAuthorityIgnoreSlashes:
                if (c != '/' && c != '\\') {
                    state = State::Authority;
                    --p;
                }
                break;
            case State::PathOrAuthority:
                if (c == '/') {
                    state = State::Authority;
                } else {
                    state = State::Path;
                    --p;
                }
                break;
            case State::Authority:
                if (c == '@') {
                    if (at_sign_seen) buffer.insert(0, "%40");
                    at_sign_seen = true;
                    for (unsigned char b : buffer) {
                        if (b == ':' && !password_token_seen) {
                            password_token_seen = true;
                            continue;
                        }
                        encode_into(password_token_seen ? url.password : url.username, b, EncodeSet::Userinfo);
                    }
                    buffer.clear();
                } else if (c == k_eof || c == '/' || c == '?' || c == '#' || (url.special && c == '\\')) {
                    if (at_sign_seen && buffer.empty()) return bad("no host after the user info");
                    p -= buffer.size() + 1;
                    buffer.clear();
                    state = State::Host;
                } else {
                    buffer += static_cast<char>(c);
                }
                break;
            case State::Host: {
                const bool port_next = c == ':' && !inside_brackets;
                const bool ends = c == k_eof || c == '/' || c == '?' || c == '#' || (url.special && c == '\\');
                if (port_next || ends) {
                    // A port needs a host before it; a special URL needs one anyway.
                    if (buffer.empty() && (port_next || url.special)) return bad("no host");
                    auto host = parse_host(buffer, !url.special);
                    if (!host) return std::unexpected(host.error());
                    url.host = std::move(*host);
                    buffer.clear();
                    state = port_next ? State::Port : State::PathStart;
                    if (ends) --p;
                } else {
                    if (c == '[') inside_brackets = true;
                    if (c == ']') inside_brackets = false;
                    buffer += static_cast<char>(c);
                }
                break;
            }
            case State::Port:
                if (digit(c)) {
                    buffer += static_cast<char>(c);
                } else if (c == k_eof || c == '/' || c == '?' || c == '#' || (url.special && c == '\\')) {
                    if (!buffer.empty()) {
                        std::uint32_t port = 0;
                        for (char d : buffer) {
                            port = port * 10 + static_cast<std::uint32_t>(d - '0');
                            if (port > 65535) return bad("port out of range");
                        }
                        if (web_default_port(url.scheme) != port) url.port = static_cast<std::uint16_t>(port);
                        buffer.clear();
                    }
                    state = State::PathStart;
                    --p;
                } else {
                    return bad("invalid port");
                }
                break;
            case State::PathStart:
                if (url.special) {
                    state = State::Path;
                    if (c != '/' && c != '\\') --p;
                } else if (!opens_query_or_fragment(c) && c != k_eof) {
                    state = State::Path;
                    if (c != '/') --p;
                }
                break;
            case State::Path: {
                const bool slash = c == '/' || (url.special && c == '\\');
                if (c == k_eof || slash || c == '?' || c == '#') {
                    if (double_dot(buffer)) {
                        if (!segments.empty()) segments.pop_back();
                        if (!slash) segments.emplace_back();
                    } else if (single_dot(buffer) && !slash) {
                        segments.emplace_back();
                    } else if (!single_dot(buffer)) {
                        segments.push_back(buffer);
                    }
                    buffer.clear();
                    opens_query_or_fragment(c);
                } else {
                    encode_into(buffer, static_cast<unsigned char>(c), EncodeSet::Path);
                }
                break;
            }
            case State::OpaquePath:
                if (!opens_query_or_fragment(c) && c != k_eof) {
                    encode_into(url.path, static_cast<unsigned char>(c), EncodeSet::C0);
                }
                break;
            case State::Query:
                if (c == '#' || c == k_eof) {
                    *url.query += encoded(buffer, url.special ? EncodeSet::SpecialQuery : EncodeSet::Query);
                    buffer.clear();
                    if (c == '#') {
                        url.fragment = "";
                        state = State::Fragment;
                    }
                } else {
                    buffer += static_cast<char>(c);
                }
                break;
            case State::Fragment:
                if (c != k_eof) encode_into(*url.fragment, static_cast<unsigned char>(c), EncodeSet::Fragment);
                break;
        }
        if (p >= input.size()) break;  // the pointer is at the end: the last state has run on it
    }
    if (!opaque_path)
        for (const auto& segment : segments) url.path += "/" + segment;
    return url;
}

}  // namespace velorn::core::net
