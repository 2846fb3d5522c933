#include "app/src/programs/ui/runtime_store.hpp"

#include <fcntl.h>
#include <sys/types.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "core/src/base/json_strict.hpp"
#include "core/src/fs/atomic_write.hpp"
#include "core/src/fs/state_file.hpp"
#include "core/src/fs/unique_fd.hpp"

namespace velorn::app::programs::ui {
namespace {

namespace fs = std::filesystem;

bool read_id_set(const nlohmann::json& j, const char* key, std::set<std::string>& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_array()) return false;
    for (const auto& v : *it) {
        if (!v.is_string()) return false;
        out.insert(v.get<std::string>());
    }
    return true;
}

Result<RtStore> rtstore_from(const nlohmann::json& j) {
    if (!j.is_object()) return fail("invalid_record");
    RtStore s;
    if (!read_id_set(j, "uiOk", s.uiOk) || !read_id_set(j, "bgOk", s.bgOk) || !read_id_set(j, "bgOn", s.bgOn) ||
        !read_id_set(j, "bgLogin", s.bgLogin))
        return fail("invalid_record");
    if (auto it = j.find("bgPids"); it != j.end() && !it->is_null()) {
        if (!it->is_object()) return fail("invalid_record");
        for (const auto& [id, v] : it->items()) {
            // [pid, path], [pid, path, startTime] (older), [pid, path, startTime, cgroup|null, boot]
            if (!v.is_array() || v.size() < 2 || v.size() > 5 || v.size() == 4 || !v[0].is_number_unsigned() ||
                !v[1].is_string())
                return fail("invalid_record");
            const auto pid = v[0].get<std::uint64_t>();
            if (pid > 0xffffffffu) return fail("invalid_record");
            BgPid p{static_cast<std::uint32_t>(pid), v[1].get<std::string>(), std::nullopt, std::nullopt, std::nullopt};
            if (v.size() >= 3) {
                if (!v[2].is_number_unsigned()) return fail("invalid_record");
                p.start_time = v[2].get<std::uint64_t>();
            }
            if (v.size() == 5) {
                if (!(v[3].is_null() || v[3].is_string()) || !v[4].is_string()) return fail("invalid_record");
                if (v[3].is_string()) p.cgroup = v[3].get<std::string>();
                p.boot = v[4].get<std::string>();
            }
            s.bgPids.emplace(id, std::move(p));
        }
    }
    return s;
}

}  // namespace

Result<RtStore> rtstore_parse(std::string_view text) {
    return rtstore_from(VL_TRY(parse_json(text, DuplicateKeys::Refuse)));
}

std::string rtstore_to_json(const RtStore& s) {
    nlohmann::ordered_json o;
    auto ids = [](const std::set<std::string>& set) {
        auto a = nlohmann::ordered_json::array();
        for (const auto& id : set) a.push_back(id);
        return a;
    };
    o["uiOk"] = ids(s.uiOk);
    o["bgOk"] = ids(s.bgOk);
    o["bgOn"] = ids(s.bgOn);
    auto pids = nlohmann::ordered_json::object();
    for (const auto& [id, p] : s.bgPids) {
        auto v = nlohmann::ordered_json::array({p.pid, p.path});
        if (p.start_time) v.push_back(*p.start_time);
        if (p.start_time && p.boot) {
            v.push_back(p.cgroup ? nlohmann::ordered_json(*p.cgroup) : nlohmann::ordered_json(nullptr));
            v.push_back(*p.boot);
        }
        pids[id] = std::move(v);
    }
    o["bgPids"] = std::move(pids);
    o["bgLogin"] = ids(s.bgLogin);
    return o.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

RtStore runtime_load(ProgramProcesses& tables, const fs::path& programs_dir) {
    std::lock_guard lock(tables.runtime_mutex());
    auto text = core::fs::read_state_file(programs_dir / "runtime.json");
    if (!text) return {};
    return rtstore_parse(*text).value_or(RtStore{});
}

Result<> runtime_update(ProgramProcesses& tables, const fs::path& programs_dir,
                        const std::function<void(RtStore&)>& change) {
    std::lock_guard lock(tables.runtime_mutex());
    core::fs::UniqueFd file_lock(::open((programs_dir / ".runtime.json.lock").c_str(),
                                        O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (file_lock.valid()) {
        while (::flock(file_lock.get(), LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    const auto file = programs_dir / "runtime.json";
    auto loaded = VL_TRY(core::fs::load_json_state(file, DuplicateKeys::Refuse));
    RtStore store;
    if (loaded.state == core::fs::LoadState::Loaded) {
        auto parsed = rtstore_from(loaded.value);
        if (parsed) store = std::move(*parsed);
        else VL_TRY(core::fs::move_aside_corrupt(file));
    }
    change(store);
    return core::fs::write_state_file(file, rtstore_to_json(store));
}

}  // namespace velorn::app::programs::ui
