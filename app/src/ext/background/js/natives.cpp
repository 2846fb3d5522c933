// The host functions on a background script's global object, and the host's calls into the script:
// the event step's __vl_emit, the invocation step's __vl_invoke and the settling of host promises.

#include <cmath>
#include <string>

#include "app/src/ext/background/js/internal.hpp"

namespace velorn::app::ext {
namespace {

// Script texts longer than these are not copied out of the engine.
constexpr std::size_t k_method_max = 128;                 // UTF-16 units of a method name
constexpr std::size_t k_args_max = 32u * 1024 * 1024;     // UTF-16 units of a call's argument text
constexpr std::size_t k_log_chars = 2000;                 // characters of a log line

bool missing_argument(JSContext* cx, const char* function) {
    JS_ReportErrorUTF8(cx, "%s: argüman eksik", function);
    return false;
}

// Throws an Error with `code` "too_many_timers", as a refused call is coded "too_many_calls".
bool too_many_timers(JSContext* cx) {
    const std::string text = "Aynı anda en çok " + std::to_string(k_bg_pending_sleeps_max) + " zamanlayıcı bekleyebilir";
    JS_ReportErrorUTF8(cx, "%s", text.c_str());
    JS::RootedValue error(cx);
    if (!JS_GetPendingException(cx, &error) || !error.isObject()) return false;
    JS::RootedObject object(cx, &error.toObject());
    JS::RootedString code(cx, JS_NewStringCopyZ(cx, "too_many_timers"));
    JS::RootedValue code_value(cx);
    if (code) code_value.setString(code);
    JS_ClearPendingException(cx);
    if (!code || !JS_SetProperty(cx, object, "code", code_value)) return false;
    JS_SetPendingException(cx, error);
    return false;
}

// A new promise kept under an id, as the native's return value.
std::optional<JsPromiseId> new_promise(JSContext* cx, JS::CallArgs& args) {
    auto* m = js_impl(cx);
    JS::RootedObject promise(cx, JS::NewPromiseObject(cx, nullptr));
    if (!promise) return std::nullopt;
    auto id = m->keep_promise(promise);
    if (id) args.rval().setObject(*promise);
    return id;
}

// The first `units` UTF-16 units of a string (the whole string when shorter).
std::optional<std::string> prefix_utf8(JSContext* cx, JS::HandleString s, std::size_t units) {
    if (JS_GetStringLength(s) <= units) return js_utf8(cx, s);
    JS::RootedString part(cx, JS_NewDependentString(cx, s, 0, units));
    if (!part) return std::nullopt;
    return js_utf8(cx, part);
}

// The first `n` characters (code points) of UTF-8 text.
void keep_chars(std::string& text, std::size_t n) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        if (count == n) {
            text.resize(i);
            return;
        }
        ++count;
    }
}

bool vl_call(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    if (args.length() < 2) return missing_argument(cx, "__vl_call");
    if (!args[0].isString()) return js_throw_conversion(cx, args[0], "string");
    if (!args[1].isString()) return js_throw_conversion(cx, args[1], "string");
    auto* m = js_impl(cx);
    JS::RootedString method(cx, args[0].toString());
    JS::RootedString json(cx, args[1].toString());
    JsCallText call;
    if (!m->host.call_room()) {
        call.no_room = true;
    } else if (JS_GetStringLength(method) > k_method_max) {
        call.method_too_long = true;
    } else {
        auto text = js_utf8(cx, method);
        if (!text) return false;
        call.method = std::move(*text);
    }
    if (call.no_room) {
        // refused without reading
    } else if (JS_GetStringLength(json) > k_args_max) {
        call.args_too_large = true;
    } else if (!m->host.args_room(JS_GetStringLength(json))) {
        call.args_over_budget = true;
    } else {
        call.args_units = JS_GetStringLength(json);
        auto text = js_utf8(cx, json);
        if (!text) return false;
        call.args_json = std::move(*text);
    }
    auto id = new_promise(cx, args);
    if (!id) return false;
    m->host.call(*id, std::move(call));
    return true;
}

// A sleep's tag: a whole number from 0 to 2^53; anything else is no tag.
std::optional<std::uint64_t> sleep_tag(const JS::Value& v) {
    if (!v.isNumber()) return std::nullopt;
    const double t = v.toNumber();
    if (!(t >= 0 && t <= 9007199254740992.0) || std::trunc(t) != t) return std::nullopt;
    return static_cast<std::uint64_t>(t);
}

bool vl_sleep(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    if (args.length() < 1) return missing_argument(cx, "__vl_sleep");
    if (!args[0].isNumber()) return js_throw_conversion(cx, args[0], "float");
    double d = args[0].toNumber();
    if (std::isnan(d) || d < 0) d = 0;
    if (d > 2147483647.0) d = 2147483647.0;
    auto* m = js_impl(cx);
    if (!m->host.sleep_room()) return too_many_timers(cx);
    const auto tag = args.length() >= 2 ? sleep_tag(args[1]) : std::nullopt;
    auto id = new_promise(cx, args);
    if (!id) return false;
    m->host.sleep(*id, static_cast<std::uint32_t>(d), tag);
    return true;
}

