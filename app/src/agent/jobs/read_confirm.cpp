#include "app/src/agent/jobs/read_confirm.hpp"

#include "app/src/confirm/job_texts.hpp"
#include "core/src/base/dialog_text.hpp"
#include "core/src/base/utf8.hpp"

#include <fmt/format.h>
#include <filesystem>

#include <condition_variable>
#include <mutex>
#include <set>
#include <utility>

namespace velorn::app::agent::jobs {

namespace {

std::string_view place_host(std::string_view target) {
    if (auto at = target.rfind('@'); at != std::string_view::npos) target.remove_prefix(at + 1);
    if (auto colon = target.rfind(':'); colon != std::string_view::npos) target = target.substr(0, colon);
    return target;
}

struct Grants {
    std::mutex mutex;
    std::set<std::pair<std::int64_t, std::string>> keys;
    // The connections and targets a read's question is open about, and how many reads wait for one.
    std::set<std::pair<std::int64_t, std::string>> asking;
    std::size_t waiting = 0;
    std::condition_variable turn_ended;
};

Grants& grants() {
    static Grants g;
    return g;
}

// A read's question about its connection and target, open until the read is done with it.
struct ReadTurn {
    std::pair<std::int64_t, std::string> key;
    explicit ReadTurn(std::pair<std::int64_t, std::string> k) : key(std::move(k)) {}
    ReadTurn(const ReadTurn&) = delete;
    ReadTurn& operator=(const ReadTurn&) = delete;
    ~ReadTurn() {
        auto& g = grants();
        {
            std::lock_guard lock(g.mutex);
            g.asking.erase(key);
        }
        g.turn_ended.notify_all();
    }
};

// The dialog keeps its closing lines and its buttons in view, whatever the job sent: a place is shown
// by its first and last characters, a detail by its first lines.
constexpr std::size_t k_place_edge_chars = 300;
constexpr std::size_t k_detail_lines = 40;

// `text` is well-formed UTF-8 here (dialog_text wrote it).
std::string clip_middle(const std::string& text, std::size_t edge) {
    const std::size_t n = char_count(text);
    if (n <= 2 * edge) return text;
    std::size_t tail = text.size();
    for (std::size_t kept = 0; kept < edge;)
        if ((static_cast<unsigned char>(text[--tail]) & 0xC0) != 0x80) ++kept;
    return cut_chars(text, edge) + "…" + text.substr(tail);
}

std::string clip_lines(const std::string& text, std::size_t max_lines) {
    std::size_t lines = 1;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (text[i] == '\n' && ++lines > max_lines) return text.substr(0, i) + "…";
    return text;
}

}  // namespace

confirm::ConfirmTexts agent_confirm_read(std::string_view kind, std::string_view connection_name,
                                         std::string_view target, const std::optional<std::string>& path,
                                         const std::optional<std::string>& detail, bool english) {
    const bool fetch = kind == "sftp_fetch";
    const std::string host(place_host(target));
    // Shown without "..", "." or empty steps, so the middle cut can never hide where the path leads.
    const std::string where =
        path ? fmt::format("{}:{}", host, std::filesystem::path(*path).lexically_normal().string()) : host;
    std::string_view lead;
    if (kind == "sftp_list") {
        lead = english ? "The server/assistant wants to list a folder on this connection: {}"
                       : "Sunucu/asistan şu bağlantıdan klasör listelemek istiyor: {}";
    } else if (fetch) {
        lead = english ? "The server/assistant wants to take a file from this connection and upload it to My Files "
                         "(server storage): {}"
                       : "Sunucu/asistan şu bağlantıdan bir dosyayı alıp Dosyalarım'a (sunucu depolamasına) "
                         "yüklemek istiyor: {}";
    } else if (kind.starts_with("sftp_")) {
        lead = english ? "The server/assistant wants to read a file from this connection: {}"
                       : "Sunucu/asistan şu bağlantıdan dosya okumak istiyor: {}";
    } else {
        lead = english ? "The server/assistant wants to read data from this connection: {}"
                       : "Sunucu/asistan şu bağlantıdan veri okumak istiyor: {}";
    }
    confirm::ConfirmTexts t;
    t.body = fmt::format(fmt::runtime(lead), clip_middle(dialog_text(where), k_place_edge_chars));
    // Its ".." steps went back over names: where the server takes it may differ, so it shows as sent too.
    if (path && confirm::path_steps_back_over_a_name(*path))
        t.body += "\n" + confirm::path_as_sent_line(clip_middle(dialog_text(*path), k_place_edge_chars), english);
    if (!connection_name.empty())
        t.body += fmt::format("\n\n{}: {}", english ? "Connection" : "Bağlantı", dialog_text(connection_name));
    if (detail && !detail->empty())
        t.body += fmt::format("\n{}: {}", english ? "Detail" : "Ayrıntı",
                              clip_lines(dialog_text(*detail, true), k_detail_lines));
    if (fetch) {
        t.body += english ? "\n\nThis permission is for this file only. Deny it if you did not ask for this."
                          : "\n\nBu izin yalnız bu dosya için. Bunu sen istemediysen reddet.";
    } else {
        t.body += english ? "\n\nIf you allow it, reads from this connection are not asked again until the app "
                            "closes. Deny it if you did not ask for this."
                          : "\n\nİzin verirsen bu bağlantıdan okumalar uygulama kapanana kadar yeniden sorulmaz. "
                            "Bunu sen istemediysen reddet.";
    }
    t.body += fmt::format(fmt::runtime(english ? "\n\nIf you do not answer within {} s, it is denied."
                                               : "\n\n{} sn içinde yanıt verilmezse reddedilir."),
                          k_confirm_secs);
    t.title = english ? "The assistant wants to read from a connection" : "Asistan bir bağlantıdan okumak istiyor";
    t.confirm = fetch ? (english ? "Allow once" : "Bir kez izin ver")
                      : (english ? "Allow for this session" : "Bu oturumda izin ver");
    t.cancel = english ? "Deny" : "Reddet";
    t.severity = fetch ? confirm::Severity::Error : confirm::Severity::Warning;
    return t;
}

bool agent_session_grant_has(std::int64_t connection_id, const std::string& target) {
    auto& g = grants();
    std::lock_guard lock(g.mutex);
    return g.keys.contains({connection_id, target});
}

void agent_session_grant_add(std::int64_t connection_id, const std::string& target,
                             const std::function<bool()>& stopped) {
    auto& g = grants();
    std::lock_guard lock(g.mutex);
    if (stopped && stopped()) return;
    g.keys.insert({connection_id, target});
}

void agent_session_grants_clear() {
    auto& g = grants();
    std::lock_guard lock(g.mutex);
    g.keys.clear();
}

std::shared_ptr<void> agent_read_question_turn(std::int64_t connection_id, const std::string& target,
                                               const ReadTurnStop& on_stop) {
    auto& g = grants();
    auto key = std::make_pair(connection_id, target);
    auto stopped = std::make_shared<bool>(false);  // under the grants' lock
    std::shared_ptr<void> stop_hook;
    if (on_stop) {
        stop_hook = on_stop([stopped] {
            auto& all = grants();
            {
                std::lock_guard lock(all.mutex);
                *stopped = true;
            }
            all.turn_ended.notify_all();
        });
    }
    std::unique_lock lock(g.mutex);
    if (g.asking.contains(key)) {
        ++g.waiting;
        g.turn_ended.wait(lock, [&] { return *stopped || !g.asking.contains(key); });
        --g.waiting;
    }
    if (*stopped) return nullptr;
    g.asking.insert(key);
    return std::make_shared<ReadTurn>(std::move(key));
}

std::size_t agent_read_turns_waiting() {
    auto& g = grants();
    std::lock_guard lock(g.mutex);
    return g.waiting;
}

}  // namespace velorn::app::agent::jobs
