#include "app/src/ext/bridge/methods/local.hpp"

#include "app/src/ext/bridge/args.hpp"
#include "app/src/ext/secure_session/file_ops.hpp"
#include "app/src/ext/secure_session/storage_op.hpp"
#include "app/src/lib/app.hpp"
#include "core/src/ctx/spawn.hpp"
#include "core/src/net/service_http.hpp"
#include "core/src/secret_store/base64.hpp"
#include "core/src/secure/area/secure_state.hpp"

namespace velorn::app::ext {

BridgeError bridge_error_of(sync_files::SyncError e) {
    return BridgeError{std::move(e.code), std::move(e.message), std::nullopt, std::move(e.data)};
}

void ext_sync_handle_method(lib::App& app, sync_files::HandleCall call, BridgeDone done) {
    auto state = app.states().get<ExtState>();
    auto table = app.states().get<sync_files::SyncHandleTable>();
    if (!state || !table) {
        done.set(
            std::unexpected(bridge_error_of({"bad_handle", sync_files::k_msg_bad_handle, std::nullopt})));
        return;
    }
    bridge_answer_blocking([state, table, c = std::move(call)]() -> BridgeOutcome {
        auto client = core::net::service_http_client();
        if (!client) return bridge_fail("network", "sunucuya ulaşılamadı: " + client.error().text());
        sync_files::SyncFiles sf{*state, *table, sync_files::SyncNet{**client}};
        auto result = sync_files::sync_handle_op(sf, c);
        if (!result) return std::unexpected(bridge_error_of(std::move(result.error())));
        return std::move(*result);
    }, std::move(done));
}

void ext_secure_file_method(lib::App& app, const BridgeCall& call, std::string path, BridgeDone done) {
    auto secure = app.states().get<core::secure::area::SecureState>();
    if (!secure) {
        done.set(bridge_fail("secure_session", "Güvenli oturum kapalı"));
        return;
    }
    secure_session::SecureCall c;
    c.ext_id = call.ext_id;
    c.method = "GET";
    if (call.args.is_object()) {
        if (auto m = call.args.find("method"); m != call.args.end() && m->is_string()) {
            c.method = m->get<std::string>();
            for (char& ch : c.method)
                if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
        }
        if (auto b = call.args.find("bodyBase64"); b != call.args.end() && b->is_string()) {
            c.body = core::secret_store::b64_decode_guarded(b->get_ref<const std::string&>());
            if (!c.body) {
                done.set(bridge_fail("bad_request", "bodyBase64 geçersiz"));
                return;
            }
        }
    }
    c.path = std::move(path);
    c.content_type = bridge_body_content_type(call.args);
    bridge_answer_blocking([secure, c = std::move(c)]() mutable -> BridgeOutcome {
        auto client = core::net::service_http_client();
        if (!client) return bridge_fail("network", "sunucuya ulaşılamadı: " + client.error().text());
        secure_session::SecureFiles sf{*secure, secure_session::SecureNet{**client, SystemClock::instance()}};
        auto result = secure_session::secure_session_op(sf, std::move(c));
        if (!result) return std::unexpected(bridge_error_of(std::move(result.error())));
        return std::move(*result);
    }, std::move(done));
}

BridgeOutcome ext_secure_storage_method(lib::App& app, const BridgeCall& call) {
    auto secure = app.states().get<core::secure::area::SecureState>();
    if (!secure) return bridge_fail("secure_session", "Güvenli oturum kapalı");
    auto result = secure_session::secure_storage_op(*secure, call.ext_id, call.method, call.args);
    if (!result) return std::unexpected(bridge_error_of(std::move(result.error())));
    return std::move(*result);
}

}  // namespace velorn::app::ext
