#include "app/src/ext/bridge/methods/dialogs.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "app/src/ext/bridge/atomic_file.hpp"
#include "app/src/ext/bridge/args.hpp"
#include "app/src/ext/bridge/content.hpp"
#include "app/src/lib/app.hpp"
#include "app/src/lib/os_error_text.hpp"
#include "core/src/base/random_id.hpp"
#include "core/src/base/utf8.hpp"
#include "core/src/ctx/spawn.hpp"
#include "core/src/fs/regular_file.hpp"
#include "core/src/secret_store/base64.hpp"
#include "shell/include/dialogs.hpp"

namespace velorn::app::ext {
namespace {

// A failed write's text in the application's language when the system gave its number.
std::string write_error_text(const Error& e) { return e.os_errno ? lib::os_error_text(e.os_errno) : e.text(); }

constexpr std::uint64_t k_open_file_max = 104'857'600;
constexpr std::uint64_t k_open_total_max = 209'715'200;
constexpr std::size_t k_open_files_max = 50;

void spawn_job(BridgeDone done, std::function<BridgeOutcome()> job) {
    auto pending = core::ctx::core_spawn_blocking(std::move(job));
    auto slot = std::make_shared<BridgeDone>(std::move(done));
    pending.on_ready([slot](const core::ctx::Joined<BridgeOutcome>& joined) {
        if (!joined) {
            slot->set(bridge_fail("error", joined.error().what));
            return;
        }
        slot->set(*joined);
    });
}

BridgeResult<std::string> decoded_base64(const nlohmann::ordered_json& args) {
    auto text = bridge_arg_str(args, "base64");
    if (!text) return std::unexpected(std::move(text.error()));
    if (text->size() >= k_base64_500_mib) return bridge_fail("too_large", "Dosya 500 MB'tan büyük");
    auto bytes = core::secret_store::b64_decode(*text);
    if (!bytes) return bridge_fail("bad_request", "base64 geçersiz");
    return std::string(bytes->begin(), bytes->end());
}

std::string manifest_name(const InstallEntry& e) { return e.manifest ? e.manifest->name : std::string(); }

std::string local_path(const std::string& chosen) {
    return chosen.starts_with("file://") ? percent_decode(chosen.substr(7)) : chosen;
}

// Shows a dialog on the GTK thread; the answer arrives on that thread.
template <class Show>
void on_gtk(lib::App& app, Show show) {
    lib::App* a = &app;
    app.main_thread().post([a, show = std::move(show)]() mutable { show(a->dialogs()); });
}

void save_file(lib::App& app, const BridgeCall& call, const InstallEntry& entry, BridgeDone done) {
    auto name = bridge_arg_str(call.args, "name");
    if (!name) {
        done.set(std::unexpected(std::move(name.error())));
        return;
    }
    const std::string clean = ext_clean_save_name(*name);
    auto content = decoded_base64(call.args);
    if (!content) {
        done.set(std::unexpected(std::move(content.error())));
        return;
    }
    auto state = app.states().get<ExtState>();
    auto open_mark = take_dialog_mark(state, call.window, ExtState::FileDialog::save);
    if (!open_mark) {
        done.set(std::unexpected(std::move(open_mark.error())));
        return;
    }
    shell::FileDialogSpec spec;
    spec.title = manifest_name(entry) + ": kaydet";
    spec.default_name = clean;
    // A name with an extension offers that type: "rapor.pdf" gives the filter PDF of pdf.
    if (const auto dot = clean.rfind('.'); dot != std::string::npos && dot > 0 && dot + 1 < clean.size()) {
        const std::string extension = clean.substr(dot + 1);
        std::string upper = extension;
        for (char& c : upper)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        spec.filters.push_back({upper, {extension}});
    }
    auto slot = std::make_shared<BridgeDone>(std::move(done));
    on_gtk(app, [spec = std::move(spec), slot, state, ext_id = call.ext_id, clean, bytes = std::move(*content),
                 open_mark = std::move(*open_mark)](shell::Dialogs& dialogs) mutable {
        dialogs.save_file(std::move(spec), [slot, state, ext_id, clean, bytes = std::move(bytes),
                                            open_mark = std::move(open_mark)](std::optional<std::string> chosen) mutable {
            open_mark.reset();
            if (!chosen) {
                slot->set(nlohmann::ordered_json{{"saved", false}});
                return;
            }
            const std::filesystem::path path = local_path(*chosen);
            std::string answered = path.filename().string();
            if (answered.empty() || !is_utf8(answered)) answered = clean;
            spawn_job(std::move(*slot), [state, ext_id, path, answered, bytes = std::move(bytes)]() -> BridgeOutcome {
                if (auto ok = ext_write_file_atomic(path, bytes); !ok) return bridge_fail("io_error", write_error_text(ok.error()));
                nlohmann::ordered_json out = nlohmann::ordered_json::object();
                out["saved"] = true;
                out["name"] = answered;
                out["ref"] = ext_issue_file_token(*state, ext_id, path);
                return out;
            });
        });
    });
}

// Reads the chosen files in order; the first failure fails the whole call. The limits hold for what is
// read, not for what the path's size said before the open.
BridgeOutcome open_chosen(ExtState& state, const std::string& ext_id, const std::vector<std::filesystem::path>& paths) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    std::uint64_t total = 0;
    const auto file_too_large = [] { return bridge_fail("too_large", "Dosya 100 MB'tan büyük"); };
    const auto total_too_large = [] { return bridge_fail("too_large", "Seçilen dosyalar toplam 200 MB'tan büyük"); };
    for (const auto& path : paths) {
        // Regular files only: a pipe put in the chosen file's place would hold the read for ever.
        const auto fd = core::fs::open_regular(path);
        if (!fd) return bridge_fail("io_error", "okunamadı");
        struct stat st {};
        if (::fstat(fd->get(), &st) != 0) return bridge_fail("io_error", "okunamadı");
        const auto stated = static_cast<std::uint64_t>(st.st_size);
        if (stated > k_open_file_max) return file_too_large();
        if (stated > k_open_total_max - total) return total_too_large();
        const bool file_bound = k_open_file_max <= k_open_total_max - total;
        auto bytes = core::fs::read_up_to(fd->get(), file_bound ? k_open_file_max : k_open_total_max - total);
        if (!bytes && bytes.error().too_large) return file_bound ? file_too_large() : total_too_large();
        if (!bytes) return bridge_fail("io_error", "okunamadı");
        const std::uint64_t size = bytes->size();
        total += size;
        std::string name = path.filename().string();
        if (name.empty() || !is_utf8(name)) name = "dosya";
        std::string type = ext_content_type(name);
        type = type.substr(0, type.find(';'));
        nlohmann::ordered_json entry = nlohmann::ordered_json::object();
        entry["name"] = name;
        entry["contentType"] = type;
        entry["size"] = size;
        entry["base64"] = core::secret_store::b64_encode({reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()});
        entry["ref"] = ext_issue_file_token(state, ext_id, path);
        out.push_back(std::move(entry));
    }
    return out;
}

void open_file(lib::App& app, const BridgeCall& call, const InstallEntry& entry, BridgeDone done) {
    shell::FileDialogSpec spec;
    spec.title = manifest_name(entry) + ": dosya aç";
    if (auto extensions = ext_accept_extensions(call.args); !extensions.empty())
        spec.filters.push_back({"", std::move(extensions)});
    // Only the JSON value true allows several files.
    const bool multiple = call.args.is_object() && call.args.contains("multiple") && call.args["multiple"] == true;
    auto state = app.states().get<ExtState>();
    auto open_mark = take_dialog_mark(state, call.window, ExtState::FileDialog::open);
    if (!open_mark) {
        done.set(std::unexpected(std::move(open_mark.error())));
        return;
    }
    auto slot = std::make_shared<BridgeDone>(std::move(done));
    on_gtk(app, [spec = std::move(spec), slot, state, multiple, ext_id = call.ext_id,
                 open_mark = std::move(*open_mark)](shell::Dialogs& dialogs) mutable {
        dialogs.pick_files(std::move(spec), [slot, state, multiple, ext_id,
                                             open_mark = std::move(open_mark)](std::vector<std::string> chosen) mutable {
            open_mark.reset();
            if (chosen.empty()) {
                slot->set(nlohmann::ordered_json::array());
                return;
            }
            chosen.resize(std::min(chosen.size(), multiple ? k_open_files_max : std::size_t{1}));
            std::vector<std::filesystem::path> paths;
            for (const auto& c : chosen) paths.emplace_back(local_path(c));
            spawn_job(std::move(*slot), [state, ext_id, paths = std::move(paths)] { return open_chosen(*state, ext_id, paths); });
        });
    });
}

void write_file(lib::App& app, const BridgeCall& call, BridgeDone done) {
    auto ref = bridge_arg_str(call.args, "ref");
    if (!ref) {
        done.set(std::unexpected(std::move(ref.error())));
        return;
    }
    auto state = app.states().get<ExtState>();
    std::filesystem::path path;
    {
        std::lock_guard lock(state->mutex);
        auto it = state->file_tokens.find(*ref);
        if (it == state->file_tokens.end() || it->second.ext_id != call.ext_id) {
            done.set(bridge_fail("bad_ref", "Dosya belirteci geçersiz ya da süresi doldu; dosyayı yeniden aç"));
            return;
        }
        path = it->second.path;
    }
    auto content = decoded_base64(call.args);
    if (!content) {
        done.set(std::unexpected(std::move(content.error())));
        return;
    }
    spawn_job(std::move(done), [path, bytes = std::move(*content)]() -> BridgeOutcome {
        if (auto ok = ext_write_file_atomic(path, bytes); !ok) return bridge_fail("io_error", write_error_text(ok.error()));
        nlohmann::ordered_json out = nlohmann::ordered_json::object();
        out["saved"] = true;
        out["size"] = bytes.size();
        return out;
    });
}

}  // namespace

