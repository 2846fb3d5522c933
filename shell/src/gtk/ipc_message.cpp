// The script message road of a command call: the page's bridge hands the call to a relay that runs in
// a script world of its own in the window's top page, and the relay posts it to the window's message
// handler. Page scripts cannot reach that handler, and the origin the relay gives is its page's own.
// The call then goes to the invoke handler as a request to the IPC scheme does, with the same Origin,
// window and page.

#include <string.h>

#include <algorithm>
#include <atomic>
#include <optional>

#include "shell/include/call_trace.hpp"
#include "shell/include/json_text.hpp"
#include "shell/src/gtk/impl.hpp"

namespace velorn::shell {
namespace {

using Impl = GtkShell::Impl;

constexpr const char* k_message_world = "velorn-ipc";
constexpr const char* k_message_name = "velornIpc";

// The relay, in the top page only. It takes a call (cancels its event) only for a listed command from a
// listed origin; any other call stays with the bridge, which sends it as a request. Answers go back as
// events: "<id>\n" and the answer's text. In a page of a listed origin it first posts null, a message
// the shell holds unanswered while the page is shown (see `hold_world`).
std::string relay_source(const ShellOptions& options) {
    const auto list = [](const std::vector<std::string>& items) {
        std::string out = "[";
        for (const auto& item : items) out += (out.size() > 1 ? "," : "") + json_string_literal(item);
        return out + "]";
    };
    return "(() => {\n"
           "  \"use strict\";\n"
           "  const commands = new Set(" + list(options.message_commands) + ");\n"
           "  const origins = new Set(" + list(options.message_origins) + ");\n"
           "  const handler = window.webkit.messageHandlers." + k_message_name + ";\n"
           "  const doc = document;\n"
           "  if (origins.has(self.origin)) handler.postMessage(null);\n"
           "  doc.addEventListener(\"velorn-ipc-call\", (event) => {\n"
           "    const call = event.detail;\n"
           "    const origin = self.origin;\n"
           "    if (typeof call !== \"string\" || !event.cancelable || !origins.has(origin)) return;\n"
           "    const a = call.indexOf(\"\\n\");\n"
           "    const b = call.indexOf(\"\\n\", a + 1);\n"
           "    if (a < 0 || b < 0 || !commands.has(call.slice(a + 1, b))) return;\n"
           "    event.preventDefault();\n"
           "    const answer = (text) => doc.dispatchEvent(new CustomEvent(\"velorn-ipc-answer\",\n"
           "      { detail: call.slice(0, a) + \"\\n\" + text }));\n"
           "    const marked = (t) =>\n"
           "      (typeof t === \"string\" && \"012\".includes(t[0]) ? t : '0\"cancelled\"');\n"
           "    handler.postMessage(origin + \"\\n\" + call.slice(a + 1))\n"
           "      .then((t) => answer(marked(t)), (e) => answer(marked(e && e.message)));\n"
           "  }, true);\n"
           "})();\n";
}

// Answers the page's promise through the message's reply, on the GTK thread: the whole text after a
// mark, "1" for a value, "0" for a rejection, "2" for bytes in base64. The first answer counts.
class MessageResolver final : public Resolver {
  public:
    MessageResolver(WebKitScriptMessageReply* reply, JSCContext* context)
        : m_reply(webkit_script_message_reply_ref(reply)), m_context(JSC_CONTEXT(g_object_ref(context))) {}
    ~MessageResolver() override {
        if (claim()) send('0', json_string_literal("cancelled"), false);
    }
    void resolve(std::string json) override {
        call_trace_mark("ipc.answer");
        if (claim()) send('1', std::move(json), false);
    }
    void resolve_secret(std::string json) override {
        call_trace_mark("ipc.answer");
        if (claim()) {
            send('1', std::move(json), true);
        } else {
            wipe_text(json);
        }
    }
    void resolve_bytes(std::string bytes) override {
        if (!claim()) return wipe_text(bytes);
        gchar* coded = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
        std::string text(coded);
        ::explicit_bzero(coded, text.size());
        g_free(coded);
        wipe_text(bytes);
        send('2', std::move(text), true);
    }
    void reject(std::string json) override {
        if (claim()) send('0', std::move(json), false);
    }

  private:
    bool claim() { return !m_claimed.exchange(true); }

    // Hands the reply and the context over to the GTK thread, which answers and lets go of both. The
    // text goes as the reply's error message, which the engine carries as a plain string, where a value
    // would be made a script value here and converted again on its way to the page (the relay reads
    // either). A text that is not UTF-8 without NUL cannot be such a message and goes as a value.
    void send(char mark, std::string text, bool secret) {
        text.insert(text.begin(), mark);
        auto finish = [reply = m_reply, context = m_context, text = std::move(text), secret]() mutable {
            if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
                webkit_script_message_reply_return_error_message(reply, text.c_str());
            } else {
                GBytes* bytes = g_bytes_new_static(text.data(), text.size());
                JSCValue* value = jsc_value_new_string_from_bytes(context, bytes);
                g_bytes_unref(bytes);
                webkit_script_message_reply_return_value(reply, value);
                g_object_unref(value);
            }
            if (secret) wipe_text(text);
            call_trace_mark("message.reply");
            webkit_script_message_reply_unref(reply);
            g_object_unref(context);
        };
        answer_on_gtk(std::move(finish));
    }