// __vl_wake(tag): clearTimeout and clearInterval end their timer's sleep instead of letting it run out.
bool vl_wake(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    if (args.length() < 1) return missing_argument(cx, "__vl_wake");
    if (const auto tag = sleep_tag(args[0])) js_impl(cx)->host.wake(*tag);
    args.rval().setUndefined();
    return true;
}

bool vl_log(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    if (args.length() < 1) return missing_argument(cx, "__vl_log");
    if (!args[0].isString()) return js_throw_conversion(cx, args[0], "string");
    JS::RootedString s(cx, args[0].toString());
    // At most two units per character: the cut to characters needs no more.
    auto text = prefix_utf8(cx, s, 2 * k_log_chars);
    if (!text) return false;
    keep_chars(*text, k_log_chars);
    js_impl(cx)->host.log(std::move(*text));
    args.rval().setUndefined();
    return true;
}

// Calls the global function `name` with two strings; `found` gets its value for the caller's checks.
std::optional<std::string> call_global(JsEngine::Impl& m, const char* name, const std::string& a,
                                       const std::string& b, JS::MutableHandleValue result) {
    JSContext* cx = m.cx;
    JS::RootedObject global(cx, *m.global);
    JS::RootedValue fn(cx);
    if (!JS_GetProperty(cx, global, name, &fn)) return m.error_text();
    if (!fn.isObject() || !JS_ObjectIsFunction(&fn.toObject()))
        return js_conversion_text(js_type_name(cx, fn), "function");
    JS::RootedValueArray<2> argv(cx);
    JSString* sa = JS_NewStringCopyUTF8N(cx, JS::UTF8Chars(a.data(), a.size()));
    if (!sa) return m.error_text();
    argv[0].setString(sa);
    JSString* sb = JS_NewStringCopyUTF8N(cx, JS::UTF8Chars(b.data(), b.size()));
    if (!sb) return m.error_text();
    argv[1].setString(sb);
    if (!JS::Call(cx, JS::UndefinedHandleValue, fn, argv, result)) return m.error_text();
    return std::nullopt;
}

}  // namespace

std::optional<std::string> JsEngine::install_host_functions() {
    JSContext* cx = m->cx;
    JS::RootedObject global(cx, *m->global);
    if (!JS_DefineFunction(cx, global, "__vl_call", vl_call, 2, 0)) return m->error_text();
    if (!JS_DefineFunction(cx, global, "__vl_sleep", vl_sleep, 1, 0)) return m->error_text();
    if (!JS_DefineFunction(cx, global, "__vl_log", vl_log, 1, 0)) return m->error_text();
    if (!JS_DefineFunction(cx, global, "__vl_wake", vl_wake, 1, 0)) return m->error_text();
    return std::nullopt;
}

std::optional<std::string> JsEngine::emit(const std::string& name, const std::string& payload_json) {
    JsRunning running(m->control);
    JS::RootedValue ignored(m->cx);
    return call_global(*m, "__vl_emit", name, payload_json, &ignored);
}

std::expected<JsPromiseId, std::string> JsEngine::invoke(const std::string& name, const std::string& args_json) {
    JsRunning running(m->control);
    JSContext* cx = m->cx;
    JS::RootedValue result(cx);
    if (auto failed = call_global(*m, "__vl_invoke", name, args_json, &result)) return std::unexpected(*failed);
    if (!result.isObject() || !JS::IsPromiseObject(JS::RootedObject(cx, &result.toObject())))
        return std::unexpected(js_conversion_text(js_type_name(cx, result), "promise"));
    JS::RootedObject promise(cx, &result.toObject());
    auto id = m->keep_promise(promise);
    if (!id) return std::unexpected(m->error_text());
    return *id;
}

void JsEngine::resolve_text(JsPromiseId id, std::string_view text) {
    JSObject* p = m->promise_of(id);
    if (!p) return;
    JSContext* cx = m->cx;
    JsRunning running(m->control);
    JS::RootedObject promise(cx, p);
    JS::RootedValue value(cx);
    JSString* s = JS_NewStringCopyUTF8N(cx, JS::UTF8Chars(text.data(), text.size()));
    bool settled = false;
    if (s) {
        value.setString(s);
        settled = JS::ResolvePromise(cx, promise, value);
    } else if (JS_IsExceptionPending(cx)) {
        // Out of memory for the answer: the promise rejects with the engine's error.
        JS::RootedValue error(cx);
        (void)JS_GetPendingException(cx, &error);
        JS_ClearPendingException(cx);
        settled = JS::RejectPromise(cx, promise, error);
    }
    if (!settled) {
        std::fprintf(stdout, "__vl_call: promise could not be settled: %s\n", m->error_text().c_str());
    }
    m->promises.erase(id);
}

void JsEngine::resolve_undefined(JsPromiseId id) {
    JSObject* p = m->promise_of(id);
    if (!p) return;
    JsRunning running(m->control);
    JS::RootedObject promise(m->cx, p);
    if (!JS::ResolvePromise(m->cx, promise, JS::UndefinedHandleValue))
        std::fprintf(stdout, "__vl_sleep: promise could not be settled: %s\n", m->error_text().c_str());
    m->promises.erase(id);
}

}  // namespace velorn::app::ext
