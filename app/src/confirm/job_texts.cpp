#include "app/src/confirm/job_texts.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <utility>

#include "core/src/base/dialog_text.hpp"
#include "core/src/base/utf8.hpp"

namespace velorn::app::confirm {
namespace {

constexpr std::size_t k_max_value_chars = 1200;
// A value of more lines is cut at its last line too, so that the dialog keeps its own lines and its
// buttons in view.
constexpr std::size_t k_max_value_lines = 40;

struct Pair {
    std::string_view key;
    std::string_view tr;
    std::string_view en;
};

constexpr std::array k_job_names{
    Pair{"ssh_exec", "SSH komutu", "SSH command"},
    Pair{"sftp_put", "SFTP gönder", "SFTP upload"},
    Pair{"sftp_write", "SFTP yaz", "SFTP write"},
    Pair{"sftp_mkdir", "SFTP klasör", "SFTP folder"},
    Pair{"sftp_delete", "SFTP sil", "SFTP delete"},
    Pair{"sftp_rename", "SFTP ad değiştir", "SFTP rename"},
    Pair{"db_query", "Veritabanı sorgusu", "Database query"},
    Pair{"redis_command", "Redis komutu", "Redis command"},
};

constexpr std::array k_field_labels{
    Pair{"query", "Sorgu", "Query"},
    Pair{"command", "Komut", "Command"},
    Pair{"path", "Yol", "Path"},
    Pair{"newPath", "Yeni yol", "New path"},
    Pair{"content", "İçerik", "Content"},
    Pair{"size", "Boyut", "Size"},
    Pair{"fileId", "Dosyalarım'daki dosya", "File in My Files"},
};

constexpr std::array k_reasons{
    Pair{"unparsed", "Sorgu güvenle çözümlenemedi.", "The query could not be parsed safely."},
    Pair{"multiple_statements", "Birden çok ifade içeriyor.", "It contains multiple statements."},
    Pair{"unknown_function", "Sorgu, yan etkisi bilinmeyen bir işlev çağırıyor.",
         "The query calls a function with unknown side effects."},
    Pair{"not_read_only", "Sorgu salt okunur değil ya da öyle olduğu doğrulanamadı.",
         "The query is not read-only, or that could not be verified."},
};

template <std::size_t N>
const Pair* find(const std::array<Pair, N>& table, std::string_view key) {
    for (const auto& p : table)
        if (p.key == key) return &p;
    return nullptr;
}

// Where a value is cut: before its scalar value number `count` + 1, or before the line feed that would
// start line `max_lines` + 1 (no line limit with 0). The prefix's bytes and scalar values, and the
// scalar values of the whole.
struct ValueCut {
    std::size_t bytes;
    std::size_t kept;
    std::size_t chars;
};
ValueCut utf8_cut(std::string_view s, std::size_t count, std::size_t max_lines) {
    ValueCut c{s.size(), 0, 0};
    std::size_t lines = 1;
    bool cut = false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
        if (!cut && (c.chars == count || (s[i] == '\n' && lines == max_lines))) {
            cut = true;
            c.bytes = i;
            c.kept = c.chars;
        }
        if (s[i] == '\n') ++lines;
        ++c.chars;
    }
    if (!cut) c.kept = c.chars;
    return c;
}

// `text` (well-formed UTF-8: dialog_text wrote it) past the limit: its first and last characters around "…".
std::string clip_path_middle(const std::string& text) {
    const std::size_t edge = k_max_value_chars / 2;
    if (char_count(text) <= 2 * edge) return text;
    std::size_t tail = text.size();
    for (std::size_t kept = 0; kept < edge;)
        if ((static_cast<unsigned char>(text[--tail]) & 0xC0) != 0x80) ++kept;
    return cut_chars(text, edge) + "…" + text.substr(tail);
}

}  // namespace

bool path_steps_back_over_a_name(std::string_view path) {
    bool name_before = false;
    for (std::size_t i = 0; i <= path.size();) {
        const std::size_t end = std::min(path.find('/', i), path.size());
        const std::string_view step = path.substr(i, end - i);
        if (step == "..") {
            if (name_before) return true;
        } else if (!step.empty() && step != ".") {
            name_before = true;
        }
        i = end + 1;
    }
    return false;
}

std::string path_as_sent_line(std::string_view sent_shown, bool english) {
    return fmt::format("({}{})", english ? "as sent: " : "gönderildiği biçimiyle: ", sent_shown);
}

