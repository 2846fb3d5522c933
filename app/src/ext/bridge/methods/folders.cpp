#include "app/src/ext/bridge/methods/folders.hpp"

#include <algorithm>
#include <filesystem>
#include <functional>

#include "app/src/ext/bridge/args.hpp"
#include "app/src/ext/bridge/folder_ops.hpp"
#include "app/src/ext/bridge/large_reads.hpp"
#include "app/src/ext/bridge/methods/dialogs.hpp"
#include "app/src/ext/mod/local_state.hpp"
#include "app/src/lib/app.hpp"
#include "app/src/lib/os_error_text.hpp"
#include "core/src/ctx/spawn.hpp"
#include "core/src/fs/share_path.hpp"
#include "core/src/sync/canonical_path.hpp"
#include "core/src/secret_store/base64.hpp"
#include "shell/include/dialogs.hpp"

namespace velorn::app::ext {
namespace {

std::vector<std::string> granted_folders(ExtState& state, const std::string& ext_id) {
    std::lock_guard lock(state.mutex);
    auto it = state.local.folders.find(ext_id);
    return it == state.local.folders.end() ? std::vector<std::string>{} : it->second;
}

std::string path_arg(const nlohmann::ordered_json& args) {
    if (args.is_object()) {
        auto it = args.find("path");
        if (it != args.end() && it->is_string()) return it->get<std::string>();
    }
    return {};
}

// The application's own folders (its packages, programs, consents and grants), resolved.
std::vector<std::filesystem::path> app_own_dirs(const lib::App& app) {
    const auto& d = app.dirs();
    std::vector<std::filesystem::path> out;
    for (const auto& p : {d.data, d.config, d.cache, d.logs, d.runtime})
        if (!p.empty()) out.push_back(core::sync::weak_canonicalize(p).value_or(p));
    return out;
}

// A folder that is one of the application's own, lies inside one or holds one is never an
// extension's: writing there would reach other extensions' packages and the user's grants.
bool overlaps_app_dirs(const std::vector<std::filesystem::path>& own, const std::filesystem::path& folder) {
    const auto canonical = core::sync::weak_canonicalize(folder).value_or(folder);
    return std::any_of(own.begin(), own.end(), [&](const std::filesystem::path& d) {
        return core::fs::path_within(canonical, d) || core::fs::path_within(d, canonical);
    });
}

BridgeError app_folder_refused() {
    return BridgeError{"forbidden", "Bu klasör uygulamanın kendi klasörlerini içeriyor; uzantıya açılamaz",
                       std::nullopt, std::nullopt};
}

bool writing(std::string_view method) {
    return method == "files.write" || method == "files.mkdir" || method == "files.remove";
}

// Runs the disk work on the blocking pool and answers through `done`.
void spawn(BridgeDone done, std::move_only_function<BridgeOutcome()> job) {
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

void pick(lib::App& app, const BridgeCall& call, const InstallEntry& entry, BridgeDone done) {
    auto state = app.states().get<ExtState>();
    auto open_mark = take_dialog_mark(state, call.window, ExtState::FileDialog::folder);
    if (!open_mark) {
        done.set(std::unexpected(std::move(open_mark.error())));
        return;
    }
    shell::FileDialogSpec spec;
    spec.title = (entry.manifest ? entry.manifest->name : std::string()) + ": klasör seç";
    auto slot = std::make_shared<BridgeDone>(std::move(done));
    lib::App* a = &app;
    app.main_thread().post([a, state, ext_id = call.ext_id, spec = std::move(spec), slot, own = app_own_dirs(app),
                            open_mark = std::move(*open_mark)]() mutable {
        a->dialogs().pick_folder(std::move(spec), [state, ext_id, slot, own, open_mark = std::move(open_mark)](
                                                      std::optional<std::string> chosen) mutable {
            open_mark.reset();
            if (!chosen) {
                slot->set(nullptr);
                return;
            }
            std::string path = *chosen;
            if (path.starts_with("file://")) path = percent_decode(path.substr(7));
            std::error_code ec;
            const auto canonical = std::filesystem::canonical(path, ec);
            if (ec) {
                slot->set(bridge_fail("error", lib::os_error_text(ec.value())));
                return;
            }
            if (overlaps_app_dirs(own, canonical)) {
                slot->set(std::unexpected(app_folder_refused()));
                return;
            }
            const std::string root = canonical.string();
            {
                std::lock_guard lock(state->mutex);
                auto& list = state->local.folders[ext_id];
                if (std::find(list.begin(), list.end(), root) == list.end()) list.push_back(root);
            }
            nlohmann::ordered_json out = nlohmann::ordered_json::object();
            out["root"] = root;
            // The save reads and writes the disk: off the GTK thread.
            auto saved = core::ctx::core_spawn_blocking([state] { (void)ext_local_save(*state); });
            saved.on_ready([slot, out](const core::ctx::Joined<void>&) { slot->set(out); });
        });
    });
}

}  // namespace

void ext_folders_method(lib::App& app, const BridgeCall& call, const InstallEntry& entry, BridgeDone done) {
    auto state = app.states().get<ExtState>();
    if (call.method == "files.pick") {
        pick(app, call, entry, std::move(done));
        return;
    }
    if (call.method == "files.folders") {
        done.set(nlohmann::ordered_json(granted_folders(*state, call.ext_id)));
        return;
    }
    const std::string path = path_arg(call.args);
    if (writing(call.method)) {
        const auto first = path.find_first_not_of("./\\");
        if (first == std::string::npos) {
            done.set(bridge_fail("bad_request", "seçilen klasörün kendisi değiştirilemez"));
            return;
        }
    }
    auto root = bridge_arg_str(call.args, "root");
    if (!root) {
        done.set(std::unexpected(std::move(root.error())));
        return;
    }
    const auto roots = granted_folders(*state, call.ext_id);
    if (std::find(roots.begin(), roots.end(), *root) == roots.end()) {
        done.set(bridge_fail("forbidden", "Bu klasör uzantıya açılmadı"));
        return;
    }
    // A grant kept from before this rule holds no more than a new pick would.
    if (overlaps_app_dirs(app_own_dirs(app), *root)) {
        done.set(std::unexpected(app_folder_refused()));
        return;
    }
    auto parts = folder_path_beneath(*root, path);
    if (!parts) {
        done.set(std::unexpected(std::move(parts.error())));
        return;
    }
    const std::string method = call.method;
    if (method == "files.list") {
        spawn(std::move(done), [r = *root, p = *parts] { return folder_list(r, p); });
    } else if (method == "files.read") {
        bool b64 = call.args.is_object() && call.args.contains("encoding") && call.args["encoding"] == "base64";
        auto place = ext_large_read_place(call.ext_id);
        if (!place) {
            done.set(std::unexpected(ext_large_reads_busy()));
            return;
        }
        spawn(std::move(done), [r = *root, p = *parts, b64, place = std::move(place)]() mutable {
            auto out = folder_read(r, p, b64);
            place.reset();
            return out;
        });
    } else if (method == "files.write") {
        std::string content;
        if (call.args.is_object() && call.args.contains("text") && call.args["text"].is_string()) {
            content = call.args["text"].get<std::string>();
        } else {
            auto text = bridge_arg_str(call.args, "base64");
            if (!text) {
                done.set(std::unexpected(std::move(text.error())));
                return;
            }
            auto bytes = core::secret_store::b64_decode(*text);
            if (!bytes) {
                done.set(bridge_fail("bad_request", "base64 geçersiz"));
                return;
            }
            content.assign(bytes->begin(), bytes->end());
        }
        spawn(std::move(done), [r = *root, p = *parts, c = std::move(content)]() -> BridgeOutcome {
            if (auto ok = folder_write(r, p, c); !ok) return std::unexpected(std::move(ok.error()));
            return nullptr;
        });
    } else if (method == "files.mkdir") {
        spawn(std::move(done), [r = *root, p = *parts]() -> BridgeOutcome {
            if (auto ok = folder_mkdir(r, p); !ok) return std::unexpected(std::move(ok.error()));
            return nullptr;
        });
    } else {
        spawn(std::move(done), [r = *root, p = *parts]() -> BridgeOutcome {
            if (auto ok = folder_remove(r, p); !ok) return std::unexpected(std::move(ok.error()));
            return nullptr;
        });
    }
}

}  // namespace velorn::app::ext
