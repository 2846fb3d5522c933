#pragma once
// Inside the engine units only (engine.cpp, natives.cpp): the engine's headers and the state of
// one context. Nothing else includes this file.

#include <jsapi.h>
#include <jsfriendapi.h>

#include <js/Array.h>
#include <js/BuildId.h>
#include <js/CallAndConstruct.h>
#include <js/CharacterEncoding.h>
#include <js/Class.h>
#include <js/CompilationAndEvaluation.h>
#include <js/ContextOptions.h>
#include <js/Conversions.h>
#include <js/ArrayBuffer.h>
#include <js/Exception.h>
#include <js/GCAPI.h>
#include <js/GCVector.h>
#include <js/GlobalObject.h>
#include <js/Initialization.h>
#include <js/Interrupt.h>
#include <js/Modules.h>
#include <js/Object.h>
#include <js/Promise.h>
#include <js/PropertyAndElement.h>
#include <js/Proxy.h>
#include <js/RealmOptions.h>
#include <js/SourceText.h>
#include <js/Stack.h>
#include <js/String.h>
#include <mozilla/Utf8.h>

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "app/src/ext/background/js/alloc_ceiling.hpp"
#include "app/src/ext/background/js/engine.hpp"

namespace velorn::app::ext {

// The job queue of a host: promise reactions wait here until the host drains them.
class HostJobQueue final : public JS::JobQueue {
  public:
    explicit HostJobQueue(JSContext* cx) : m_jobs(cx) {}
    JSObject* getIncumbentGlobal(JSContext* cx) override;
    bool enqueuePromiseJob(JSContext* cx, JS::HandleObject promise, JS::HandleObject job,
                           JS::HandleObject allocation_site, JS::HandleObject incumbent_global) override;
    void runJobs(JSContext* cx) override;
    bool empty() const override { return m_jobs.empty(); }
    js::UniquePtr<SavedJobQueue> saveJobQueue(JSContext*) override { return nullptr; }

  private:
    JS::PersistentRooted<JS::GCVector<JSObject*, 0, js::SystemAllocPolicy>> m_jobs;
    bool m_draining = false;
};

struct JsEngine::Impl {
    Impl(JsHostFunctions& h, JsControl& c, const JsLimits& l)
        : host(h), control(c), limits(l), ceiling(l.single_alloc_bytes) {}

    JsHostFunctions& host;
    JsControl& control;
    JsLimits limits;
    // One allocation of the engine stays within limits.single_alloc_bytes; on the host thread, for the
    // context's life.
    JsAllocCeiling ceiling;
    JSContext* cx = nullptr;
    std::unique_ptr<HostJobQueue> jobs;
    std::unique_ptr<JS::PersistentRootedObject> global;
    std::unique_ptr<JS::PersistentRootedObject> sdk_module;
    std::unique_ptr<JS::PersistentRootedObject> entry_module;
    std::unique_ptr<JS::PersistentRootedObject> memory_info;
    std::optional<JSAutoRealm> realm;
    std::unordered_map<JsPromiseId, std::unique_ptr<JS::PersistentRootedObject>> promises;
    JsPromiseId next_promise = 1;

    enum class Kill { None, Time, Stop, Memory };
    Kill kill = Kill::None;
    bool memory_check_due = false;  // a collection ended: check the memory at the next interrupt
    bool out_of_memory = false;
    // A promise job ran past its budget: the script lost that continuation (a timer's, an interval's
    // or a call answer's), so what it runs on is no longer whole.
    bool job_interrupted = false;

    // The text of the failure of the operation that just returned false.
    std::string error_text();
    // The text of a thrown or rejected value.
    std::string value_text(JS::HandleValue v);
    // A new promise kept under an id.
    std::optional<JsPromiseId> keep_promise(JS::HandleObject promise);
    JSObject* promise_of(JsPromiseId id) const;
    bool over_memory();
};

inline JsEngine::Impl* js_impl(JSContext* cx) { return static_cast<JsEngine::Impl*>(JS_GetContextPrivate(cx)); }

// Marks script code as running for the watchdog while it lives.
class JsRunning {
  public:
    explicit JsRunning(JsControl& c) : m_control(c), m_outer(c.executing.exchange(true)) {}
    ~JsRunning() { m_control.executing.store(m_outer); }
    JsRunning(const JsRunning&) = delete;
    JsRunning& operator=(const JsRunning&) = delete;

  private:
    JsControl& m_control;
    bool m_outer;
};

// UTF-8 of a string; lone surrogates become U+FFFD. Empty when the engine fails (its error pending).
std::optional<std::string> js_utf8(JSContext* cx, JSString* s);
// The type word of the conversion descriptions ("int", "string", "function", "promise", ...).
std::string js_type_name(JSContext* cx, JS::HandleValue v);
// "Error converting from js '<found>' into type '<expected>'".
std::string js_conversion_text(std::string_view found, std::string_view expected);
// Throws that description as an Error in the context.
bool js_throw_conversion(JSContext* cx, JS::HandleValue found, std::string_view expected);

}  // namespace velorn::app::ext
