// The restore journal's record: writing, reading and the left-over test.

#include "app/src/link/audio/restore_journal.hpp"

#include <unistd.h>

#include <chrono>
#include <limits>
#include <nlohmann/json.hpp>

#include "core/src/base/json_strict.hpp"
#include "core/src/fs/atomic_write.hpp"
#include "core/src/fs/state_file.hpp"
#include "platform/include/process_table.hpp"

namespace velorn::app::link::audio {

namespace {

using Json = nlohmann::ordered_json;

// The kinds of other platforms: read and carried, never undone here.
constexpr const char* k_foreign_kinds[] = {"pw_default", "win_default", "win_session_mute",
                                           "mac_device_mute", "mac_default_device"};

std::string journal_quoted(const std::string& s) { return Json(s).dump(); }

Json journal_action_json(const JournalAction& a) {
    return std::visit(
        [](const auto& v) -> Json {
            using T = std::decay_t<decltype(v)>;
            Json j;
            if constexpr (std::is_same_v<T, PulseModule>) {
                j["kind"] = "pulse_module";
                j["name"] = v.name;
                j["args"] = v.args;
                if (v.index) j["index"] = *v.index;
            } else if constexpr (std::is_same_v<T, PulseDefault>) {
                j["kind"] = "pulse_default";
                j["what"] = v.what;
                j["prev"] = v.prev;
                j["ours"] = v.ours;
            } else if constexpr (std::is_same_v<T, PulseMove>) {
                j["kind"] = "pulse_move";
                j["input"] = v.input;
                j["prev_sink"] = v.prev_sink;
                j["ours"] = v.ours;
            } else if constexpr (std::is_same_v<T, PulseInputMute>) {
                j["kind"] = "pulse_input_mute";
                j["input"] = v.input;
            } else if constexpr (std::is_same_v<T, EndpointMute>) {
                j["kind"] = "win_endpoint_mute";
                j["endpoint"] = v.endpoint;
                j["prev"] = v.prev;
            } else {
                j = parse_ordered_json_or_discarded(v.members);
                if (!j.is_object()) j = Json::object();
                Json out;
                out["kind"] = v.kind;
                for (auto& [k, val] : j.items())
                    if (k != "kind") out[k] = val;
                j = std::move(out);
            }
            return j;
        },
        a);
}

template <class T>
bool journal_unsigned(const Json& o, const char* key, T& out) {
    auto it = o.find(key);
    if (it == o.end() || !it->is_number_unsigned()) return false;
    const auto v = it->get<std::uint64_t>();
    if (v > std::numeric_limits<T>::max()) return false;
    out = static_cast<T>(v);
    return true;
}

bool journal_text(const Json& o, const char* key, std::string& out) {
    auto it = o.find(key);
    if (it == o.end() || !it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}

bool journal_flag(const Json& o, const char* key, bool& out) {
    auto it = o.find(key);
    if (it == o.end() || !it->is_boolean()) return false;
    out = it->get<bool>();
    return true;
}

std::optional<JournalAction> journal_action_read(const Json& o) {
    std::string kind;
    if (!o.is_object() || !journal_text(o, "kind", kind)) return std::nullopt;
    if (kind == "pulse_module") {
        PulseModule a;
        if (!journal_text(o, "name", a.name)) return std::nullopt;
        // Written by this platform since modules are told apart by their arguments; an entry without
        // them names a device only, and removes nothing.
        if (o.contains("args") && !journal_text(o, "args", a.args)) return std::nullopt;
        if (o.contains("index")) {
            std::uint32_t index = 0;
            if (!journal_unsigned(o, "index", index)) return std::nullopt;
            a.index = index;
        }
        return a;
    }
    if (kind == "pulse_default") {
        PulseDefault a;
        if (!journal_text(o, "what", a.what) || !journal_text(o, "prev", a.prev) || !journal_text(o, "ours", a.ours))
            return std::nullopt;
        return a;
    }
    if (kind == "pulse_move") {
        PulseMove a;
        if (!journal_unsigned(o, "input", a.input) || !journal_text(o, "prev_sink", a.prev_sink) ||
            !journal_text(o, "ours", a.ours))
            return std::nullopt;
        return a;
    }
    if (kind == "pulse_input_mute") {
        PulseInputMute a;
        if (!journal_unsigned(o, "input", a.input)) return std::nullopt;
        return a;
    }
    if (kind == "win_endpoint_mute") {
        EndpointMute a;
        if (!journal_text(o, "endpoint", a.endpoint) || !journal_flag(o, "prev", a.prev)) return std::nullopt;
        return a;
    }
    for (const char* k : k_foreign_kinds)
        if (kind == k) {
            Json members = o;
            members.erase("kind");
            return ForeignAction{kind, members.dump()};
        }
    return std::nullopt;
}

}  // namespace

std::string journal_action_debug(const JournalAction& a) {
    return std::visit(
        [](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, PulseModule>) return "PulseModule { name: " + journal_quoted(v.name) + " }";
            else if constexpr (std::is_same_v<T, PulseDefault>)
                return "PulseDefault { what: " + journal_quoted(v.what) + ", prev: " + journal_quoted(v.prev) +
                       ", ours: " + journal_quoted(v.ours) + " }";
            else if constexpr (std::is_same_v<T, PulseMove>)
                return "PulseMove { input: " + std::to_string(v.input) + ", prev_sink: " + journal_quoted(v.prev_sink) +
                       ", ours: " + journal_quoted(v.ours) + " }";
            else if constexpr (std::is_same_v<T, PulseInputMute>)
                return "PulseInputMute { input: " + std::to_string(v.input) + " }";
            else if constexpr (std::is_same_v<T, EndpointMute>)
                return "WinEndpointMute { endpoint: " + journal_quoted(v.endpoint) +
                       ", prev: " + (v.prev ? "true" : "false") + " }";
            else
                return v.kind + " " + v.members;
        },
        a);
}

std::string journal_serialise(const JournalData& d) {
    Json j;
    j["version"] = d.version;
    j["pid"] = d.pid;
    j["startToken"] = d.start_token;
    j["startedAt"] = d.started_at;
    j["platform"] = d.platform;
    j["purpose"] = d.purpose;
    j["actions"] = Json::array();
    for (const auto& a : d.actions) j["actions"].push_back(journal_action_json(a));
    return j.dump(2);
}

Result<> journal_write(const std::filesystem::path& path, const JournalData& d) {
    return core::fs::write_state_file(path, journal_serialise(d));
}

std::optional<JournalData> journal_parse(std::string_view text) {
    auto parsed = parse_ordered_json(text, DuplicateKeys::Refuse);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const Json& o = *parsed;
    JournalData d;
    auto version = o.find("version");
    auto started = o.find("startedAt");
    auto actions = o.find("actions");
    if (version == o.end() || !version->is_number()) return std::nullopt;  // any number; not compared
    if (!journal_unsigned(o, "pid", d.pid)) return std::nullopt;
    if (o.contains("startToken") && !journal_unsigned(o, "startToken", d.start_token)) return std::nullopt;
    if (started == o.end() || !started->is_number_integer()) return std::nullopt;
    d.started_at = started->get<std::int64_t>();
    if (!journal_text(o, "platform", d.platform) || !journal_text(o, "purpose", d.purpose)) return std::nullopt;
    if (actions == o.end() || !actions->is_array()) return std::nullopt;
    for (const auto& a : *actions) {
        auto action = journal_action_read(a);
        if (action) d.actions.push_back(std::move(*action));
        else d.unreadable.push_back(a.dump());
    }
    return d;
}

std::vector<JournalAction> journal_salvage(std::string_view text) {
    std::vector<JournalAction> out;
    auto parsed = parse_ordered_json(text);
    if (!parsed || !parsed->is_object()) return out;
    auto actions = parsed->find("actions");
    if (actions == parsed->end() || !actions->is_array()) return out;
    for (const auto& a : *actions)
        if (auto action = journal_action_read(a)) out.push_back(std::move(*action));
    return out;
}

std::optional<JournalData> journal_read(const std::filesystem::path& path) {
    auto text = core::fs::read_state_file(path);
    if (!text) return std::nullopt;
    return journal_parse(*text);
}

JournalData journal_new(std::string purpose) {
    JournalData d;
    d.pid = static_cast<std::uint32_t>(::getpid());
    d.start_token = journal_own_start_token();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    d.started_at = ms < 0 ? 0 : ms;
    d.purpose = std::move(purpose);
    return d;
}

std::uint64_t journal_own_start_token() {
    static const std::uint64_t token = [] {
        auto self = platform::process_info(static_cast<std::uint32_t>(::getpid()));
        return self ? self->start_time : std::uint64_t{0};
    }();
    return token;
}

bool journal_left_over(const JournalData& d) {
    if (d.pid == static_cast<std::uint32_t>(::getpid()))
        return d.start_token == 0 || d.start_token != journal_own_start_token();
    auto running = platform::process_info(d.pid);
    if (!running) return true;
    return d.start_token != 0 && d.start_token != running->start_time;
}

}  // namespace velorn::app::link::audio
