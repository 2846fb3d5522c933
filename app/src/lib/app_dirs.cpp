#include "app/src/lib/app_dirs.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>

#include "core/src/base/log.hpp"
#include "core/src/base/thread.hpp"

namespace velorn::app::lib {
namespace {

constexpr log::Target k_log{"app_lib::dirs"};

}  // namespace

std::filesystem::path private_fallback_dir(const platform::Folders& folders) {
    static std::once_flag once;
    static std::filesystem::path dir;
    std::call_once(once, [&] {
        std::string tmpl = (folders.temp_dir() / "velorn-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) fatal("uygulama klasörü oluşturulamadı: " + tmpl);
        dir = tmpl;
        k_log.warn("dirs: kullanıcı klasörleri bulunamadı, geçici klasör kullanılıyor: {}", dir.string());
    });
    return dir;
}

AppDirs AppDirs::resolve(const platform::Folders& folders) {
    auto pick = [&](std::optional<std::filesystem::path> base, const char* fallback_name) {
        if (base) return *base / k_bundle_id;
        return private_fallback_dir(folders) / fallback_name;
    };
    AppDirs d;
    d.data = pick(folders.data_home(), "data");
    d.config = pick(folders.config_home(), "config");
    d.cache = pick(folders.cache_home(), "cache");
    d.logs = pick(folders.state_home(), "state") / "logs";
    // Without a runtime folder, a folder in the per-user cache stands in (private, stable across runs).
    if (auto rt = folders.runtime_dir()) {
        d.runtime = *rt / k_bundle_id;
    } else {
        d.runtime = d.cache / "run";
    }
    return d;
}

}  // namespace velorn::app::lib
