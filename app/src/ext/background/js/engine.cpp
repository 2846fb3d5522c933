// One background host's context: process set-up, limits, the global object, modules, promises, the
// job queue and the text of failures.

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <vector>

#include "app/src/ext/background/js/internal.hpp"
#include "app/src/lib/os_error_text.hpp"

namespace velorn::app::ext {
namespace {

constexpr const char* k_sdk_module_name = "velorn:sdk";

// Standard classes the global leaves out: locale data, compiled code and shared memory.
constexpr const char* k_denied_globals[] = {"Intl", "WebAssembly", "SharedArrayBuffer", "Atomics"};

std::atomic<int> g_live_contexts{0};

// The engine's own library code, parsed by the first context and decoded by every later one.
struct SelfHostedCache {
    std::mutex mutex;
    bool ready = false;
    std::vector<std::uint8_t> bytes;  // never changed once ready
};
SelfHostedCache& self_hosted_cache() {
    static auto* cache = new SelfHostedCache();  // lives until the process ends
    return *cache;
}

bool keep_self_hosted(JSContext*, JS::SelfHostedCache data) {
    auto& cache = self_hosted_cache();
    std::lock_guard lock(cache.mutex);
    if (!cache.ready) {
        cache.bytes.assign(data.begin(), data.end());
        cache.ready = true;
    }
    return true;
}

bool build_id(JS::BuildIdCharVector* id) {
    static constexpr char k_id[] = "velorn-ext-bg-mozjs-102";
    return id->append(k_id, sizeof k_id - 1);
}

void shutdown_at_exit() {
    // Shutting down with a context alive would crash; the process ends either way.
    if (g_live_contexts.load() == 0) JS_ShutDown();
}

bool global_resolve(JSContext* cx, JS::HandleObject obj, JS::HandleId id, bool* resolved) {
    if (id.isString()) {
        for (const char* name : k_denied_globals) {
            bool same = false;
            if (!JS_StringEqualsAscii(cx, id.toString(), name, &same)) return false;
            if (same) {
                *resolved = false;
                return true;
            }
        }
    }
    return JS_ResolveStandardClass(cx, obj, id, resolved);
}

constexpr JSClassOps k_global_ops = {nullptr, nullptr, nullptr, nullptr, global_resolve, JS_MayResolveStandardClass,
                                     nullptr, nullptr, nullptr, JS_GlobalObjectTraceHook};
constexpr JSClass k_global_class = {"global", JSCLASS_GLOBAL_FLAGS, &k_global_ops};

JSObject* resolve_module(JSContext* cx, JS::HandleValue, JS::HandleObject request) {
    auto* m = js_impl(cx);
    JS::RootedString spec(cx, JS::GetModuleRequestSpecifier(cx, request));
    if (!spec) return nullptr;
    bool sdk = false;
    if (!JS_StringEqualsAscii(cx, spec, k_sdk_module_name, &sdk)) return nullptr;
    if (sdk && m->sdk_module) return *m->sdk_module;
    auto name = js_utf8(cx, spec);
    if (!name) return nullptr;
    JS_ReportErrorUTF8(cx, "modül bulunamadı: %s", name->c_str());
    return nullptr;
}

bool on_interrupt(JSContext* cx) {
    auto* m = js_impl(cx);
    if (m->control.stop.load()) {
        m->kill = JsEngine::Impl::Kill::Stop;
        return false;
    }
    if (m->memory_check_due || m->control.memory_check.exchange(false)) {
        m->memory_check_due = false;
        if (m->over_memory()) m->out_of_memory = true;
    }
    if (m->out_of_memory) {
        m->kill = JsEngine::Impl::Kill::Memory;
        return false;
    }
    if (js_run_clock_ms() - m->control.resume_mark_ms.load() > k_js_run_budget_ms) {
        m->kill = JsEngine::Impl::Kill::Time;
        return false;
    }
    return true;
}

// A collection ended: the memory outside the heap is checked at the next interrupt check, where the
// engine may be called again.
void on_gc(JSContext* cx, JSGCStatus status, JS::GCReason, void*) {
    if (status != JSGC_END) return;
    js_impl(cx)->memory_check_due = true;
    JS_RequestInterruptCallback(cx);
}

std::expected<JsPromiseId, std::string> evaluate_module(JsEngine::Impl& m, JS::PersistentRootedObject* module) {
    JSContext* cx = m.cx;
    if (!module) return std::unexpected(std::string("modül derlenmedi"));
    JsRunning running(m.control);
    JS::RootedObject mod(cx, *module);
    if (!JS::ModuleInstantiate(cx, mod)) return std::unexpected(m.error_text());
    JS::RootedValue result(cx);
    if (!JS::ModuleEvaluate(cx, mod, &result)) return std::unexpected(m.error_text());
    JS::RootedObject promise(cx);
    if (result.isObject() && JS::IsPromiseObject(JS::RootedObject(cx, &result.toObject()))) {
        promise = &result.toObject();
    } else {
        // Evaluation without top-level await: already done.
        promise = JS::NewPromiseObject(cx, nullptr);
        if (!promise || !JS::ResolvePromise(cx, promise, JS::UndefinedHandleValue))
            return std::unexpected(m.error_text());
    }
    auto id = m.keep_promise(promise);
    if (!id) return std::unexpected(m.error_text());
    return *id;
}

}  // namespace

std::int64_t js_run_clock_ms() {
    // The thread's own CPU clock exists once the process set-up has found it (js_process_init).
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

std::optional<std::string> js_process_init() {
    static std::once_flag once;
    static std::optional<std::string> failure;
    std::call_once(once, [] {
        // Without the threads' CPU clock the run budget could not be measured: no script runs unwatched.
        timespec probe{};
        if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &probe) != 0) {
            failure = "iş parçacığının işlemci saati okunamadı: " + lib::os_error_text(errno);
            return;
        }
        JS::DisableJitBackend();
        JS::SetProcessBuildIdOp(build_id);
        if (const char* why = JS_InitWithFailureDiagnostic()) {
            failure = why;
            return;
        }
        // Buffers stay below 2 GiB.
        JS::SetLargeArrayBuffersEnabled(false);
        js_alloc_ceiling_find_engine(reinterpret_cast<const void*>(&JS_NewContext));
        std::atexit(shutdown_at_exit);
    });
    return failure;
}

