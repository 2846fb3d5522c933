#include "core/src/net/tls_close_alert.hpp"

#include <openssl/ssl.h>

namespace velorn::core::net {
namespace {

using Mark = std::shared_ptr<std::atomic<bool>>;

void free_mark(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<Mark*>(ptr); }

int mark_index() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, free_mark);
    return index;
}

// The connection's mark, made on first use; none when the library has no room for it.
Mark* mark_of(SSL* ssl) {
    const int index = mark_index();
    if (index < 0) return nullptr;
    if (auto* mark = static_cast<Mark*>(SSL_get_ex_data(ssl, index))) return mark;
    auto* mark = new Mark(std::make_shared<std::atomic<bool>>(false));
    if (SSL_set_ex_data(ssl, index, mark) != 1) {
        delete mark;
        return nullptr;
    }
    return mark;
}

void on_message(int write_p, int, int content_type, const void* buf, size_t len, SSL* ssl, void*) {
    if (write_p || content_type != SSL3_RT_ALERT || len < 2) return;
    if (static_cast<const unsigned char*>(buf)[1] != SSL_AD_CLOSE_NOTIFY) return;
    if (auto* mark = mark_of(ssl)) (*mark)->store(true);
}

}  // namespace

void watch_close_alert(SSL_CTX* ctx) { SSL_CTX_set_msg_callback(ctx, on_message); }

CloseAlertSeen close_alert_seen(SSL* ssl) {
    if (auto* mark = mark_of(ssl)) return *mark;
    return nullptr;
}

}  // namespace velorn::core::net