    WebKitScriptMessageReply* m_reply;
    JSCContext* m_context;
    std::atomic<bool> m_claimed{false};
};

// The relay's message as text ("<origin>\n<command>\n<body>"), or none. The body may carry a
// credential: the engine's copy handed to us is wiped before it goes.
std::optional<std::string> text_of(JSCValue* value) {
    if (!jsc_value_is_string(value)) return std::nullopt;
    GBytes* bytes = jsc_value_to_string_as_bytes(value);
    if (!bytes) return std::nullopt;
    gsize size = 0;
    auto* data = static_cast<char*>(const_cast<void*>(g_bytes_get_data(bytes, &size)));
    std::string out(data ? data : "", size);
    if (data) ::explicit_bzero(data, size);
    g_bytes_unref(bytes);
    return out;
}

Impl* g_message_impl = nullptr;

// The engine keeps the relay's script world alive while one of its messages waits for an answer, and
// when the last answer lets go of it, it tells the page's collector that much memory was dropped, which
// soon brings on a collection of the whole page. The page's standing message, held with its view until
// another page commits (or the view goes), keeps every answer from being the last: its release then
// comes once per page. The held reply is answered (with nothing) when let go.
void hold_world(WebKitWebView* view, WebKitScriptMessageReply* reply) {
    g_object_set_data_full(G_OBJECT(view), k_standing_message_key, webkit_script_message_reply_ref(reply),
                           reinterpret_cast<GDestroyNotify>(webkit_script_message_reply_unref));
}

void on_standing_load(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
    if (event == WEBKIT_LOAD_COMMITTED) g_object_set_data(G_OBJECT(view), k_standing_message_key, nullptr);
}

// The engine makes the script context of a message anew whenever no one holds the last one: holding it
// spares making one (and its wrapper) for every message. GTK thread.
JSCContext* g_message_context = nullptr;

void keep_context(JSCContext* context) {
    if (context == g_message_context) return;
    if (g_message_context) g_object_unref(g_message_context);
    g_message_context = JSC_CONTEXT(g_object_ref(context));
}

gboolean on_ipc_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
    auto* view = WEBKIT_WEB_VIEW(data);
    if (jsc_value_is_null(value)) {
        hold_world(view, reply);
        return TRUE;
    }
    keep_context(jsc_value_get_context(value));
    auto resolver = std::make_shared<MessageResolver>(reply, jsc_value_get_context(value));
    std::optional<std::string> origin, command, body;
    if (auto text = text_of(value)) {
        const auto a = text->find('\n');
        const auto b = a == std::string::npos ? a : text->find('\n', a + 1);
        if (b != std::string::npos) {
            origin = text->substr(0, a);
            command = text->substr(a + 1, b - a - 1);
            body = text->substr(b + 1);
        }
        // The body may carry a credential: the whole text is wiped once the body is out.
        wipe_text(*text);
    }
    if (call_trace_on()) call_trace_mark("ipc.message", "message:" + command.value_or(""));
    if (!origin || !command || !body) {
        resolver->reject(json_string_literal("invalid call"));
        return TRUE;
    }
    Impl* impl = g_message_impl;
    const auto& origins = impl->options.message_origins;
    const auto& commands = impl->options.message_commands;
    if (std::find(origins.begin(), origins.end(), *origin) == origins.end() ||
        std::find(commands.begin(), commands.end(), *command) == commands.end() || !impl->invoke) {
        resolver->reject("\"forbidden\"");
        return TRUE;
    }
    InvokeCall call;
    call.command = *command;
    call.method = "POST";
    call.window_label = label_of(view);
    if (const char* uri = webkit_web_view_get_uri(view)) call.page_url = uri;
    call.headers = {{"origin", std::move(*origin)}, {"content-type", "text/plain;charset=UTF-8"}};
    call.body = std::move(*body);
    call.resolver = resolver;
    call_trace_mark("ipc.invoke");
    if (!impl->invoke->on_invoke(std::move(call))) resolver->reject(json_string_literal(command_not_found_text(*command)));
    return TRUE;
}

}  // namespace

void GtkShell::Impl::install_ipc_message(WebKitWebView* view) {
    if (options.message_commands.empty() || options.message_origins.empty()) return;
    g_message_impl = this;
    set_answer_thread(gtk_thread);
    WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(view);
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(manager, k_message_name,
                                                                                k_message_world))
        return;
    // Goes with the view: a message of a view that is gone finds no handler.
    g_signal_connect_object(manager, "script-message-with-reply-received::velornIpc", G_CALLBACK(on_ipc_message),
                            view, G_CONNECT_DEFAULT);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_standing_load), nullptr);
    const std::string source = relay_source(options);
    WebKitUserScript* relay = webkit_user_script_new_for_world(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                                               k_message_world, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, relay);
    webkit_user_script_unref(relay);
}

}  // namespace velorn::shell