JSObject* HostJobQueue::getIncumbentGlobal(JSContext* cx) { return JS::CurrentGlobalOrNull(cx); }

bool HostJobQueue::enqueuePromiseJob(JSContext* cx, JS::HandleObject, JS::HandleObject job, JS::HandleObject,
                                     JS::HandleObject) {
    if (!m_jobs.append(job)) {
        JS_ReportOutOfMemory(cx);
        return false;
    }
    return true;
}

void HostJobQueue::runJobs(JSContext* cx) {
    if (m_draining) return;
    m_draining = true;
    auto* m = js_impl(cx);
    JS::RootedObject job(cx);
    JS::RootedValue ignored(cx);
    // Jobs queued while draining are appended and run in this same pass.
    for (std::size_t i = 0; i < m_jobs.length(); ++i) {
        job = m_jobs[i];
        m_jobs[i].set(nullptr);
        JsRunning running(m->control);
        if (!JS::Call(cx, JS::UndefinedHandleValue, job, JS::HandleValueArray::empty(), &ignored)) {
            if (JS_IsExceptionPending(cx)) {
                JS_ClearPendingException(cx);
            } else if (m->kill == JsEngine::Impl::Kill::Time) {
                // The killed job was the rest of some async function or a timer's loop, which now
                // never goes on: ending the host says so instead of leaving a script that silently
                // lost part of itself.
                m->job_interrupted = true;
            }
        }
        if (m->out_of_memory || m->job_interrupted || m->control.stop.load()) break;
    }
    m_jobs.clear();
    m_draining = false;
}

