#include "app/src/ext/mod/local_state.hpp"

#include "app/src/ext/mod/paths.hpp"
#include "core/src/base/json_int.hpp"
#include "core/src/base/json_strict.hpp"
#include "core/src/fs/atomic_write.hpp"
#include "core/src/fs/state_file.hpp"

namespace velorn::app::ext {
namespace {

using ojson = nlohmann::ordered_json;

bool read_lists(const nlohmann::json& v, std::map<std::string, std::vector<std::string>>& out) {
    if (!v.is_object()) return false;
    for (auto it = v.begin(); it != v.end(); ++it) {
        if (!it->is_array()) return false;
        std::vector<std::string> list;
        for (const auto& item : *it) {
            if (!item.is_string()) return false;
            list.push_back(item.get<std::string>());
        }
        out[it.key()] = std::move(list);
    }
    return true;
}

bool read_last_run(const nlohmann::json& v, std::map<std::string, std::map<std::string, std::int64_t>>& out) {
    if (!v.is_object()) return false;
    for (auto it = v.begin(); it != v.end(); ++it) {
        if (!it->is_object()) return false;
        auto& runs = out[it.key()];
        for (auto r = it->begin(); r != it->end(); ++r) {
            const auto n = json_int64(*r);
            if (!n) return false;
            runs[r.key()] = *n;
        }
    }
    return true;
}

bool read_ids(const nlohmann::json& v, std::set<std::string>& out) {
    if (!v.is_array()) return false;
    for (const auto& item : v) {
        if (!item.is_string()) return false;
        out.insert(item.get<std::string>());
    }
    return true;
}

}  // namespace

std::string local_state_to_text(const LocalState& s) {
    ojson out = ojson::object();
    ojson folders = ojson::object();
    for (const auto& [id, list] : s.folders) folders[id] = list;
    ojson last_run = ojson::object();
    for (const auto& [id, runs] : s.last_run) {
        ojson r = ojson::object();
        for (const auto& [schedule, at] : runs) r[schedule] = at;
        last_run[id] = std::move(r);
    }
    ojson hosts = ojson::object();
    for (const auto& [id, list] : s.open_hosts) hosts[id] = list;
    out["folders"] = std::move(folders);
    out["lastRun"] = std::move(last_run);
    out["openHosts"] = std::move(hosts);
    out["turnedOff"] = ojson(s.turned_off);
    return out.dump(2);
}

std::optional<LocalState> local_state_from_text(std::string_view text) {
    auto parsed = parse_json(text, DuplicateKeys::Refuse);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    LocalState s;
    if (auto it = parsed->find("folders"); it != parsed->end() && !read_lists(*it, s.folders)) return std::nullopt;
    if (auto it = parsed->find("lastRun"); it != parsed->end() && !read_last_run(*it, s.last_run)) return std::nullopt;
    if (auto it = parsed->find("openHosts"); it != parsed->end() && !read_lists(*it, s.open_hosts)) return std::nullopt;
    if (auto it = parsed->find("turnedOff"); it != parsed->end() && !read_ids(*it, s.turned_off)) return std::nullopt;
    return s;
}

Result<> ext_local_save(ExtState& state) {
    std::lock_guard file_lock(state.local_file_mutex);
    std::string text;
    std::int64_t user = 0;
    {
        std::lock_guard lock(state.mutex);
        if (!state.user_id || state.local_generation != state.user_generation) return {};
        user = *state.user_id;
        text = local_state_to_text(state.local);
    }
    // The path comes from the user captured with the maps: another user's file is never written.
    return core::fs::write_state_file(ext_data_path(state.data_dir(), user) / "local.json", text);
}

void ext_local_load(ExtState& state, std::int64_t user_id, std::uint64_t generation) {
    LocalState loaded;
    if (auto text = core::fs::read_state_file(ext_data_path(state.data_dir(), user_id) / "local.json"))
        loaded = local_state_from_text(*text).value_or(LocalState{});
    std::lock_guard lock(state.mutex);
    if (state.user_generation != generation || state.user_id != user_id) return;
    state.local = std::move(loaded);
    state.local_generation = generation;
}

namespace {

void local_state_release_questions(ExtState& state) {
    ext_release_pending(state.pending_notify_asks);
    ext_release_pending(state.pending_open_requests);
    ext_release_pending(state.pending_host_requests);
    ext_release_pending(state.pending_confirms);
}

}  // namespace

void ext_end_questions(ExtState& state) {
    std::lock_guard lock(state.mutex);
    state.questions_ended = true;
    local_state_release_questions(state);
}

bool ext_switch_user(ExtState& state, std::optional<std::int64_t> user_id, const ExtSessionKeys* keys,
                     std::optional<std::int64_t>* previous) {
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(state.mutex);
        // The session's token and its user change together: no call reads one user's token with the
        // other's registry, cache or grants.
        if (keys) {
            state.token = keys->token;
            state.api_base = keys->api_base;
        }
        if (previous) *previous = state.user_id;
        if (state.user_id == user_id) return false;
        state.user_id = user_id;
        generation = ++state.user_generation;
        state.registry.clear();
        state.frames.clear();
        state.token_cache.clear();
        state.local = LocalState{};
        state.local_generation.reset();
        // What the previous user granted or was asked goes with them.
        state.file_tokens.clear();
        local_state_release_questions(state);
    }
    if (user_id) ext_local_load(state, *user_id, generation);
    return true;
}

}  // namespace velorn::app::ext
