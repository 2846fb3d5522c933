#include "app/src/ext/bridge/methods/addons.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "app/src/ext/bridge/args.hpp"
#include "app/src/ext/bridge/deps_call.hpp"
#include "app/src/ext/bridge/large_reads.hpp"
#include "app/src/ext/mod/install_access.hpp"
#include "app/src/lib/app.hpp"
#include "app/src/lib/os_error_text.hpp"
#include "core/src/ext/package_path.hpp"
#include "core/src/secret_store/base64.hpp"

namespace velorn::app::ext {
namespace {

using OJson = nlohmann::ordered_json;

constexpr std::array<std::string_view, 8> k_readable = {"md", "txt", "png", "jpg", "jpeg", "svg", "json", "webp"};

bool is_addon_of(const InstallEntry& e, const std::string& caller) {
    return e.manifest && e.manifest->addon_of && *e.manifest->addon_of == caller;
}

std::string addon_lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

OJson addons_list(ExtState& state, const std::string& caller) {
    OJson out = OJson::array();
    std::lock_guard lock(state.mutex);
    for (const auto& [id, e] : state.registry) {
        if (e.copy_of || !is_addon_of(e, caller)) continue;
        OJson item = OJson::object();
        item["id"] = e.id;
        item["version"] = e.version;
        item["kind"] = e.manifest->addon_kind ? OJson(*e.manifest->addon_kind) : OJson(nullptr);
        item["name"] = e.manifest->name;
        item["enabled"] = e.enabled;
        item["compatible"] =
            !e.blocked && !e.error && (!e.dependency_status || *e.dependency_status == "ok");
        item["blocked"] = e.blocked ? OJson(*e.blocked) : OJson(nullptr);
        item["files"] = e.manifest->addon_kind == "data"
                            ? OJson(addon_data_files(e.package_dir))
                            : OJson::array();
        out.push_back(std::move(item));
    }
    return out;
}

// The add-on checks shared by read and call, in their order.
BridgeResult<InstallEntry> usable_addon(ExtState& state, const std::string& caller, const std::string& id,
                                        bool data, std::string_view off_message) {
    auto e = ext_find_install(state, id);
    if (!e) return bridge_fail("not_installed", id + " kurulu değil");
    if (!e->manifest) return bridge_fail("unavailable", "Eklenti paketi yok");
    if (!is_addon_of(*e, caller)) return bridge_fail("forbidden", "Bu eklenti bu uygulamanın değil");
    if (data && e->manifest->addon_kind != "data")
        return bridge_fail("not_data_addon", "Yalnız veri eklentileri okunur; kodlu eklentiyle addons.call kullan");
    if (!data && e->manifest->addon_kind != "code")
        return bridge_fail("not_code_addon", "Veri eklentisi çağrılamaz; addons.read kullan");
    if (e->blocked) return bridge_fail("addon_unavailable", *e->blocked);
    if (e->error || !e->enabled) return bridge_fail("addon_unavailable", e->error.value_or(std::string(off_message)));
    return std::move(*e);
}

BridgeOutcome addons_read(ExtState& state, const std::string& caller, const OJson& args) {
    auto id = bridge_arg_str(args, "id");
    if (!id) return std::unexpected(std::move(id.error()));
    auto path = bridge_arg_str(args, "path");
    if (!path) return std::unexpected(std::move(path.error()));
    auto addon = usable_addon(state, caller, *id, true, "Eklenti kapalı");
    if (!addon) return std::unexpected(std::move(addon.error()));
    if (!core::ext::package_path_ok(*path)) return bridge_fail("bad_request", "geçersiz yol");
    const auto dot = path->rfind('.');
    const std::string type = addon_lower(dot == std::string::npos ? *path : path->substr(dot + 1));
    if (std::find(k_readable.begin(), k_readable.end(), type) == k_readable.end())
        return bridge_fail("bad_request", "bu dosya türü veri eklentisinde yok");
    // Opened without following a link at the end; the package checks keep links out of the folder.
    const auto full = addon->package_dir / *path;
    const int fd = ::open(full.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (fd >= 0) ::close(fd);
        return bridge_fail("not_found", *path + " yok");
    }
    if (static_cast<std::uintmax_t>(st.st_size) > k_addon_read_max) {
        ::close(fd);
        return bridge_fail("too_large", "dosya çok büyük");
    }
    std::string bytes;
    bytes.resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    while (got < bytes.size()) {
        const auto n = ::read(fd, bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int err = errno;
            ::close(fd);
            return bridge_fail("error", lib::os_error_text(err));
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    bytes.resize(got);
    const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
    return OJson{{"base64", core::secret_store::b64_encode({p, bytes.size()})}};
}

// The target's background answers through the host's door.
void call_background(lib::App& app, const std::string& target, const std::string& name, OJson arg,
                     std::optional<std::string> caller_id, BridgeDone done) {
    auto caller = app.states().get<ExtDepsCaller>();
    if (!caller || !caller->call) {
        done.set(std::unexpected(bridge_unsupported("deps.call", "arka plan betiği")));
        return;
    }
    auto pending = caller->call(app, target, name, std::move(arg), std::move(caller_id));
    auto slot = std::make_shared<BridgeDone>(std::move(done));
    pending.on_ready([slot](const core::ctx::Joined<BridgeOutcome>& joined) {
        if (!joined) {
            slot->set(bridge_fail("error", joined.error().what));
            return;
        }
        slot->set(*joined);
    });
}

OJson arg_of(const OJson& args) { return args.is_object() && args.contains("arg") ? args["arg"] : OJson(nullptr); }

}  // namespace

std::string hidden_copy_id(const std::string& dep, const std::string& owner) { return dep + "~" + owner; }

std::vector<std::string> addon_data_files(const std::filesystem::path& dir) {
    namespace fs = std::filesystem;
    std::vector<std::string> files;
    std::error_code ec;
    fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
    for (; !ec && it != end && files.size() < k_addon_files_max; it.increment(ec)) {
        std::error_code sec;
        const auto st = it->symlink_status(sec);
        if (sec) continue;
        if (fs::is_symlink(st)) {
            it.disable_recursion_pending();
            continue;
        }
        if (!fs::is_regular_file(st)) continue;
        std::string rel = it->path().lexically_relative(dir).generic_string();
        std::replace(rel.begin(), rel.end(), '\\', '/');
        if (rel.empty() || rel.front() == '.') continue;
        files.push_back(std::move(rel));
    }
    std::sort(files.begin(), files.end());
    return files;
}

void ext_addons_method(lib::App& app, const BridgeCall& call, const InstallEntry& entry, BridgeDone done) {
    auto state = app.states().get<ExtState>();
    if (call.method == "addons.list") {
        done.set(addons_list(*state, call.ext_id));
        return;
    }
    if (call.method == "addons.read") {
        auto place = ext_large_read_place(call.ext_id);
        if (!place) {
            done.set(std::unexpected(ext_large_reads_busy()));
            return;
        }
        bridge_answer_blocking([state, caller = call.ext_id, args = call.args, place = std::move(place)]() mutable {
            auto out = addons_read(*state, caller, args);
            place.reset();
            return out;
        }, std::move(done));
        return;
    }
    const bool addon = call.method == "addons.call";
    auto id = bridge_arg_str(call.args, "id");
    if (!id) {
        done.set(std::unexpected(std::move(id.error())));
        return;
    }
    auto name = bridge_arg_str(call.args, addon ? "method" : "name");
    if (!name) {
        done.set(std::unexpected(std::move(name.error())));
        return;
    }
    if (entry.copy_of) {
        done.set(bridge_fail("forbidden", addon ? "Gizli kopya eklenti çağıramaz" : "Gizli kopya başka bir kopyayı çağıramaz"));
        return;
    }
    if (addon) {
        auto target = usable_addon(*state, call.ext_id, *id, false, "Eklenti çalışamıyor");
        if (!target) {
            done.set(std::unexpected(std::move(target.error())));
            return;
        }
        call_background(app, target->id, *name, arg_of(call.args), call.ext_id, std::move(done));
        return;
    }
    const bool declared = entry.manifest && std::any_of(entry.manifest->dependencies.begin(),
                                                        entry.manifest->dependencies.end(), [&](const auto& d) {
                                                            return d.id == *id && d.kind.value_or("uses") == "uses";
                                                        });
    if (!declared) {
        done.set(bridge_fail("not_a_dependency", *id + " bu uzantının uses bağımlılığı değil"));
        return;
    }
    auto copy = ext_find_install(*state, hidden_copy_id(*id, entry.id));
    if (!copy) {
        done.set(bridge_fail("dependency_missing", *id + " kopyası kurulu değil"));
        return;
    }
    if (copy->blocked) {
        done.set(bridge_fail("dependency_blocked", *copy->blocked));
        return;
    }
    if (copy->error || !copy->enabled || !copy->manifest) {
        done.set(bridge_fail("dependency_unavailable", copy->error.value_or("Kopya çalışamıyor")));
        return;
    }
    call_background(app, copy->id, *name, arg_of(call.args), std::nullopt, std::move(done));
}

}  // namespace velorn::app::ext
