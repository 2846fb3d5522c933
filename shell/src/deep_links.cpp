#include "shell/include/deep_links.hpp"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include <algorithm>

#include "shell/include/autostart.hpp"
#include "shell/include/json_text.hpp"

namespace velorn::shell {

DeepLinks::DeepLinks(std::vector<std::string> schemes) : m_schemes(std::move(schemes)) {}

std::vector<std::string> DeepLinks::urls_of_launch(const std::vector<std::string>& args) const {
    if (args.size() != 2) return {};
    GUri* uri = g_uri_parse(args[1].c_str(), G_URI_FLAGS_NONE, nullptr);
    if (!uri) return {};
    const std::string scheme = g_uri_get_scheme(uri);
    g_uri_unref(uri);
    if (std::find(m_schemes.begin(), m_schemes.end(), scheme) == m_schemes.end()) return {};
    return {args[1]};
}

std::vector<std::string> DeepLinks::current() const {
    std::lock_guard lock(m_mutex);
    return m_current;
}

void DeepLinks::set_current(std::vector<std::string> urls) {
    std::lock_guard lock(m_mutex);
    m_current = std::move(urls);
}

bool DeepLinks::handle_launch(const std::vector<std::string>& args) {
    auto urls = urls_of_launch(args);
    if (urls.empty()) return false;
    std::function<void(const std::string&)> listener;
    {
        std::lock_guard lock(m_mutex);
        m_current = urls;
        listener = m_listener;
    }
    if (listener) listener(json_string_array(urls));
    return true;
}

void DeepLinks::on_new_urls(std::function<void(const std::string& payload_json)> listener) {
    std::lock_guard lock(m_mutex);
    m_listener = std::move(listener);
}

ShellResult<> DeepLinks::register_handler(const std::string& applications_dir, const std::string& app_id,
                                          const std::string& name, const std::string& exec,
                                          bool make_default) const {
    if (g_mkdir_with_parents(applications_dir.c_str(), 0700) != 0) {
        return std::unexpected("cannot make " + applications_dir);
    }
    const std::string path = applications_dir + "/" + app_id + ".desktop";
    std::string mime;
    for (const auto& s : m_schemes) mime += "x-scheme-handler/" + s + ";";
    GKeyFile* kf = g_key_file_new();
    const char* group = G_KEY_FILE_DESKTOP_GROUP;
    g_key_file_set_string(kf, group, G_KEY_FILE_DESKTOP_KEY_TYPE, G_KEY_FILE_DESKTOP_TYPE_APPLICATION);
    g_key_file_set_string(kf, group, G_KEY_FILE_DESKTOP_KEY_NAME, name.c_str());
    g_key_file_set_string(kf, group, G_KEY_FILE_DESKTOP_KEY_EXEC,
                          (desktop_exec_line(exec, {}) + " %u").c_str());
    g_key_file_set_string(kf, group, G_KEY_FILE_DESKTOP_KEY_MIME_TYPE, mime.c_str());
    g_key_file_set_boolean(kf, group, G_KEY_FILE_DESKTOP_KEY_TERMINAL, FALSE);
    g_key_file_set_string(kf, group, G_KEY_FILE_DESKTOP_KEY_CATEGORIES, "Network;FileTransfer;");
    GError* error = nullptr;
    const gboolean ok = g_key_file_save_to_file(kf, path.c_str(), &error);
    g_key_file_free(kf);
    if (!ok) {
        std::string text = error ? error->message : "cannot write " + path;
        if (error) g_error_free(error);
        return std::unexpected(text);
    }
    if (!make_default) return {};
    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(path.c_str());
    if (!info) return std::unexpected("cannot read " + path);
    for (const auto& s : m_schemes) {
        const std::string type = "x-scheme-handler/" + s;
        if (!g_app_info_set_as_default_for_type(G_APP_INFO(info), type.c_str(), &error)) {
            std::string text = error ? error->message : "cannot register " + type;
            if (error) g_error_free(error);
            g_object_unref(info);
            return std::unexpected(text);
        }
    }
    g_object_unref(info);
    return {};
}

}  // namespace velorn::shell
