#include "core/src/grants/files.hpp"

#include <nlohmann/json.hpp>

#include "core/src/base/log.hpp"
#include "core/src/fs/state_file.hpp"
#include "core/src/grants/device_directory.hpp"
#include "core/src/grants/queries.hpp"

namespace velorn::core::grants {
namespace {

constexpr log::Target k_log{"velorn_core::grants"};

void set_aside(const std::filesystem::path& path, std::string_view why);

// Loads one file as JSON; an unparsable one is moved aside, and so is one far larger than any set of
// grants (made so from outside), unread.
std::optional<nlohmann::json> load(const std::filesystem::path& path, DuplicateKeys dup) {
    auto text = fs::read_file(path, {.max_bytes = k_grants_file_bound});
    if (!text) {
        if (text.error().code == "too_large") {
            set_aside(path, fmt::format("{} bayttan büyük", k_grants_file_bound));
        } else if (text.error().code != "not_found") {
            k_log.warn("{} okunamadı: {}", path.filename().string(), text.error().text());
        }
        return std::nullopt;
    }
    auto parsed = parse_json(*text, dup);
    if (parsed) return std::move(*parsed);
    auto moved = fs::move_aside_corrupt(path);
    if (moved) {
        k_log.warn("{} bozuk, kenara alındı: {}", path.filename().string(), moved->string());
    } else {
        k_log.warn("{} okunamadı: {}", path.filename().string(), moved.error().text());
    }
    return std::nullopt;
}

void set_aside(const std::filesystem::path& path, std::string_view why) {
    auto moved = fs::move_aside_corrupt(path);
    if (moved) {
        k_log.warn("{}: {}, özgün dosya kenara alındı: {}", path.filename().string(), why, moved->string());
    } else {
        k_log.warn("{}: {}, kenara alınamadı: {}", path.filename().string(), why, moved.error().text());
    }
}

// The user's alone: which devices may use what of this one is no other local user's to read.
Result<> write_file(const std::filesystem::path& path, const nlohmann::ordered_json& value) {
    auto written = fs::write_json_pretty(path, value, fs::FileMode::Private);
    if (!written) k_log.warn("{} yazılamadı: {}", path.filename().string(), written.error().text());
    return written;
}

bool Usage::*usage_switch(std::string_view key) {
    if (key == "control") return &Usage::control;
    if (key == "clipboard") return &Usage::clipboard;
    if (key == "audioRx" || key == "audio_rx") return &Usage::audio_rx;
    if (key == "mutePeerSpeaker" || key == "mute_peer_speaker") return &Usage::mute_peer_speaker;
    if (key == "micTx" || key == "mic_tx") return &Usage::mic_tx;
    if (key == "drive") return &Usage::drive;
    if (key == "files") return &Usage::files;
    return nullptr;
}

}  // namespace

std::shared_ptr<GrantsStore> grants_read_folder(const std::filesystem::path& folder) {
    const auto grants_path = folder / k_grants_file;
    const auto usage_path = folder / k_usage_file;
    GrantsFile grants;
    // A record with a repeated key is one bad record: the rest of the file still counts.
    if (auto j = load(grants_path, DuplicateKeys::NullRecord)) {
        auto read = read_grants_file(*j);
        if (!read) {
            set_aside(grants_path, read.error().text());
        } else {
            grants = std::move(read->file);
            if (read->skipped > 0) {
                set_aside(grants_path, fmt::format("{} geçersiz kayıt atlandı", read->skipped));
                (void)write_file(grants_path, write_grants_file(grants));
            }
        }
    }
    UsageMap usage;
    if (auto j = load(usage_path, DuplicateKeys::Allow)) {
        auto read = read_usage_map(*j);
        if (!read) {
            set_aside(usage_path, read.error().text());
        } else {
            usage = std::move(read->usage);
            if (read->skipped > 0) {
                set_aside(usage_path, fmt::format("{} geçersiz kayıt atlandı", read->skipped));
                (void)write_file(usage_path, write_usage_map(usage));
            }
        }
    }
    return std::make_shared<GrantsStore>(folder, std::move(grants), std::move(usage));
}

Result<> grants_save(const std::filesystem::path& folder, const GrantsFile& grants) {
    return write_file(folder / k_grants_file, write_grants_file(grants));
}

Result<> usage_save(GrantsStore* store, std::int64_t device_id, std::string_view key, bool on) {
    if (!store) return fail("not_ready");
    bool Usage::*flag = usage_switch(key);
    if (!flag) return fail("bad_usage_key");
    const std::string id = usage_key(device_id);
    // A switch turned off stays off when its save fails (the use stops now; the error says it will not
    // survive a restart); one turned on is put back.
    std::optional<Error> unsaved;
    auto changed = store->with_usage([&](UsageMap& m) -> Result<bool> {
        auto [it, inserted] = m.try_emplace(id);
        if (it->second.*flag == on) {
            if (inserted) m.erase(it);
            return false;
        }
        it->second.*flag = on;
        if (auto saved = write_file(store->folder() / k_usage_file, write_usage_map(m)); !saved) {
            if (!on) {
                unsaved = saved.error();
                return true;
            }
            it->second.*flag = !on;
            if (inserted) m.erase(it);
            return fail(saved.error());
        }
        return true;
    });
    if (!changed) return fail(changed.error());
    if (*changed) emit_grants_changed(device_id);
    if (unsaved) return fail(std::move(*unsaved));
    return {};
}

}  // namespace velorn::core::grants
