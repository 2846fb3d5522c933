#pragma once
// The disk that the running transfers of the assistant's jobs may stage together. Each file may take
// up to its own bound, and as many jobs run at once: without a total their files could take that many
// times the bound of the cache folder. A transfer holds a lease that grows with the bytes it stages
// and gives them all back when it ends.

#include <cstdint>
#include <memory>
#include <mutex>

namespace velorn::app::agent::jobs {

inline constexpr std::uint64_t k_staged_total_limit = std::uint64_t{16} << 30;  // 16 GiB

class StagingBudget : public std::enable_shared_from_this<StagingBudget> {
  public:
    explicit StagingBudget(std::uint64_t total = k_staged_total_limit) : m_total(total) {}

    // Bytes of one transfer, on its own thread; given back by its destructor.
    class Lease {
      public:
        Lease() = default;
        Lease(Lease&& o) noexcept;
        Lease& operator=(Lease&&) = delete;
        ~Lease();
        // Takes `bytes` more, or nothing and false when the total would pass its bound. Without a
        // budget every growth is granted.
        bool grow(std::uint64_t bytes);

      private:
        friend class StagingBudget;
        explicit Lease(std::shared_ptr<StagingBudget> budget) : m_budget(std::move(budget)) {}
        std::shared_ptr<StagingBudget> m_budget;
        std::uint64_t m_held = 0;
    };

    Lease lease() { return Lease(shared_from_this()); }
    std::uint64_t total() const { return m_total; }

  private:
    const std::uint64_t m_total;
    std::mutex m_mutex;  // guards m_used
    std::uint64_t m_used = 0;
};

}  // namespace velorn::app::agent::jobs
