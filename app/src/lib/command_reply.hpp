#pragma once
// What a command handler works with: its context (the call and the application) and its answer.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/src/lib/command_table.hpp"
#include "core/src/base/error.hpp"
#include "core/src/base/text_pieces.hpp"
#include "core/src/base/wiped_json.hpp"

namespace velorn::app::lib {

// The JSON type of answers: members stay in the order they were added.
using ReplyJson = nlohmann::ordered_json;

// A command's answer: its value as JSON text (empty: null), or raw bytes the page receives as they are.
class Reply {
  public:
    // SecretJson: JSON text that carries a secret; overwritten when it goes, and by the shell once sent.
    enum class Kind { Json, SecretJson, Bytes };

    Reply();
    Reply(const ReplyJson& value);  // NOLINT: a value is a reply
    Reply(const Reply& other);
    Reply(Reply&& other) noexcept;
    Reply& operator=(const Reply& other);
    Reply& operator=(Reply&& other) noexcept;
    ~Reply();
    // A sorted value has lost its members' order: build the answer as ReplyJson.
    Reply(const nlohmann::json& value) = delete;
    // JSON text the command wrote itself, sent unchanged.
    static Reply raw(std::string json_text);
    // The same, in pieces that are sent one after another without being joined.
    static Reply raw(std::vector<std::string> json_pieces);
    // Bytes, not JSON: the page's promise resolves with a Uint8Array of exactly these.
    static Reply bytes(std::string bytes);
    // A value that carries a secret (a token, an opened text), written only into memory that is
    // overwritten before it is released.
    static Reply secret(const WipedOrderedJson& value);

    Kind kind() const { return m_kind; }
    // The JSON text, or the bytes of a Kind::Bytes reply.
    const std::string& text() const;
    // Hands the text or bytes over without a copy (a text in pieces is joined).
    std::string take() &&;
    // Hands the JSON text over in its pieces (one, unless it was made of more).
    std::vector<std::string> take_pieces() &&;

  private:
    void wipe_if_secret() noexcept;

    Kind m_kind = Kind::Json;
    mutable std::string m_text;
    mutable std::vector<std::string> m_pieces;  // the text while it is in pieces (then m_text is empty)
};

using CommandResult = Result<Reply>;

class CommandContext {
  public:
    CommandContext(App& app, const CommandCall& call) : m_app(app), m_call(call) {}

    App& app() const { return m_app; }
    std::string_view command() const { return m_call.command; }
    // The calling window's (and web view's) label, as the shell reported it.
    const std::string& window_label() const { return m_call.window_label; }
    bool from_main() const { return m_call.window_label == "main"; }
    const std::optional<std::string>& page_url() const { return m_call.page_url; }
    std::optional<std::string_view> header(std::string_view name) const;
    // The raw body, for commands that take bytes.
    const std::string& body() const { return m_call.body; }
    bool raw() const { return m_call.raw; }
    // Sends the first pieces of a long JSON answer while the rest is written (any thread); the reply the
    // command then returns, or its error, is the rest. Pieces the call's road cannot send early are kept.
    // `rows`: see shell::Resolver::resolve_early.
    PieceOut answer_early(std::string rows = {}) const;

  private:
    App& m_app;
    const CommandCall& m_call;
};

// A front-end channel: a stream of messages to one callback in the calling page.
class Channel {
  public:
    Channel(App& app, std::string window_label, std::uint32_t id);
    std::uint32_t id() const { return m_id; }
    // Any thread; dropped when the window is gone.
    void send(const ReplyJson& message) const;

  private:
    App* m_app;
    std::string m_label;
    std::uint32_t m_id;
};

// The event name a channel's messages travel under.
std::string channel_event(std::uint32_t id);

// A failure whose answer is a JSON value the command wrote (an error record), not a text.
inline constexpr std::string_view k_json_rejection = "json_rejection";
Error json_rejection(std::string json_text);

// Answers the call with the result: the value (JSON or bytes), or the error's text as a JSON string.
void answer(const CommandCall& call, CommandResult result);

}  // namespace velorn::app::lib
