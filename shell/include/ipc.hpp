#pragma once
// The road of a command call from a page to native code. The page POSTs to
// "velorn-ipc://localhost/<command>" (web/ui/bridge.js); the shell hands the call to the application's
// invoke handler together with what only the shell knows: the calling web view's label and its current
// page. The engine sets the Origin header; a page cannot forge either of the other two.

#include <cstddef>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velorn::shell {

inline constexpr const char* k_ipc_scheme = "velorn-ipc";
// The host of the bridge's address; a call to any other is not the bridge's.
inline constexpr std::string_view k_ipc_host = "localhost";

struct Header {
    std::string name;  // lower case
    std::string value;
};

// The first value of header `name` (lower case), or none.
std::optional<std::string_view> find_header(const std::vector<Header>& headers, std::string_view name);

// Answers the page's promise. The first answer counts; later ones are dropped. Any thread.
class Resolver {
  public:
    virtual ~Resolver() = default;
    virtual void resolve(std::string json) = 0;  // the promise resolves with this JSON value
    // The same with the JSON text given in pieces, which need not be joined to be sent.
    virtual void resolve_pieces(std::vector<std::string> json);
    // As resolve, for an answer that carries a secret (a token, an opened text): the resolver owns the
    // text from here and overwrites it, and every buffer of its own the text went through, once the page
    // has it (or when the page no longer waits).
    virtual void resolve_secret(std::string json) = 0;
    // The promise resolves with these bytes as a Uint8Array ("application/octet-stream"). The resolver
    // owns them from here and overwrites them once the page has them.
    virtual void resolve_bytes(std::string bytes) = 0;
    virtual void reject(std::string json) = 0;  // the promise rejects with this JSON value

    // What became of the beginning of an answer offered early.
    enum class Early { Sent, Kept, Unwanted };
    // Sends `json`, the beginning of the JSON text of the answer, before the rest is known: the answer
    // then goes on with the text that resolve or resolve_pieces gives, or it still rejects with what
    // reject gives. Sent: `json` was taken. Kept: this road sends answers only whole (`json` is left as it
    // was). Unwanted: the page no longer waits for this answer. One writer thread at a time.
    // `rows`, when not empty, names the member of the answer's object whose array the bridge may parse as
    // it arrives: the text holds a newline where that array opens and at the end of every piece given
    // early, and no other raw newline.
    virtual Early resolve_early(std::string& json, std::string_view rows);
};

struct InvokeCall {
    std::string command;
    // The authority of the call's address (`k_ipc_host` for the bridge's; the script message road has
    // no address and carries that host).
    std::string host{k_ipc_host};
    std::string method;  // the request's HTTP method; the bridge always POSTs
    std::string window_label;
    std::optional<std::string> page_url;  // none when the web view's address cannot be read
    std::vector<Header> headers;
    std::string body;  // JSON text, or bytes when `raw`
    bool raw = false;  // the page sent bytes ("Content-Type: application/octet-stream")
    std::shared_ptr<Resolver> resolver;
};

// Implemented by the application. Called on the GTK thread, one call at a time. Returns false when
// the command is unknown; the shell then rejects the call with "Command <name> not found".
class InvokeHandler {
  public:
    virtual ~InvokeHandler() = default;
    virtual bool on_invoke(InvokeCall call) = 0;
    // A scheme call before its body is read (`call.body` empty): false when it is refused, and then
    // answered here; its body is never read.
    virtual bool on_head(InvokeCall& call) {
        (void)call;
        return true;
    }
    // The most body bytes a call may carry. A scheme call with more is read no further and goes to
    // `on_too_large` with what it had before its body.
    virtual std::size_t max_body() const { return std::numeric_limits<std::size_t>::max(); }
    virtual void on_too_large(InvokeCall call) { call.resolver->reject("\"too_large\""); }
};

// The text the shell rejects an unknown command with. The page chose the name: at most its first 64
// bytes are shown (then "…"), every byte outside printable ASCII and the backslash as "\xNN".
std::string command_not_found_text(std::string_view command);

// The authority of a scheme address: what lies between "//" and the path, query or fragment ("" when
// the address has none).
std::string_view uri_authority(std::string_view uri);

}  // namespace velorn::shell