BridgeResult<std::shared_ptr<void>> take_dialog_mark(const std::shared_ptr<ExtState>& state, const std::string& window,
                                                     ExtState::FileDialog kind) {
    {
        std::lock_guard lock(state->mutex);
        const auto [it, taken] = state->file_dialog_windows.emplace(window, kind);
        if (!taken) {
            switch (it->second) {
                case ExtState::FileDialog::save:
                    return bridge_fail("busy", "Bu pencerede bir kaydetme penceresi zaten açık; önce onu kapat");
                case ExtState::FileDialog::open:
                    return bridge_fail("busy", "Bu pencerede bir dosya açma penceresi zaten açık; önce onu kapat");
                case ExtState::FileDialog::folder:
                    return bridge_fail("busy", "Bu pencerede bir klasör seçme penceresi zaten açık; önce onu kapat");
            }
        }
    }
    return std::shared_ptr<void>(nullptr, [state, window](void*) {
        std::lock_guard lock(state->mutex);
        state->file_dialog_windows.erase(window);
    });
}

std::string ext_issue_file_token(ExtState& state, const std::string& ext_id, const std::filesystem::path& path) {
    std::string token = random_hex_id();
    std::lock_guard lock(state.mutex);
    std::vector<std::pair<std::uint64_t, std::string>> own;
    for (const auto& [k, t] : state.file_tokens)
        if (t.ext_id == ext_id) own.emplace_back(t.seq, k);
    if (own.size() > k_file_tokens_per_extension - 1) {
        std::sort(own.begin(), own.end());
        for (std::size_t i = 0; i < own.size() - (k_file_tokens_per_extension - 1); ++i) state.file_tokens.erase(own[i].second);
    }
    state.file_tokens[token] = ExtState::FileToken{ext_id, path, ++state.file_token_seq};
    return token;
}

