#include "core/src/link/caps_registry/platform_record.hpp"

#include <mutex>

#include "core/src/ctx/spawn.hpp"

namespace velorn::core::link::caps_registry {
namespace {

struct VendorName {
    std::uint16_t id;
    const char* name;
};
constexpr VendorName k_vendors[] = {
    {0x1002, "amd"}, {0x1022, "amd"}, {0x106B, "apple"}, {0x10DE, "nvidia"},
    {0x17CB, "qualcomm"}, {0x5143, "qualcomm"}, {0x8086, "intel"},
};
constexpr const char* k_vendor_rank[] = {"nvidia", "amd", "qualcomm", "intel", "apple"};

struct InfoSlot {
    std::mutex mutex;
    std::shared_ptr<const platform::SystemInfo> info;
};
InfoSlot& info_slot() {
    static InfoSlot* s = new InfoSlot();  // process-wide, never freed
    return *s;
}

}  // namespace

std::string kernel_version_text(std::string_view release) {
    std::string out;
    int parts = 0;
    while (parts < 3 && !release.empty() && release.front() >= '0' && release.front() <= '9') {
        std::size_t n = 0;
        while (n < release.size() && release[n] >= '0' && release[n] <= '9') ++n;
        if (parts > 0) out += '.';
        out.append(release.substr(0, n));
        ++parts;
        release.remove_prefix(n);
        if (!release.starts_with('.')) break;
        release.remove_prefix(1);
    }
    return out;
}

std::optional<std::string> gpu_vendor_name(const std::vector<std::uint16_t>& vendors) {
    for (const char* wanted : k_vendor_rank) {
        for (std::uint16_t id : vendors)
            for (const auto& v : k_vendors)
                if (v.id == id && std::string_view(v.name) == wanted) return std::string(wanted);
    }
    return std::nullopt;
}

PlatformInfo platform_describe(const platform::SystemFacts& facts) {
    PlatformInfo info;
    info.os = "linux";
    info.os_version = kernel_version_text(facts.kernel_release);
    info.arch = facts.machine;
    info.session = facts.session_type;
    info.desktop = facts.desktop;
    info.gpu = gpu_vendor_name(facts.display_vendors);
    return info;
}

std::int64_t unix_now_ms(const Clock& clock) { return std::max<std::int64_t>(0, clock.unix_millis()); }

CapsRecord probe_platform_caps(const std::vector<std::shared_ptr<CapProbe>>& probes, const PlatformInfo& platform,
                               const HostContext& host, std::string app_version, std::int64_t checked_at,
                               bool fresh) {
    ProbeContext context;
    context.platform = platform;
    context.env = host;
    context.fresh = fresh;
    CapsRecord record;
    record.schema = k_caps_schema;
    record.app_version = std::move(app_version);
    record.platform = platform;
    record.checked_at = checked_at;
    for (const auto& probe : probes) {
        Cap cap = probe_failed_cap();
        try {
            cap = probe->probe(context);
        } catch (...) {
            // A failing probe costs only its own feature.
        }
        record.features[probe->feature()] = std::move(cap);
    }
    return record;
}

void set_system_info(std::shared_ptr<const platform::SystemInfo> info) {
    InfoSlot& s = info_slot();
    std::lock_guard lock(s.mutex);
    if (!s.info) s.info = std::move(info);
}

std::shared_ptr<const platform::SystemInfo> system_info() {
    InfoSlot& s = info_slot();
    std::lock_guard lock(s.mutex);
    return s.info;
}

namespace {

CapsRecord build_record(session::LinkState& state, const HostContext& host, const Clock& clock, bool fresh = false) {
    const auto info = system_info();
    const PlatformInfo platform = platform_describe(info ? info->facts() : platform::SystemFacts{});
    return probe_platform_caps(state.probes(), platform, host, k_app_version, unix_now_ms(clock), fresh);
}

}  // namespace

CapsRecord local_platform_info(session::LinkState& state, const HostContext& host, const Clock& clock) {
    CapsRecord record = build_record(state, host, clock);
    state.cache_local_record(record);
    return record;
}

ctx::Pending<CapsRecord> caps_check_job(HostContext host, bool fresh) {
    return ctx::core_spawn_blocking([host = std::move(host), fresh] {
        auto state = session::session_registry();
        return build_record(*state, host, SystemClock::instance(), fresh);
    });
}

}  // namespace velorn::core::link::caps_registry
