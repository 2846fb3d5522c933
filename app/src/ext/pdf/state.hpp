#pragma once
// The PDF documents of extensions: the open documents (bytes and password only, never a parsed
// document) with their recent-use queue, the budget of input that pending jobs hold, and the two job
// threads ("ext-pdf") that every PDF call of the process shares. Lock order: registry, then budget.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velorn::app::ext {

inline constexpr std::uint64_t k_pdf_budget_ext = 209'715'200;
inline constexpr std::uint64_t k_pdf_budget_total = 419'430'400;
inline constexpr std::size_t k_pdf_docs_max = 4;
inline constexpr std::uint64_t k_pdf_docs_bytes_max = 209'715'200;

using PdfKey = std::pair<std::string, std::string>;  // extension id, document id

struct PdfDocEntry {
    std::shared_ptr<const std::string> data;  // shared with running jobs, never changed
    std::optional<std::string> password;
};

class PdfState;

// Bytes of the budget held by one call; given back once, when it is destroyed.
class PdfReservation {
  public:
    PdfReservation(std::shared_ptr<PdfState> state, std::string ext_id, std::uint64_t bytes)
        : m_state(std::move(state)), m_ext_id(std::move(ext_id)), m_bytes(bytes) {}
    PdfReservation(PdfReservation&& o) noexcept = default;
    PdfReservation& operator=(PdfReservation&&) = delete;
    PdfReservation(const PdfReservation&) = delete;
    ~PdfReservation() { release(); }
    // Gives the bytes back now; later calls and the destructor do nothing.
    void release();
    std::uint64_t bytes() const { return m_bytes; }

  private:
    std::weak_ptr<PdfState> m_state;  // a state gone has nothing to give back to
    std::string m_ext_id;
    std::uint64_t m_bytes = 0;
};

class PdfState : public std::enable_shared_from_this<PdfState> {
  public:
    PdfState();
    // Stops the job threads; queued jobs are dropped unanswered. The last holder may be a job itself (a
    // reservation given back, a call answered): its thread ends on its own once that job returns.
    ~PdfState();
    PdfState(const PdfState&) = delete;
    PdfState& operator=(const PdfState&) = delete;

    struct Registry {
        std::mutex mutex;
        std::map<PdfKey, PdfDocEntry> map;
        std::deque<PdfKey> lru;  // least recently used first
    } registry;

    struct Budget {
        std::mutex mutex;
        std::map<std::string, std::uint64_t, std::less<>> per_ext;
        std::uint64_t total = 0;
    } budget;

    // How long a call waits for a job thread (two jobs at a time in the whole process), then for its job.
    struct Limits {
        std::chrono::milliseconds slot_wait{30'000};
        std::chrono::milliseconds job_wait{10'000};
    } limits;

    // Queues a job on the job threads, which take them in order.
    void post_job(std::function<void()> job);

  private:
    // Shared with the job threads, which may outlive the state by the rest of their job.
    struct Jobs {
        std::mutex mutex;
        std::condition_variable_any ready;
        std::deque<std::function<void()>> queue;
    };
    std::shared_ptr<Jobs> m_jobs = std::make_shared<Jobs>();
    std::vector<std::jthread> m_workers;
};

// Adds `bytes` to the extension's and the total reservation; none (busy) past 200 MiB for one
// extension or 400 MiB in all.
std::optional<PdfReservation> pdf_reserve(const std::shared_ptr<PdfState>& state, const std::string& ext_id,
                                          std::uint64_t bytes);

}  // namespace velorn::app::ext
