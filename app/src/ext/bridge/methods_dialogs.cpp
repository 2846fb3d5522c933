#include "app/src/ext/bridge/methods_dialogs.hpp"

#include <algorithm>
#include <fstream>

#include "app/src/ext/bridge/atomic_file.hpp"
#include "app/src/ext/bridge/bridge_args.hpp"
#include "app/src/ext/bridge/content.hpp"
#include "app/src/lib/app.hpp"
#include "core/src/base/random_id.hpp"
#include "core/src/base/utf8.hpp"
#include "core/src/ctx/spawn.hpp"
#include "core/src/secret_store/base64.hpp"
#include "shell/include/dialogs.hpp"

namespace velorn::app::ext {
namespace {

constexpr std::uint64_t k_open_file_max = 104'857'600;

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
    shell::FileDialogSpec spec;
    spec.title = manifest_name(entry) + ": kaydet";
    spec.default_name = clean;
    auto state = app.states().get<ExtState>();
    auto slot = std::make_shared<BridgeDone>(std::move(done));
    on_gtk(app, [spec = std::move(spec), slot, state, ext_id = call.ext_id, clean,
                 bytes = std::move(*content)](shell::Dialogs& dialogs) mutable {
        dialogs.save_file(std::move(spec), [slot, state, ext_id, clean, bytes = std::move(bytes)](
                                               std::optional<std::string> chosen) mutable {
            if (!chosen) {
                slot->set(nlohmann::ordered_json{{"saved", false}});
                return;
            }
            const std::filesystem::path path = local_path(*chosen);
            std::string answered = path.filename().string();
            if (answered.empty() || !is_utf8(answered)) answered = clean;
            spawn_job(std::move(*slot), [state, ext_id, path, answered, bytes = std::move(bytes)]() -> BridgeOutcome {
                if (auto ok = ext_write_file_atomic(path, bytes); !ok) return bridge_fail("io_error", ok.error().text());
                nlohmann::ordered_json out = nlohmann::ordered_json::object();
                out["saved"] = true;
                out["name"] = answered;
                out["ref"] = ext_issue_file_token(*state, ext_id, path);
                return out;
            });
        });
    });
}

BridgeOutcome open_chosen(ExtState& state, const std::string& ext_id, const std::filesystem::path& path) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    if (ec) return bridge_fail("io_error", ec.message());
    if (size > k_open_file_max) return bridge_fail("too_large", "Dosya 100 MB'tan büyük");
    std::string name = path.filename().string();
    if (name.empty() || !is_utf8(name)) name = "dosya";
    std::string type = ext_content_type(name);
    type = type.substr(0, type.find(';'));
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) return bridge_fail("io_error", "okunamadı");
    nlohmann::ordered_json entry = nlohmann::ordered_json::object();
    entry["name"] = name;
    entry["contentType"] = type;
    entry["size"] = size;
    entry["base64"] = core::secret_store::b64_encode({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
    entry["ref"] = ext_issue_file_token(state, ext_id, path);
    return nlohmann::ordered_json::array({std::move(entry)});
}

void open_file(lib::App& app, const BridgeCall& call, const InstallEntry& entry, BridgeDone done) {
    shell::FileDialogSpec spec;
    spec.title = manifest_name(entry) + ": dosya aç";
    auto state = app.states().get<ExtState>();
    auto slot = std::make_shared<BridgeDone>(std::move(done));
    on_gtk(app, [spec = std::move(spec), slot, state, ext_id = call.ext_id](shell::Dialogs& dialogs) mutable {
        dialogs.pick_file(std::move(spec), [slot, state, ext_id](std::optional<std::string> chosen) {
            if (!chosen) {
                slot->set(nlohmann::ordered_json::array());
                return;
            }
            spawn_job(std::move(*slot), [state, ext_id, path = std::filesystem::path(local_path(*chosen))] {
                return open_chosen(*state, ext_id, path);
            });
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
        if (auto ok = ext_write_file_atomic(path, bytes); !ok) return bridge_fail("io_error", ok.error().text());
        nlohmann::ordered_json out = nlohmann::ordered_json::object();
        out["saved"] = true;
        out["size"] = bytes.size();
        return out;
    });
}

}  // namespace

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
