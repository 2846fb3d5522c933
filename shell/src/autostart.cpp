#include "shell/include/autostart.hpp"

#include <gio/gio.h>
#include <glib/gstdio.h>

#include <cerrno>
#include <cstring>

#include "shell/src/bounded_file.hpp"

namespace velorn::shell {
namespace {

constexpr std::size_t k_max_entry_bytes = std::size_t{1} << 20;

// Quotes one argument of an Exec line: reserved characters make it a quoted string in which '"', '`',
// '$' and '\' are escaped with a backslash.
std::string quote_arg(const std::string& arg) {
    const bool plain = !arg.empty() && arg.find_first_of(" \t\n\"'\\><~|&;$*?#()`=%") == std::string::npos;
    std::string out;
    if (plain) {
        out = arg;
    } else {
        out = "\"";
        for (char c : arg) {
            if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
            out += c;
        }
        out += '"';
    }
    // Field codes start with '%': a literal one is doubled.
    std::string escaped;
    for (char c : out) {
        escaped += c;
        if (c == '%') escaped += '%';
    }
    return escaped;
}

std::string error_text(GError* error, const std::string& fallback) {
    std::string text = error ? error->message : fallback;
    if (error) g_error_free(error);
    return text;
}

}  // namespace

std::string desktop_exec_line(const std::string& exec, const std::vector<std::string>& args) {
    std::string line = quote_arg(exec);
    for (const auto& a : args) line += " " + quote_arg(a);
    return line;
}

Autostart::Autostart(std::string autostart_dir, std::string app_id, std::string name, std::string exec_path,
                     std::vector<std::string> args)
    : m_dir(std::move(autostart_dir)),
      m_app_id(std::move(app_id)),
      m_name(std::move(name)),
      m_exec(std::move(exec_path)),
      m_args(std::move(args)) {}

std::string Autostart::entry_path() const { return m_dir + "/" + m_app_id + ".desktop"; }

ShellResult<> Autostart::enable() {
    if (g_mkdir_with_parents(m_dir.c_str(), 0700) != 0) {
        return std::unexpected("cannot make " + m_dir + ": " + std::strerror(errno));
    }
    GKeyFile* kf = g_key_file_new();
    const char* group = G_KEY_FILE_DESKTOP_GROUP;
    g_key_file_set_string(kf, group, G_KEY_FILE_DESKTOP_KEY_TYPE, G_KEY_FILE_DESKTOP_TYPE_APPLICATION);
    g_key_file_set_string(kf, group, G_KEY_FILE_DESKTOP_KEY_NAME, m_name.c_str());
    // Quoted for the Exec line, then escaped for the file by the key file's string escapes.
    g_key_file_set_string(kf, group, G_KEY_FILE_DESKTOP_KEY_EXEC, desktop_exec_line(m_exec, m_args).c_str());
    g_key_file_set_boolean(kf, group, G_KEY_FILE_DESKTOP_KEY_TERMINAL, FALSE);
    g_key_file_set_boolean(kf, group, G_KEY_FILE_DESKTOP_KEY_NO_DISPLAY, TRUE);
    g_key_file_set_boolean(kf, group, "X-GNOME-Autostart-enabled", TRUE);
    GError* error = nullptr;
    // Written through a temporary file and renamed over the entry.
    const gboolean ok = g_key_file_save_to_file(kf, entry_path().c_str(), &error);
    g_key_file_free(kf);
    if (!ok) return std::unexpected(error_text(error, "cannot write " + entry_path()));
    return {};
}

ShellResult<> Autostart::disable() {
    if (g_unlink(entry_path().c_str()) != 0 && errno != ENOENT) {
        return std::unexpected("cannot remove " + entry_path() + ": " + std::strerror(errno));
    }
    return {};
}

ShellResult<bool> Autostart::is_enabled() const {
    // the entry this shell writes is some hundred bytes; a far larger file is read no further
    std::string text;
    switch (read_bounded_file(entry_path(), k_max_entry_bytes, text)) {
        case BoundedRead::Missing: return false;
        case BoundedRead::TooLarge: return std::unexpected("cannot read " + entry_path() + ": too_large");
        case BoundedRead::Failed: return std::unexpected("cannot read " + entry_path());
        case BoundedRead::Read: break;
    }
    GKeyFile* kf = g_key_file_new();
    GError* error = nullptr;
    if (!g_key_file_load_from_data(kf, text.data(), text.size(), G_KEY_FILE_NONE, &error)) {
        g_key_file_free(kf);
        return std::unexpected(error_text(error, "cannot read " + entry_path()));
    }
    const char* group = G_KEY_FILE_DESKTOP_GROUP;
    const bool hidden = g_key_file_get_boolean(kf, group, G_KEY_FILE_DESKTOP_KEY_HIDDEN, nullptr);
    bool enabled = true;
    if (g_key_file_has_key(kf, group, "X-GNOME-Autostart-enabled", nullptr)) {
        enabled = g_key_file_get_boolean(kf, group, "X-GNOME-Autostart-enabled", nullptr);
    }
    g_key_file_free(kf);
    return enabled && !hidden;
}

}  // namespace velorn::shell