std::string ext_clean_save_name(std::string_view name) {
    std::string kept;
    for (std::size_t i = 0; i < name.size();) {
        std::size_t len = 1;
        const char32_t c = utf8_scalar_at(name, i, len);
        const bool drop = c == k_not_scalar || c <= 0x1f || (c >= 0x7f && c <= 0x9f) ||
                          std::u32string_view(U"\"*/:<>?\\|").find(c) != std::u32string_view::npos;
        if (!drop) kept.append(name.substr(i, len));
        i += len;
    }
    std::string trimmed(trim_unicode_space(kept));
    trimmed.erase(0, trimmed.find_first_not_of('.') == std::string::npos ? trimmed.size() : trimmed.find_first_not_of('.'));
    trimmed = cut_chars(trimmed, 200);
    return trimmed.empty() ? "dosya" : trimmed;
}

std::vector<std::string> ext_accept_extensions(const nlohmann::ordered_json& args) {
    static const std::vector<std::pair<std::string_view, std::vector<std::string>>> k_families = {
        {"text/*", {"txt", "md", "csv", "log", "json", "xml", "html", "css", "js"}},
        {"image/*", {"png", "jpg", "jpeg", "webp", "gif", "bmp", "svg", "avif"}},
        {"audio/*", {"mp3", "wav", "ogg", "m4a", "flac"}},
        {"video/*", {"mp4", "webm", "mkv", "mov"}},
    };
    std::vector<std::string> out;
    if (!args.is_object() || !args.contains("accept") || !args["accept"].is_array()) return out;
    std::size_t strings = 0;
    for (const auto& item : args["accept"]) {
        if (!item.is_string()) continue;
        if (++strings > 50) break;
        std::string hint(trim_unicode_space(item.get<std::string>()));
        for (char& c : hint)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (hint.empty()) continue;
        if (hint.front() == '.') {
            // ASCII after the dot: bytes are characters.
            const std::size_t chars = hint.size();
            const bool plain = std::all_of(hint.begin() + 1, hint.end(), [](char c) {
                return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
            });
            if (chars >= 2 && chars <= 11 && plain) out.push_back(hint.substr(1));
            continue;
        }
        bool family = false;
        for (const auto& [name, list] : k_families) {
            if (hint != name) continue;
            out.insert(out.end(), list.begin(), list.end());
            family = true;
        }
        if (family) continue;
        const std::string type(trim_unicode_space(std::string_view(hint).substr(0, hint.find(';'))));
        if (type.empty()) continue;
        for (auto& e : ext_extensions_for_type(type)) out.push_back(std::move(e));
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

void ext_dialogs_method(lib::App& app, const BridgeCall& call, const InstallEntry& entry, BridgeDone done) {
    if (call.method == "ui.saveFile") {
        save_file(app, call, entry, std::move(done));
    } else if (call.method == "ui.openFile") {
        open_file(app, call, entry, std::move(done));
    } else {
        write_file(app, call, std::move(done));
    }
}

}  // namespace velorn::app::ext