namespace {

// A path as the dialog shows it: without "..", "." or empty steps, so that no padding can push where
// it leads out of view, and past the limit its first and last characters around "…" (its end is what
// it names). One whose ".." steps went back over names is shown as sent too.
std::string shown_path(const std::string& path, bool en) {
    std::string shown = clip_path_middle(dialog_text(std::filesystem::path(path).lexically_normal().string()));
    if (path_steps_back_over_a_name(path)) shown += "\n" + path_as_sent_line(clip_path_middle(dialog_text(path)), en);
    return shown;
}

std::string value_text(const nlohmann::json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

ConfirmTexts job_texts(const nlohmann::json& data, std::string_view timeout_line, bool en) {
    auto t = [en](std::string_view tr, std::string_view e) { return std::string(en ? e : tr); };
    ConfirmTexts out;
    out.title = t("Asistan bu cihazda bir işlem yapmak istiyor", "The assistant wants to run a job on this device");
    std::string& b = out.body;
    b += t("Aşağıdaki iş yalnız sen izin verirsen bu cihazdan çalıştırılır.\n\n",
           "The job below runs from this device only if you allow it.\n\n");
    const std::string job_kind = json_text_field(data, "jobKind");
    const Pair* name = find(k_job_names, job_kind);
    b += fmt::format("{}: {}\n", t("İş", "Job"), name ? t(name->tr, name->en) : dialog_text(job_kind));
    if (auto conn = json_text_field(data, "connectionName"); !conn.empty())
        b += fmt::format("{}: {}\n", t("Bağlantı", "Connection"), dialog_text(conn));
    b += fmt::format("{}: {}\n", t("Hedef", "Target"), dialog_text(json_text_field(data, "target")));
    if (data.is_object() && data.contains("fields") && data["fields"].is_array()) {
        for (const auto& f : data["fields"]) {
            if (!f.is_array() || f.size() < 2 || !f[0].is_string()) continue;
            const std::string field = f[0].get<std::string>();
            const Pair* label = find(k_field_labels, field);
            const std::string whole = value_text(f[1]);
            std::string value;
            if (field == "path" || field == "newPath") {
                value = shown_path(whole, en);
            } else {
                const bool lines = field == "command" || field == "query" || field == "content";
                const ValueCut cut = utf8_cut(whole, k_max_value_chars, lines ? k_max_value_lines : 0);
                value = dialog_text(std::string_view(whole).substr(0, cut.bytes), lines);
                if (cut.kept < cut.chars)
                    value += fmt::format("\n… (+{}{}", cut.chars - cut.kept, t(" karakter daha)", " more characters)"));
            }
            b += fmt::format("\n{}:\n{}\n", label ? t(label->tr, label->en) : dialog_text(field), value);
        }
    }
    if (const Pair* reason = find(k_reasons, json_text_field(data, "reason")))
        b += fmt::format("\n{}\n", t(reason->tr, reason->en));
    b += t("\nBu isteği sen başlatmadıysan ya da komut/sorgu beklediğin gibi değilse reddet.",
           "\nIf you did not start this or the command/query is not what you expected, deny it.");
    b += timeout_line;
    out.confirm = t("Bir kez izin ver", "Allow once");
    out.cancel = t("Reddet", "Deny");
    out.severity = Severity::Warning;
    return out;
}

ConfirmTexts host_key_texts(const nlohmann::json& data, std::string_view timeout_line, bool en) {
    auto t = [en](std::string_view tr, std::string_view e) { return std::string(en ? e : tr); };
    const std::string host = dialog_text(json_text_field(data, "host"));
    const std::string port = dialog_text(json_text_field(data, "port"));
    const std::string key_type = dialog_text(json_text_field(data, "keyType"));
    const std::string fingerprint = dialog_text(json_text_field(data, "fingerprint"));
    const std::string previous = dialog_text(json_text_field(data, "previous"));
    const bool changed = !previous.empty();

    ConfirmTexts out;
    std::string fingerprints;
    std::string second;
    std::string first;
    if (changed) {
        out.title = t("SSH sunucu anahtarı DEĞİŞTİ", "SSH server key CHANGED");
        first = t("Bu sunucunun kayıtlı anahtarı ile şimdi gönderdiği anahtar farklı.",
                  "The key this server sent differs from the saved one.");
        fingerprints = fmt::format("{}: {}\n{}: {}\n", t("Kayıtlı parmak izi", "Saved fingerprint"), previous,
                                   t("Yeni parmak izi", "New fingerprint"), fingerprint);
        second = t("Bu, araya giren birinin (ortadaki adam saldırısı) işareti olabilir. Sunucu yeniden "
                   "kurulmadıysa ya da anahtarı bilerek değiştirilmediyse kabul etme.",
                   "This may be a man-in-the-middle attack. Do not accept unless the server was reinstalled "
                   "or its key was changed on purpose.");
        out.confirm = t("Yeni anahtarı kabul et", "Accept new key");
        out.severity = Severity::Error;
    } else {
        out.title = t("Yeni SSH sunucusu", "New SSH server");
        first = t("Bu sunucuya bu cihazdan ilk kez bağlanılıyor. Parmak izini sunucu yöneticisinden ya da "
                  "sunucunun konsolundan doğrula.",
                  "This device is connecting to this server for the first time. Verify the fingerprint with "
                  "the server admin or on the server console.");
        fingerprints = fmt::format("{}: {}\n", t("Parmak izi", "Fingerprint"), fingerprint);
        second = t("Güvenirsen parmak izi kaydedilir; sonraki bağlantılarda değişirse yeniden sorulur.",
                   "If you trust it, the fingerprint is saved; you will be asked again if it changes.");
        out.confirm = t("Güven ve bağlan", "Trust and connect");
        out.severity = Severity::Warning;
    }
    out.body = fmt::format("{}\n\n{}: {}:{}\n{}: {}\n{}\n{}{}", first, t("Sunucu", "Server"), host, port,
                           t("Anahtar türü", "Key type"), key_type, fingerprints, second, timeout_line);
    out.cancel = t("Reddet", "Deny");
    return out;
}

}  // namespace

std::string json_text_field(const nlohmann::json& data, std::string_view name) {
    if (!data.is_object()) return {};
    auto it = data.find(name);
    if (it == data.end() || it->is_null()) return {};
    return value_text(*it);
}

ConfirmTexts job_confirm_text(std::string_view kind, const nlohmann::json& data, std::uint64_t timeout_secs,
                              bool english) {
    const std::string timeout_line =
        english ? fmt::format("\n\nIf you do not answer within {} s, it is denied.", timeout_secs)
                : fmt::format("\n\n{} sn içinde yanıt verilmezse reddedilir.", timeout_secs);
    if (kind == "ssh_host_key") return host_key_texts(data, timeout_line, english);
    return job_texts(data, timeout_line, english);
}

}  // namespace velorn::app::confirm
