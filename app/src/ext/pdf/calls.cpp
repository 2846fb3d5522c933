#include "app/src/ext/pdf/calls.hpp"

#include <boost/asio/steady_timer.hpp>
#include <set>

#include "app/src/ext/mod/install_access.hpp"
#include "app/src/ext/pdf/document.hpp"
#include "app/src/lib/app.hpp"
#include "core/src/base/random_id.hpp"
#include "core/src/ctx/blocking_pool.hpp"
#include "core/src/secret_store/base64.hpp"

namespace velorn::app::ext {
namespace {

using OJson = nlohmann::ordered_json;

enum class PdfJobKind { Info, Text, Render };

struct PdfJobInput {
    PdfJobKind kind = PdfJobKind::Info;
    std::uint64_t page = 0;
    float scale = 1.0f;
    std::optional<float> max_width;
    bool webp = false;
};

PdfJobInput pdf_job_input(const std::string& method, const OJson& args) {
    PdfJobInput in;
    in.kind = method == "pdf.text" ? PdfJobKind::Text : method == "pdf.render" ? PdfJobKind::Render : PdfJobKind::Info;
    if (!args.is_object()) return in;
    if (auto it = args.find("page"); it != args.end() && it->is_number_unsigned()) in.page = it->get<std::uint64_t>();
    if (auto it = args.find("scale"); it != args.end() && it->is_number()) in.scale = static_cast<float>(it->get<double>());
    if (auto it = args.find("maxWidth"); it != args.end() && it->is_number())
        in.max_width = static_cast<float>(it->get<double>());
    if (auto it = args.find("format"); it != args.end() && it->is_string()) in.webp = it->get_ref<const std::string&>() == "webp";
    return in;
}

BridgeOutcome pdf_job_run(const PdfSource& source, const PdfJobInput& in, const std::atomic<bool>& cancel) {
    const auto cancelled = [] { return bridge_fail("timeout", "PDF işleme iptal edildi"); };
    if (cancel) return cancelled();
    auto doc = PdfDocument::load(*source.data, source.password);
    if (!doc) return std::unexpected(std::move(doc.error()));
    switch (in.kind) {
        case PdfJobKind::Info: return (*doc)->info(cancel);
        case PdfJobKind::Text:
            if (cancel) return cancelled();
            return (*doc)->page_text(in.page, cancel);
        case PdfJobKind::Render: {
            if (cancel) return cancelled();
            auto page = (*doc)->render_page(in.page, in.scale, in.max_width, in.webp, cancel);
            if (!page) return std::unexpected(std::move(page.error()));
            OJson out = OJson::object();
            out["base64"] = core::secret_store::b64_encode(
                std::span(reinterpret_cast<const std::uint8_t*>(page->bytes.data()), page->bytes.size()));
            out["width"] = page->width;
            out["height"] = page->height;
            out["contentType"] = in.webp ? "image/webp" : "image/png";
            return out;
        }
    }
    return bridge_fail("pdf_failed", "PDF işlenemedi");
}

// Registers an opened document and closes the extension's oldest ones past 4 documents or 200 MiB
// (the newest always stays).
std::string pdf_register(PdfState& state, const std::string& ext_id, const PdfSource& source) {
    std::string doc_id = random_hex_id();
    auto& r = state.registry;
    std::lock_guard lock(r.mutex);
    PdfKey key{ext_id, doc_id};
    std::erase(r.lru, key);
    r.map[key] = PdfDocEntry{source.data, source.password};
    r.lru.push_back(key);
    for (;;) {
        std::vector<PdfKey> mine;
        std::uint64_t sum = 0;
        for (const auto& k : r.lru) {
            if (k.first != ext_id) continue;
            mine.push_back(k);
            sum += r.map.at(k).data->size();
        }
        if (mine.size() <= 1 || (sum <= k_pdf_docs_bytes_max && mine.size() <= k_pdf_docs_max)) break;
        r.map.erase(mine.front());
        std::erase(r.lru, mine.front());
    }
    return doc_id;
}

// One call from its queueing to its answer: it waits for one of the two job threads (the job queue is
// the line, first come, first served), then for its job. Neither wait holds a thread of the blocking
// pool, which the whole application shares: the timers end the waits.
struct PdfCall {
    enum class Phase { Queued, Running, Answered };
    PdfCall(boost::asio::io_context& io, PdfSource s, PdfJobInput i, std::string m, std::string ext, BridgeDone d)
        : source(std::move(s)), in(i), method(std::move(m)), ext_id(std::move(ext)), done(std::move(d)),
          slot_timer(io), job_timer(io) {}
    std::mutex mutex;
    Phase phase = Phase::Queued;
    PdfSource source;  // the job owns it while the call runs; its reservation goes back before the answer
    PdfJobInput in;
    std::string method;
    std::string ext_id;
    std::optional<BridgeDone> done;  // taken by whichever ends the call
    std::atomic<bool> cancel{false};
    boost::asio::steady_timer slot_timer;  // armed once, before the job is queued
    boost::asio::steady_timer job_timer;   // armed once, by the job thread as the job starts
};

// A wait of the call ran out: when it is still in `phase`, it is answered with the error. A call that
// never got its job thread gives its reservation back; a running job is told to stop.
void pdf_call_expire(PdfCall& call, PdfCall::Phase phase, const char* code, const char* message) {
    std::optional<BridgeDone> done;
    {
        std::lock_guard lock(call.mutex);
        if (call.phase != phase) return;
        call.phase = PdfCall::Phase::Answered;
        if (phase == PdfCall::Phase::Queued) call.source.reservation.release();
        call.cancel = true;
        done = std::move(call.done);
    }
    if (done) done->set(bridge_fail(code, message));
}

// On a job thread: the call's job, unless its wait for the slot ran out already.
void pdf_call_run(const std::shared_ptr<PdfCall>& call, const std::weak_ptr<PdfState>& weak) {
    {
        std::lock_guard lock(call->mutex);
        if (call->phase != PdfCall::Phase::Queued) {
            call->source.reservation.release();
            call->source.data.reset();
            return;
        }
        call->phase = PdfCall::Phase::Running;
        auto state = weak.lock();
        call->job_timer.expires_after(state ? state->limits.job_wait : std::chrono::milliseconds(10'000));
        call->job_timer.async_wait([call](const boost::system::error_code&) {
            pdf_call_expire(*call, PdfCall::Phase::Running, "timeout", "PDF işleme zaman aşımına uğradı");
        });
    }
    BridgeOutcome outcome = bridge_fail("pdf_failed", "PDF işlenemedi");
    try {
        outcome = pdf_job_run(call->source, call->in, call->cancel);
    } catch (...) {
    }
    std::optional<BridgeDone> done;
    {
        std::lock_guard lock(call->mutex);
        call->source.reservation.release();
        if (call->phase == PdfCall::Phase::Running) {
            call->phase = PdfCall::Phase::Answered;
            done = std::move(call->done);
        }
    }
    if (done) {
        auto state = weak.lock();
        if (outcome && call->method == "pdf.open" && state)
            (*outcome)["docId"] = pdf_register(*state, call->ext_id, call->source);
        done->set(std::move(outcome));
    }
    // Answered: the timers still waiting find nothing to do and hold no document.
    call->source.data.reset();
    call->source.password.reset();
}

void pdf_call_queue(lib::App& app, const std::shared_ptr<PdfState>& state, std::string ext_id, std::string method,
                    const OJson& args, BridgeDone done) {
    auto source = pdf_resolve_source(state, ext_id, args);
    if (!source) {
        done.set(std::unexpected(std::move(source.error())));
        return;
    }
    auto call = std::make_shared<PdfCall>(app.runtime().io(), std::move(*source), pdf_job_input(method, args),
                                          std::move(method), std::move(ext_id), std::move(done));
    call->slot_timer.expires_after(state->limits.slot_wait);
    call->slot_timer.async_wait([call](const boost::system::error_code&) {
        pdf_call_expire(*call, PdfCall::Phase::Queued, "busy", "PDF işleri meşgul; biraz sonra yeniden dene");
    });
    std::weak_ptr<PdfState> weak = state;
    state->post_job([call, weak] { pdf_call_run(call, weak); });
}

}  // namespace

BridgeResult<PdfSource> pdf_resolve_source(const std::shared_ptr<PdfState>& state, const std::string& ext_id,
                                           const OJson& args) {
    const auto busy = [] { return bridge_fail("busy", "Çok fazla PDF işi bekliyor; öncekiler bitince yeniden dene"); };
    if (!args.is_object()) return bridge_fail("bad_request", "PDF baytları ya da docId gerekli");
    if (auto it = args.find("docId"); it != args.end() && it->is_string()) {
        auto& r = state->registry;
        std::lock_guard lock(r.mutex);
        const PdfKey key{ext_id, it->get<std::string>()};
        auto found = r.map.find(key);
        if (found == r.map.end()) return bridge_fail("not_found", "PDF oturumu yok (kapatıldı ya da düştü)");
        std::erase(r.lru, key);
        r.lru.push_back(key);
        auto reservation = pdf_reserve(state, ext_id, 1);
        if (!reservation) return busy();
        return PdfSource{found->second.data, found->second.password, std::move(*reservation)};
    }
    if (auto it = args.find("base64"); it != args.end() && it->is_string()) {
        const auto& text = it->get_ref<const std::string&>();
        if (text.size() > k_pdf_b64_max) return bridge_fail("too_large", "PDF 100 MB'tan büyük");
        auto reservation = pdf_reserve(state, ext_id, (text.size() / 4) * 3);
        if (!reservation) return busy();
        auto bytes = core::secret_store::b64_decode(text);
        if (!bytes) return bridge_fail("bad_request", "base64 geçersiz");
        auto data = std::make_shared<const std::string>(bytes->begin(), bytes->end());
        std::optional<std::string> password;
        if (auto pw = args.find("password"); pw != args.end() && pw->is_string()) password = pw->get<std::string>();
        return PdfSource{std::move(data), std::move(password), std::move(*reservation)};
    }
    return bridge_fail("bad_request", "PDF baytları ya da docId gerekli");
}

void pdf_forget_gone_extensions(lib::App& app, PdfState& state) {
    auto ext = app.states().get<ExtState>();
    if (!ext) return;
    std::set<std::string> usable;
    {
        std::lock_guard lock(ext->mutex);
        for (const auto& [id, e] : ext->registry)
            if (ext_install_usable(e)) usable.insert(id);
    }
    auto& r = state.registry;
    std::lock_guard lock(r.mutex);
    std::erase_if(r.map, [&](const auto& kv) { return !usable.contains(kv.first.first); });
    std::erase_if(r.lru, [&](const PdfKey& k) { return !usable.contains(k.first); });
}

void ext_pdf_method(lib::App& app, const BridgeCall& call, BridgeDone done) {
    auto state = app.states().get<PdfState>();
    const std::string& m = call.method;
    if (!state) {
        done.set(std::unexpected(bridge_unsupported(m, "PDF belgeleri")));
        return;
    }
    if (m != "pdf.open" && m != "pdf.info" && m != "pdf.render" && m != "pdf.text" && m != "pdf.close") {
        done.set(bridge_fail("unknown_method", "bilinmeyen yöntem: " + m));
        return;
    }
    pdf_forget_gone_extensions(app, *state);
    if (m == "pdf.close") {
        std::string doc_id;
        if (call.args.is_object() && call.args.contains("docId") && call.args["docId"].is_string())
            doc_id = call.args["docId"].get<std::string>();
        auto& r = state->registry;
        std::lock_guard lock(r.mutex);
        const PdfKey key{call.ext_id, doc_id};
        r.map.erase(key);
        std::erase(r.lru, key);
        done.set(nullptr);
        return;
    }
    // The source is read on the blocking pool (a document sent along is decoded there); the waits that
    // follow hold no thread.
    lib::App* a = &app;
    auto job = [a, state, ext_id = call.ext_id, m, args = call.args, done = std::move(done)]() mutable {
        pdf_call_queue(*a, state, std::move(ext_id), m, args, std::move(done));
    };
    (void)app.runtime().blocking().post(std::move(job));
}

void pdf_setup(lib::App& app) { app.states().manage(std::make_shared<PdfState>()); }

}  // namespace velorn::app::ext
