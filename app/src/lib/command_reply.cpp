#include "app/src/lib/command_reply.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <memory>

#include "app/src/lib/app.hpp"
#include "app/src/lib/app_assets.hpp"
#include "core/src/secret_store/bytes.hpp"

namespace velorn::app::lib {

Reply::Reply() : m_text("null") {}
Reply::Reply(const ReplyJson& value) : m_text(json_text(value)) {}

Reply::Reply(const Reply& other) : m_kind(other.m_kind), m_text(other.m_text), m_pieces(other.m_pieces) {}

Reply::Reply(Reply&& other) noexcept
    : m_kind(other.m_kind), m_text(std::move(other.m_text)), m_pieces(std::move(other.m_pieces)) {
    other.wipe_if_secret();
}

Reply& Reply::operator=(const Reply& other) {
    if (this != &other) *this = Reply(other);
    return *this;
}

Reply& Reply::operator=(Reply&& other) noexcept {
    if (this != &other) {
        wipe_if_secret();
        m_kind = other.m_kind;
        m_text = std::move(other.m_text);
        m_pieces = std::move(other.m_pieces);
        other.wipe_if_secret();
    }
    return *this;
}

Reply::~Reply() { wipe_if_secret(); }

void Reply::wipe_if_secret() noexcept {
    if (m_kind != Kind::SecretJson) return;
    core::secret_store::wipe_string(m_text);
    for (auto& piece : m_pieces) core::secret_store::wipe_string(piece);
}

Reply Reply::raw(std::string json_text) {
    Reply r;
    r.m_text = std::move(json_text);
    return r;
}

Reply Reply::raw(std::vector<std::string> json_pieces) {
    Reply r;
    r.m_text.clear();
    r.m_pieces = std::move(json_pieces);
    return r;
}

const std::string& Reply::text() const {
    if (!m_pieces.empty()) {
        for (const auto& piece : m_pieces) m_text += piece;
        m_pieces.clear();
    }
    return m_text;
}

std::string Reply::take() && {
    text();
    return std::move(m_text);
}

std::vector<std::string> Reply::take_pieces() && {
    if (m_pieces.empty()) m_pieces.push_back(std::move(m_text));
    return std::move(m_pieces);
}

Reply Reply::secret(const WipedOrderedJson& value) {
    // The writer escapes strings through a buffer of its own: it is built in storage overwritten after.
    using Writer = nlohmann::detail::serializer<WipedOrderedJson>;
    WipedString text;
    alignas(Writer) std::array<unsigned char, sizeof(Writer)> storage;
    {
        auto* writer = ::new (storage.data()) Writer(nlohmann::detail::output_adapter<char, WipedString>(text), ' ',
                                                    nlohmann::detail::error_handler_t::replace);
        writer->dump(value, false, false, 0);
        std::destroy_at(writer);
    }
    core::secret_store::wipe_memory(storage.data(), storage.size());
    Reply r;
    r.m_kind = Kind::SecretJson;
    // One allocation of the exact size: no grown copy is left behind.
    r.m_text = std::string(text.data(), text.size());
    return r;
}

Reply Reply::bytes(std::string bytes) {
    Reply r;
    r.m_kind = Kind::Bytes;
    r.m_text = std::move(bytes);
    return r;
}

std::optional<std::string_view> CommandContext::header(std::string_view name) const {
    return shell::find_header(m_call.headers, name);
}

PieceOut CommandContext::answer_early(std::string rows) const {
    return [resolver = m_call.resolver, rows = std::move(rows)](std::string& piece) {
        switch (resolver->resolve_early(piece, rows)) {
            case shell::Resolver::Early::Sent: return PieceFate::Sent;
            case shell::Resolver::Early::Unwanted: return PieceFate::Unwanted;
            case shell::Resolver::Early::Kept: break;
        }
        return PieceFate::Kept;
    };
}

Channel::Channel(App& app, std::string window_label, std::uint32_t id)
    : m_app(&app), m_label(std::move(window_label)), m_id(id) {}

void Channel::send(const ReplyJson& message) const {
    m_app->emit(shell::EventTarget::label(m_label), channel_event(m_id), message);
}

std::string channel_event(std::uint32_t id) { return "__channel:" + std::to_string(id); }

Error json_rejection(std::string json_text) { return Error{std::string(k_json_rejection), std::move(json_text), {}, 0}; }

void answer(const CommandCall& call, CommandResult result) {
    if (!result && result.error().code == k_json_rejection) {
        call.resolver->reject(std::move(result.error().detail));
    } else if (!result) {
        call.resolver->reject(json_text(nlohmann::json(result.error().text())));
    } else if (result->kind() == Reply::Kind::Bytes) {
        call.resolver->resolve_bytes(std::move(*result).take());
    } else if (result->kind() == Reply::Kind::SecretJson) {
        call.resolver->resolve_secret(std::move(*result).take());
    } else {
        auto pieces = std::move(*result).take_pieces();
        if (pieces.size() == 1) {
            call.resolver->resolve(std::move(pieces.front()));
        } else {
            call.resolver->resolve_pieces(std::move(pieces));
        }
    }
}

}  // namespace velorn::app::lib
