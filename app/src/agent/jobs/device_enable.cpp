#include "app/src/agent/jobs/device_enable.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "app/src/agent/jobs/args.hpp"
#include "app/src/lib/command_args.hpp"
#include "core/src/base/dialog_text.hpp"
#include "core/src/base/utf8.hpp"
#include "core/src/base/json_strict.hpp"

namespace velorn::app::agent::jobs {

namespace {

bool is_true(const nlohmann::json& obj, const char* key) {
    auto it = obj.find(key);
    return it != obj.end() && it->is_boolean() && it->get<bool>();
}

const nlohmann::json* member_of(const nlohmann::json& obj, const char* key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

std::optional<std::int64_t> strict_i64(const nlohmann::json& v) {
    if (!v.is_number_integer()) return std::nullopt;
    return json_i64(v);
}

nlohmann::json parse_or_null(const std::string& text) {
    auto v = parse_json_or_discarded(text);
    return v.is_discarded() ? nlohmann::json() : v;
}

}  // namespace

std::vector<std::int64_t> agent_json_ids(const nlohmann::json* value) {
    std::vector<std::int64_t> out;
    if (!value || !value->is_array()) return out;
    for (const auto& v : *value)
        if (auto id = strict_i64(v)) out.push_back(*id);
    return out;
}

std::optional<EnableScope> agent_enable_scope(const nlohmann::json* current, const nlohmann::json& body) {
    if (!body.is_object() || !is_true(body, "enabled")) return std::nullopt;
    const bool want_all = is_true(body, "allowAllConnections");
    const bool enabled = current && current->is_object() && is_true(*current, "enabled");
    bool current_all = false;
    if (enabled) {
        if (const auto* a = member_of(*current, "allowAll")) {
            current_all = a->is_boolean() && a->get<bool>();
        } else {
            current_all = is_true(*current, "allowAllConnections");
        }
    }
    if (want_all) {
        if (enabled && current_all) return std::nullopt;
        return EnableScope{true, {}};
    }
    const auto wanted = agent_json_ids(member_of(body, "connectionIds"));
    if (!enabled) return EnableScope{false, wanted};
    if (current_all) return std::nullopt;
    const auto had = agent_json_ids(member_of(*current, "connectionIds"));
    std::vector<std::int64_t> added;
    for (auto id : wanted)
        if (std::find(had.begin(), had.end(), id) == had.end()) added.push_back(id);
    if (added.empty()) return std::nullopt;
    return EnableScope{false, added};
}

void add_connection_labels(std::map<std::int64_t, std::string>& labels, const nlohmann::json& list) {
    if (!list.is_array()) return;
    for (const auto& item : list) {
        if (!item.is_object() || !item.contains("id")) continue;
        const auto id = strict_i64(item["id"]);
        if (!id) continue;
        std::optional<std::string> name;
        if (item.contains("name") && item["name"].is_string() && !item["name"].get_ref<const std::string&>().empty())
            name = item["name"].get<std::string>();
        std::optional<std::string> host;
        const auto ptr = nlohmann::json::json_pointer("/connectionData/host");
        if (item.contains(ptr) && item[ptr].is_string()) host = item[ptr].get<std::string>();
        if (name && host) {
            labels[*id] = fmt::format("{} ({})", *name, *host);
        } else if (name) {
            labels[*id] = *name;
        } else if (host) {
            labels[*id] = *host;
        } else {
            labels[*id] = fmt::format("#{}", *id);
        }
    }
}

namespace {

// The dialog keeps its closing lines and its buttons in view, whatever the service named the
// connections: a label shows its first and last characters, the list its first lines.
constexpr std::size_t k_label_edge_chars = 100;
constexpr std::size_t k_listed_labels = 30;

// `text` is well-formed UTF-8 here (dialog_text wrote it).
std::string enable_label_clip(const std::string& text) {
    if (char_count(text) <= 2 * k_label_edge_chars) return text;
    std::size_t tail = text.size();
    for (std::size_t kept = 0; kept < k_label_edge_chars;)
        if ((static_cast<unsigned char>(text[--tail]) & 0xC0) != 0x80) ++kept;
    return cut_chars(text, k_label_edge_chars) + "…" + text.substr(tail);
}

}  // namespace

confirm::ConfirmTexts agent_enable_prompt(bool allow_all, const std::vector<std::string>& labels, bool english) {
    std::string list;
    if (allow_all) {
        list = english ? "• ALL saved connections (SSH, database, Redis), including ones added later"
                       : "• TÜM kayıtlı bağlantılar (SSH, veritabanı, Redis), sonradan eklenenler dahil";
    } else if (!labels.empty()) {
        for (std::size_t i = 0; i < labels.size() && i < k_listed_labels; ++i) {
            if (!list.empty()) list += '\n';
            list += "• " + enable_label_clip(dialog_text(labels[i]));
        }
        if (labels.size() > k_listed_labels)
            list += fmt::format(fmt::runtime(english ? "\n• … and {} more" : "\n• … ve {} bağlantı daha"),
                                labels.size() - k_listed_labels);
    } else {
        list = "—";
    }
    confirm::ConfirmTexts t;
    t.title = english ? "Let the assistant use this device?" : "Asistan bu cihazı kullanabilsin mi?";
    t.body = english ? fmt::format("The assistant (through the server) will be able to reach these connections from "
                                   "this device:\n\n{}\n\nCommands, writes and file uploads still ask each time.\n"
                                   "Only confirm if you changed this yourself.",
                                   list)
                     : fmt::format("Asistan (sunucu üzerinden) bu cihazdan şu bağlantılara erişebilecek:\n\n{}\n\n"
                                   "Komut, yazma ve dosya yükleme işleri yine her seferinde sorulur.\n"
                                   "Yalnız bunu sen değiştirdiysen onayla.",
                                   list);
    t.confirm = english ? "Allow" : "İzin ver";
    t.cancel = english ? "Cancel" : "Vazgeç";
    t.severity = allow_all ? confirm::Severity::Error : confirm::Severity::Warning;
    return t;
}

std::optional<std::string> agent_body_misread(const nlohmann::json& body) {
    if (!body.is_object()) return std::nullopt;
    for (const char* key : {"enabled", "allowAllConnections"}) {
        const auto* v = member_of(body, key);
        if (v && !v->is_boolean()) return fmt::format("`{}` must be true or false", key);
    }
    if (const auto* ids = member_of(body, "connectionIds")) {
        if (!ids->is_array()) return std::string("`connectionIds` must be a list of connection ids");
        for (const auto& id : *ids)
            if (!strict_i64(id)) return fmt::format("`connectionIds` holds {}, not a connection id", id.dump());
    }
    return std::nullopt;
}

bool agent_turned_off(const nlohmann::json& sent, const nlohmann::json& answer) {
    const auto is_false = [](const nlohmann::json& obj) {
        const auto* on = member_of(obj, "enabled");
        return on && on->is_boolean() && !on->get<bool>();
    };
    return is_false(sent) || is_false(answer);
}

Result<nlohmann::json> agent_device_put(const core::sync::SyncClient& client, const DevicePutInputs& in,
                                        std::int64_t device_id, const nlohmann::ordered_json& sent) {
    if (!in.registered_id || *in.registered_id != device_id) return fail(Error::message("not_this_device"));
    const nlohmann::json body = VL_TRY(parse_json(sent.dump()));
    // The body goes to the service as given: a member the question would read as "nothing widens" but
    // the service might take for more ("true", 5.0) is refused rather than sent unasked.
    if (auto misread = agent_body_misread(body))
        return fail(Error::message(lib::invalid_args_text("body", "agent_device_put", *misread)));
    if (body.is_object() && is_true(body, "enabled")) {
        nlohmann::json current;
        bool have_current = false;
        if (auto list = client.get("/api/device-agent/devices"); list && list->status >= 200 && list->status <= 299) {
            const auto all = parse_or_null(list->body);
            if (all.is_array()) {
                for (const auto& d : all) {
                    if (d.is_object() && d.contains("deviceId") && strict_i64(d["deviceId"]) == device_id) {
                        current = d;
                        have_current = true;
                        break;
                    }
                }
            }
        }
        if (const auto scope = agent_enable_scope(have_current ? &current : nullptr, body)) {
            std::vector<std::string> labels;
            if (!scope->allow_all) {
                std::map<std::int64_t, std::string> by_id;
                for (const char* kind : {"ssh", "database", "redis"}) {
                    auto answer = client.get(fmt::format("/api/connections/type/{}?redact=true", kind));
                    if (answer) add_connection_labels(by_id, parse_or_null(answer->body));
                }
                for (auto id : scope->connection_ids) {
                    auto it = by_id.find(id);
                    labels.push_back(it != by_id.end() ? it->second : fmt::format("#{}", id));
                }
            }
            if (!in.ask(agent_enable_prompt(scope->allow_all, labels, in.english)))
                return fail(Error::message("cancelled"));
        }
    }
    auto reply = client.put_json(fmt::format("/api/device-agent/devices/{}", device_id), sent);
    if (!reply) return fail(Error::message(reply.error().text()));
    const auto answer = parse_or_null(reply->body);
    if (reply->status < 200 || reply->status > 299) {
        if (answer.is_object() && answer.contains("error") && answer["error"].is_string() &&
            !answer["error"].get_ref<const std::string&>().empty())
            return fail(Error::message(answer["error"].get<std::string>()));
        return fail(Error::message(fmt::format("HTTP {}", reply->status)));
    }
    return answer;
}

}  // namespace velorn::app::agent::jobs