std::string JsEngine::Impl::error_text() {
    if (!JS_IsExceptionPending(cx)) return std::string(kill == Kill::Memory ? k_js_out_of_memory : k_js_interrupted);
    JS::RootedValue exc(cx);
    if (!JS_GetPendingException(cx, &exc)) {
        JS_ClearPendingException(cx);
        return std::string(k_js_interrupted);
    }
    JS_ClearPendingException(cx);
    return value_text(exc);
}

std::string JsEngine::Impl::value_text(JS::HandleValue v) {
    // The engine reports running out of memory by throwing this bare string, which says nothing of
    // where it came from as "string: ...": it is the same end as the memory check's.
    if (v.isString()) {
        bool oom = false;
        if (JS_StringEqualsAscii(cx, v.toString(), "out of memory", &oom) && oom)
            return std::string(k_js_out_of_memory);
        JS_ClearPendingException(cx);
    }
    if (v.isObject()) {
        JS::RootedObject obj(cx, &v.toObject());
        js::ESClass cls = js::ESClass::Other;
        if (JS::GetBuiltinClass(cx, obj, &cls) && cls == js::ESClass::Error) {
            std::string text;
            JS::RootedValue part(cx);
            if (JS_GetProperty(cx, obj, "message", &part) && part.isString()) {
                if (auto s = js_utf8(cx, part.toString())) text = std::move(*s);
            }
            JS_ClearPendingException(cx);
            std::string stack;
            if (JS_GetProperty(cx, obj, "stack", &part) && part.isString()) {
                if (auto s = js_utf8(cx, part.toString())) stack = std::move(*s);
            }
            JS_ClearPendingException(cx);
            while (!stack.empty() && stack.back() == '\n') stack.pop_back();
            if (stack.empty()) {
                // A syntax error has no stack: its place in the source stands in.
                JS::RootedValue file(cx), line(cx), column(cx);
                if (JS_GetProperty(cx, obj, "fileName", &file) && file.isString() &&
                    JS_GetProperty(cx, obj, "lineNumber", &line) && line.isNumber() &&
                    JS_GetProperty(cx, obj, "columnNumber", &column) && column.isNumber()) {
                    if (auto f = js_utf8(cx, file.toString()); f && !f->empty())
                        stack = *f + ":" + std::to_string(static_cast<long long>(line.toNumber())) + ":" +
                                std::to_string(static_cast<long long>(column.toNumber()));
                }
                JS_ClearPendingException(cx);
            }
            return stack.empty() ? text : text + "\n" + stack;
        }
        JS_ClearPendingException(cx);
    }
    std::string text = js_type_name(cx, v);
    if (v.isBoolean()) {
        text += v.toBoolean() ? ": true" : ": false";
    } else if (v.isNumber() || v.isString()) {
        JS::RootedString s(cx, JS::ToString(cx, v));
        if (s) {
            if (auto u = js_utf8(cx, s)) text += ": " + *u;
        }
        JS_ClearPendingException(cx);
    }
    return text;
}

std::optional<JsPromiseId> JsEngine::Impl::keep_promise(JS::HandleObject promise) {
    const JsPromiseId id = next_promise++;
    promises.emplace(id, std::make_unique<JS::PersistentRootedObject>(cx, promise));
    return id;
}

JSObject* JsEngine::Impl::promise_of(JsPromiseId id) const {
    auto it = promises.find(id);
    return it == promises.end() ? nullptr : it->second->get();
}

bool JsEngine::Impl::over_memory() {
    if (!memory_info) return false;
    JS::RootedObject info(cx, *memory_info);
    JS::RootedValue bytes(cx);
    const bool read = JS_GetProperty(cx, info, "mallocBytes", &bytes);
    JS_ClearPendingException(cx);
    return read && bytes.isNumber() && bytes.toNumber() > static_cast<double>(limits.malloc_bytes);
}

std::optional<std::string> js_utf8(JSContext* cx, JSString* s) {
    JS::RootedString str(cx, s);
    JSLinearString* linear = JS_EnsureLinearString(cx, str);
    if (!linear) return std::nullopt;
    std::string out(JS::GetDeflatedUTF8StringLength(linear), '\0');
    const std::size_t n = JS::DeflateStringToUTF8Buffer(linear, mozilla::Span<char>(out.data(), out.size()));
    out.resize(n);
    return out;
}

