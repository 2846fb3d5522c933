#include "app/src/auth_token/session_token.hpp"

#include <nlohmann/json.hpp>

#include "core/src/base/log.hpp"

namespace velorn::app::auth_token {
namespace {

constexpr log::Target k_log{"app_lib::auth_token::imp"};

}  // namespace

WipedOrderedJson auth_token_state_to_json(const AuthTokenState& state) {
    WipedOrderedJson j;
    j["available"] = state.available;
    j["token"] = state.token ? WipedOrderedJson(WipedString(state.token->view())) : WipedOrderedJson(nullptr);
    j["pending"] = state.pending;
    return j;
}

AuthTokenState SessionTokenStore::read() const {
    if (!m_entries) return {};
    const bool ready = m_gate ? m_gate(std::chrono::seconds(8)) : true;
    auto entry = m_entries->get(k_token_entry);
    if (!entry) {
        k_log.warn("sır dosyası okunamadı: {}", entry.error().text());
        return {};
    }
    AuthTokenState state;
    state.available = true;
    if (*entry && !(*entry)->empty()) state.token = std::move(**entry);
    state.pending = !ready && !state.token;
    return state;
}

std::string SessionTokenStore::store(core::secret_store::SecretText token) const {
    if (!m_entries) return "unavailable";
    auto stored = m_entries->set(k_token_entry, token);
    if (!stored) {
        k_log.warn("oturum token'ı sır dosyasına yazılamadı: {}", stored.error().text());
        return "unavailable";
    }
    return "stored";
}

bool SessionTokenStore::remove() const {
    if (!m_entries) return false;
    auto removed = m_entries->remove(k_token_entry);
    if (!removed) {
        k_log.warn("oturum token'ı silinemedi: {}", removed.error().text());
        return false;
    }
    if (m_removed) {
        m_removed();
    } else if (m_gate) {
        (void)m_gate(std::chrono::seconds(0));
    }
    return true;
}

}  // namespace velorn::app::auth_token
