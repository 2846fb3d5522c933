#include "app/src/transfer/upload/progress.hpp"

#include <nlohmann/json.hpp>

#include "core/src/base/json_strict.hpp"

namespace velorn::app::transfer::upload {

nlohmann::ordered_json upload_progress_json(const std::string& id, std::uint64_t sent, std::uint64_t total,
                                            std::string_view phase, std::optional<Groups> groups) {
    nlohmann::ordered_json j;
    j["id"] = id;
    j["sent"] = sent;
    j["total"] = total;
    j["phase"] = phase;
    if (groups) {
        j["forwardedGroups"] = groups->first;
        j["totalGroups"] = groups->second;
    }
    return j;
}

void MergingIds::add(const std::string& id, const void* owner) {
    std::lock_guard lock(m_mutex);
    m_ids.emplace(id, owner);
}
void MergingIds::remove(const std::string& id, const void* owner) {
    std::lock_guard lock(m_mutex);
    m_ids.erase({id, owner});
}
bool MergingIds::contains(const std::string& id) const {
    std::lock_guard lock(m_mutex);
    auto it = m_ids.lower_bound({id, nullptr});
    return it != m_ids.end() && it->first == id;
}

UploadProgressReporter::UploadProgressReporter(EventSink emit, MergingIds& merging, const Clock& clock,
                                               std::string id, std::uint64_t total, std::uint64_t sent)
    : m_emit(std::move(emit)),
      m_merging(merging),
      m_clock(clock),
      m_id(std::move(id)),
      m_total(total),
      m_sent(sent),
      m_last(clock.now() - std::chrono::seconds(1)) {}

UploadProgressReporter::~UploadProgressReporter() { m_merging.remove(m_id, this); }

void UploadProgressReporter::report(std::uint64_t value, bool force) {
    std::lock_guard lock(m_mutex);
    const auto now = m_clock.now();
    if (!force && (now < m_last || now - m_last < std::chrono::milliseconds(200))) return;
    m_last = now;
    if (m_emit) m_emit("upload://progress", upload_progress_json(m_id, std::min(value, m_total), m_total, "send", {}));
}

void UploadProgressReporter::add_sent(std::uint64_t n) { report(m_sent.fetch_add(n) + n, false); }

void UploadProgressReporter::take_back(std::uint64_t n) {
    std::uint64_t cur = m_sent.load();
    while (!m_sent.compare_exchange_weak(cur, cur > n ? cur - n : 0)) {
    }
    report(cur > n ? cur - n : 0, true);
}

void UploadProgressReporter::merging_begin(std::optional<Groups> groups) {
    m_merging.add(m_id, this);
    std::lock_guard lock(m_mutex);
    if (groups) m_groups = groups;
    if (m_emit) m_emit("upload://progress", upload_progress_json(m_id, m_total, m_total, "commit", m_groups));
}

void UploadProgressReporter::merging_end(std::uint64_t missing) {
    m_merging.remove(m_id, this);
    {
        std::lock_guard lock(m_mutex);
        m_groups.reset();
    }
    const std::uint64_t value = missing > m_total ? 0 : m_total - missing;
    m_sent.store(value);
    report(value, true);
}

std::optional<Groups> read_merge_groups(std::string_view body) {
    auto parsed = parse_json(body);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const auto f = parsed->find("forwardedGroups");
    const auto t = parsed->find("totalGroups");
    if (f == parsed->end() || t == parsed->end()) return std::nullopt;
    const auto non_negative = [](const nlohmann::json& v) {
        return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
    };
    if (!non_negative(*f) || !non_negative(*t)) return std::nullopt;
    const auto total = t->get<std::uint64_t>();
    if (total == 0) return std::nullopt;
    return Groups{std::min(f->get<std::uint64_t>(), total), total};
}

std::optional<nlohmann::ordered_json> MultipartProgress::on_read(std::uint64_t sent) {
    if (sent - m_reported < 1'048'576 && sent < m_total) return std::nullopt;
    m_reported = sent;
    return upload_progress_json(m_id, sent, m_total, sent >= m_total ? "commit" : "send", {});
}

}  // namespace velorn::app::transfer::upload