std::string js_type_name(JSContext* cx, JS::HandleValue v) {
    if (v.isUndefined()) return "undefined";
    if (v.isNull()) return "null";
    if (v.isBoolean()) return "bool";
    if (v.isInt32()) return "int";
    if (v.isDouble()) return "float";
    if (v.isString()) return "string";
    if (v.isSymbol()) return "symbol";
    if (v.isBigInt()) return "big_int";
    if (!v.isObject()) return "Unknown type";
    JS::RootedObject obj(cx, &v.toObject());
    if (js::IsProxy(obj)) return "proxy";
    if (JS::IsPromiseObject(obj)) return "promise";
    if (JS_ObjectIsFunction(obj)) return JS::IsConstructor(obj) ? "constructor" : "function";
    bool array = false;
    if (JS::IsArrayObject(cx, obj, &array) && array) return "array";
    JS_ClearPendingException(cx);
    return "object";
}

std::string js_conversion_text(std::string_view found, std::string_view expected) {
    return "Error converting from js '" + std::string(found) + "' into type '" + std::string(expected) + "'";
}

bool js_throw_conversion(JSContext* cx, JS::HandleValue found, std::string_view expected) {
    const std::string text = js_conversion_text(js_type_name(cx, found), expected);
    JS_ReportErrorUTF8(cx, "%s", text.c_str());
    return false;
}

JsEngine::JsEngine(std::unique_ptr<Impl> impl) : m(std::move(impl)) {}

std::expected<std::unique_ptr<JsEngine>, std::string> JsEngine::create(JsHostFunctions& host, JsControl& control,
                                                                       const JsLimits& limits) {
    if (auto failed = js_process_init()) return std::unexpected("betik motoru başlatılamadı: " + *failed);
    auto impl = std::make_unique<Impl>(host, control, limits);
    JSContext* cx = JS_NewContext(limits.gc_heap_bytes);
    if (!cx) return std::unexpected(std::string("betik bağlamı oluşturulamadı"));
    ++g_live_contexts;
    impl->cx = cx;
    std::unique_ptr<JsEngine> engine(new JsEngine(std::move(impl)));
    Impl& m = *engine->m;
    JS_SetContextPrivate(cx, &m);
    JS_SetGCParameter(cx, JSGC_MAX_BYTES, limits.gc_heap_bytes);
    JS_SetGCParameter(cx, JSGC_MAX_NURSERY_BYTES, 1024 * 1024);
    // Collections start early enough for the memory check to see growth outside the heap.
    JS_SetGCParameter(cx, JSGC_MALLOC_THRESHOLD_BASE, 16);
    JS_SetNativeStackQuota(cx, limits.stack_quota);

    bool self_hosted = false;
    {
        auto& cache = self_hosted_cache();
        std::unique_lock lock(cache.mutex);
        if (cache.ready) {
            lock.unlock();
            self_hosted = JS::InitSelfHostedCode(cx, JS::SelfHostedCache(cache.bytes.data(), cache.bytes.size()));
        } else {
            lock.unlock();
            self_hosted = JS::InitSelfHostedCode(cx, nullptr, keep_self_hosted);
        }
    }
    if (!self_hosted) return std::unexpected(std::string("betik motorunun kendi kodu yüklenemedi"));

    m.jobs = std::make_unique<HostJobQueue>(cx);
    JS::SetJobQueue(cx, m.jobs.get());
    JS_AddInterruptCallback(cx, on_interrupt);
    JS_SetGCCallback(cx, on_gc, nullptr);
    JS::SetModuleResolveHook(JS_GetRuntime(cx), resolve_module);

    JS::RealmOptions options;
    options.creationOptions().setWeakRefsEnabled(JS::WeakRefSpecifier::EnabledWithoutCleanupSome);
    options.creationOptions().setSharedMemoryAndAtomicsEnabled(false);
    JS::RootedObject global(cx, JS_NewGlobalObject(cx, &k_global_class, nullptr, JS::FireOnNewGlobalHook, options));
    if (!global) return std::unexpected(m.error_text());
    m.global = std::make_unique<JS::PersistentRootedObject>(cx, global);
    m.realm.emplace(cx, global);
    JS::RootedObject info(cx, js::gc::NewMemoryInfoObject(cx));
    if (info) m.memory_info = std::make_unique<JS::PersistentRootedObject>(cx, info);
    JS_ClearPendingException(cx);
    return engine;
}

