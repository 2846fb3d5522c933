#include "shell/src/gtk/impl.hpp"

namespace velorn::shell {

ShellResult<> GtkShell::open_url(const std::string& url) {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
        std::string text = error ? error->message : "cannot open " + url;
        if (error) g_error_free(error);
        return std::unexpected(text);
    }
    return {};
}

ShellResult<> GtkShell::open_path(const std::string& path) {
    GError* error = nullptr;
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
    if (!uri) {
        std::string text = error ? error->message : "not a path: " + path;
        if (error) g_error_free(error);
        return std::unexpected(text);
    }
    auto result = open_url(uri);
    g_free(uri);
    return result;
}

}  // namespace velorn::shell
