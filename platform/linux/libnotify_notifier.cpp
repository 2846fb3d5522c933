#include "platform/linux/libnotify_notifier.hpp"

#include <libnotify/notify.h>

#include <utility>

#include "core/src/base/log.hpp"
#include "core/src/base/thread.hpp"
#include "platform/linux/main_context.hpp"

namespace velorn::platform {
namespace {

inline constexpr log::Target k_log{"platform::notifier"};

// Errors that mean nobody serves notifications on this session (or there is no session bus).
bool no_server(const GError* e) {
    if (e->domain == G_IO_ERROR) return true;
    if (e->domain != G_DBUS_ERROR) return false;
    switch (e->code) {
        case G_DBUS_ERROR_SERVICE_UNKNOWN:
        case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
        case G_DBUS_ERROR_NO_SERVER:
        case G_DBUS_ERROR_DISCONNECTED:
        case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
        case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
        case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
        case G_DBUS_ERROR_TIMEOUT:
        case G_DBUS_ERROR_TIMED_OUT:
        case G_DBUS_ERROR_NO_REPLY:
            return true;
        default:
            return false;
    }
}

}  // namespace

struct LibnotifyNotifier::Impl {
    std::string app_name;
    GMainContext* context = nullptr;  // iterated by `thread` only
    GMainLoop* loop = nullptr;
    NamedThread thread;

    ~Impl() {
        if (loop) g_main_loop_unref(loop);
        if (context) g_main_context_unref(context);
    }

    // Notifier thread only.
    Result<> show_now(const Notification& n) {
        if (!notify_is_initted() && !notify_init(app_name.c_str()))
            return fail("unavailable", "notifier: libnotify could not start");
        NotifyNotification* note = notify_notification_new(n.title.c_str(), n.body.c_str(),
                                                           n.icon_name ? n.icon_name->c_str() : nullptr);
        GError* error = nullptr;
        gboolean shown = notify_notification_show(note, &error);
        g_object_unref(note);
        if (shown) return {};
        std::string code = no_server(error) ? "unavailable" : "notification_failed";
        std::string detail = error->message;
        g_error_free(error);
        return fail(std::move(code), "notifier: " + detail);
    }
};

Result<std::unique_ptr<LibnotifyNotifier>> LibnotifyNotifier::open(std::string app_name) {
    auto impl = std::make_unique<Impl>();
    impl->app_name = std::move(app_name);
    impl->context = g_main_context_new();
    impl->loop = g_main_loop_new(impl->context, FALSE);
    Impl* raw = impl.get();
    impl->thread = VL_TRY(NamedThread::spawn("velorn-notify", [raw] {
        // libnotify's proxy and its signals belong to the context that is current where it was made.
        g_main_context_push_thread_default(raw->context);
        g_main_loop_run(raw->loop);
        if (notify_is_initted()) notify_uninit();
        g_main_context_pop_thread_default(raw->context);
    }));
    return std::unique_ptr<LibnotifyNotifier>(new LibnotifyNotifier(std::move(impl)));
}

LibnotifyNotifier::LibnotifyNotifier(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

LibnotifyNotifier::~LibnotifyNotifier() {
    GMainLoop* loop = m_impl->loop;
    invoke_on(m_impl->context, [loop] { g_main_loop_quit(loop); });
    m_impl->thread.join();
    // Tasks still queued are dropped with the context, which answers them "unavailable".
}

void LibnotifyNotifier::show(Notification notification, Done done) {
    auto shared = std::make_shared<Done>(std::move(done));
    auto answer = [shared](Result<> r) {
        if (!r) k_log.warn("notifier: bildirim gösterilemedi: {}", r.error().text());
        if (*shared) (*shared)(std::move(r));
    };
    Impl* impl = m_impl.get();
    invoke_on(
        impl->context,
        [impl, notification = std::move(notification), answer] { answer(impl->show_now(notification)); },
        [answer] { answer(fail("unavailable", "notifier: stopped")); });
}

}  // namespace velorn::platform