JsEngine::~JsEngine() {
    if (!m || !m->cx) return;
    m->promises.clear();
    m->memory_info.reset();
    m->entry_module.reset();
    m->sdk_module.reset();
    m->realm.reset();
    m->global.reset();
    m->jobs.reset();
    JS_DestroyContext(m->cx);
    --g_live_contexts;
}

std::optional<std::string> JsEngine::compile(std::string_view sdk_source, const std::string& entry_name,
                                             std::string_view entry_source) {
    JSContext* cx = m->cx;
    auto compile_one = [&](const char* name, std::string_view source) -> JSObject* {
        JS::CompileOptions options(cx);
        options.setFileAndLine(name, 1);
        JS::SourceText<mozilla::Utf8Unit> text;
        if (!text.init(cx, source.data(), source.size(), JS::SourceOwnership::Borrowed)) return nullptr;
        return JS::CompileModule(cx, options, text);
    };
    JS::RootedObject sdk(cx, compile_one(k_sdk_module_name, sdk_source));
    if (!sdk) return m->error_text();
    m->sdk_module = std::make_unique<JS::PersistentRootedObject>(cx, sdk);
    JS::RootedObject entry(cx, compile_one(entry_name.c_str(), entry_source));
    if (!entry) return m->error_text();
    m->entry_module = std::make_unique<JS::PersistentRootedObject>(cx, entry);
    return std::nullopt;
}

std::expected<JsPromiseId, std::string> JsEngine::evaluate_sdk() { return evaluate_module(*m, m->sdk_module.get()); }
std::expected<JsPromiseId, std::string> JsEngine::evaluate_entry() {
    return evaluate_module(*m, m->entry_module.get());
}

JsSettled JsEngine::settled(JsPromiseId id) const {
    JSObject* p = m->promise_of(id);
    if (!p) return JsSettled::Pending;
    JS::RootedObject promise(m->cx, p);
    switch (JS::GetPromiseState(promise)) {
        case JS::PromiseState::Fulfilled: return JsSettled::Fulfilled;
        case JS::PromiseState::Rejected: return JsSettled::Rejected;
        default: return JsSettled::Pending;
    }
}

std::string JsEngine::rejection_text(JsPromiseId id) {
    JSObject* p = m->promise_of(id);
    if (!p) return std::string(k_js_interrupted);
    JS::RootedObject promise(m->cx, p);
    JS::RootedValue reason(m->cx, JS::GetPromiseResult(promise));
    return m->value_text(reason);
}

std::expected<std::string, std::string> JsEngine::fulfilled_string(JsPromiseId id) {
    JSObject* p = m->promise_of(id);
    if (!p) return std::unexpected(js_conversion_text("undefined", "string"));
    JS::RootedObject promise(m->cx, p);
    JS::RootedValue value(m->cx, JS::GetPromiseResult(promise));
    if (!value.isString()) return std::unexpected(js_conversion_text(js_type_name(m->cx, value), "string"));
    auto text = js_utf8(m->cx, value.toString());
    if (!text) return std::unexpected(m->error_text());
    return std::move(*text);
}

void JsEngine::forget(JsPromiseId id) { m->promises.erase(id); }

void JsEngine::run_jobs() { m->jobs->runJobs(m->cx); }

void JsEngine::interrupt() { JS_RequestInterruptCallback(m->cx); }

bool JsEngine::out_of_memory() const { return m->out_of_memory; }

bool JsEngine::job_interrupted() const { return m->job_interrupted; }

}  // namespace velorn::app::ext
