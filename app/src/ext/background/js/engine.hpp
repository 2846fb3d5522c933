#pragma once
// The script engine of one background host behind a plain interface: the engine's own headers stay in
// the js_*.cpp units of this folder. One JsEngine per host thread, made, used and destroyed on that
// thread; only JsControl and JsEngine::interrupt are touched from other threads (the watchdog).
//
// Promises the engine hands out or settles for the host are named by ids; an id stays valid until
// forget() or until the engine goes.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velorn::app::ext {

using JsPromiseId = std::uint64_t;

// The two texts of one __vl_call, or which of them was past its bound (128 UTF-16 units of method
// name, 32 Mi units of argument text, or more argument text than the host holds room for) and so never
// copied; nothing is copied of a call the host has no room for.
// __vl_sleep timers one background may have pending at once; one more throws `too_many_timers`.
inline constexpr std::size_t k_bg_pending_sleeps_max = 4096;

struct JsCallText {
    std::string method;
    std::string args_json;
    std::size_t args_units = 0;  // the argument text's length in the engine
    bool method_too_long = false;
    bool args_too_large = false;
    bool args_over_budget = false;
    bool no_room = false;
};

// The host functions' side in the host. Called on the host thread from inside the script's call; each
// must return at once (work goes onto the host's own loop).
class JsHostFunctions {
  public:
    virtual ~JsHostFunctions() = default;
    // __vl_call(method, argsJson): the host settles `promise` with resolve_text later.
    virtual void call(JsPromiseId promise, JsCallText call) = 0;
    // Whether the host takes one more call now; asked before the call's texts are copied out.
    virtual bool call_room() const = 0;
    // Whether the host takes `units` more of argument text beside what its pending calls hold.
    virtual bool args_room(std::size_t units) const = 0;
    // Whether the host takes one more pending __vl_sleep now.
    virtual bool sleep_room() const = 0;
    // __vl_sleep(ms, tag), ms already clamped to 0..2^31-1: the host resolves `promise` with
    // resolve_undefined once the time has passed. A tag (the SDK's timer id) lets __vl_wake end it.
    virtual void sleep(JsPromiseId promise, std::uint32_t ms, std::optional<std::uint64_t> tag) = 0;
    // __vl_wake(tag): the pending sleep of that tag gives its place back and resolves soon after.
    virtual void wake(std::uint64_t tag) = 0;
    // __vl_log(text), the text cut to its first 2,000 characters.
    virtual void log(std::string text) = 0;
};

// What decides whether running script code may go on; read by the engine's interrupt handler.
struct JsControl {
    // The host thread's CPU time, in milliseconds, at which script code last started or resumed
    // (js_run_clock_ms): the budget counts what the script itself ran, so a busy machine, which only
    // gives it less of a core, does not end it early.
    std::atomic<std::int64_t> resume_mark_ms{0};
    // Script code is running now (the watchdog leaves idle hosts alone).
    std::atomic<bool> executing{false};
    // The host is being torn down: whatever runs ends at the next check.
    std::atomic<bool> stop{false};
    // The watchdog asks for a look at the memory outside the heap (while script code runs).
    std::atomic<bool> memory_check{false};
};

inline constexpr std::int64_t k_js_run_budget_ms = 5000;

struct JsLimits {
    std::uint32_t gc_heap_bytes = 32u * 1024 * 1024;
    // Memory the engine keeps outside its heap for script values (element storage, string characters,
    // buffer contents): checked after each collection; past it the script is ended.
    std::size_t malloc_bytes = 64u * 1024 * 1024;
    // One allocation of the engine's library; larger ones fail as they are asked for. Four times the cap:
    // the engine's passing buffers run ahead of what they hold (JSON.stringify sets aside six characters
    // for each one of a string, rounded up to a power of two, and gives back what it did not use).
    std::size_t single_alloc_bytes = 256u * 1024 * 1024;
    std::size_t stack_quota = 1024 * 1024;
};

enum class JsSettled { Pending, Fulfilled, Rejected };

// Why a step failed without a script exception.
inline constexpr std::string_view k_js_interrupted = "InternalError: interrupted";
inline constexpr std::string_view k_js_out_of_memory = "InternalError: out of memory";

// The CPU time of the calling thread in milliseconds: the clock of the marks and of the budget, read
// on the host thread only.
std::int64_t js_run_clock_ms();

class JsEngine {
  public:
    // The context of the calling thread (one per thread), with the limits, the interrupt handler and a
    // global holding only the allowed standard classes. The error is the engine's description.
    static std::expected<std::unique_ptr<JsEngine>, std::string> create(JsHostFunctions& host, JsControl& control,
                                                                        const JsLimits& limits);
    ~JsEngine();
    JsEngine(const JsEngine&) = delete;
    JsEngine& operator=(const JsEngine&) = delete;

    // Compiles the SDK as the module "velorn:sdk" and the entry as the module `entry_name`. An import
    // resolves to "velorn:sdk" only. The error is the script error text.
    std::optional<std::string> compile(std::string_view sdk_source, const std::string& entry_name,
                                       std::string_view entry_source);
    // __vl_call (length 2), __vl_sleep and __vl_log (length 1) on the global object.
    std::optional<std::string> install_host_functions();
    // Evaluates the SDK (first) or the entry module; the promise of its evaluation.
    std::expected<JsPromiseId, std::string> evaluate_sdk();
    std::expected<JsPromiseId, std::string> evaluate_entry();

    JsSettled settled(JsPromiseId id) const;
    // The rejection's error text.
    std::string rejection_text(JsPromiseId id);
    // The fulfilment value when it is a string, else the conversion description.
    std::expected<std::string, std::string> fulfilled_string(JsPromiseId id);
    void forget(JsPromiseId id);

    // The event step's call: __vl_emit(name, json), its result released unread. The failure text.
    std::optional<std::string> emit(const std::string& name, const std::string& payload_json);
    // The invocation step's call: __vl_invoke(name, json), which must give a promise.
    std::expected<JsPromiseId, std::string> invoke(const std::string& name, const std::string& args_json);

    // Settles a promise of __vl_call with the envelope text, of __vl_sleep with undefined. Unknown ids
    // (the script's host went on without them) do nothing.
    void resolve_text(JsPromiseId id, std::string_view text);
    void resolve_undefined(JsPromiseId id);

    // Runs the pending promise jobs until none is left.
    void run_jobs();

    // Any thread: asks running script code to consult the interrupt handler.
    void interrupt();
    // The memory check ended the script: the host is done for.
    bool out_of_memory() const;
    // The watchdog ended a promise job (a timer, an interval, a call's answer, any awaited
    // continuation): the host is done for, as for a script stuck at its top level.
    bool job_interrupted() const;

    // The engine units' own state.
    struct Impl;

  private:
    explicit JsEngine(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m;
};

// Process set-up of the engine, done once before the first context (the JIT stays off). Later calls
// return the first outcome. The engine is shut down at process exit once no context is left.
std::optional<std::string> js_process_init();

}  // namespace velorn::app::ext
