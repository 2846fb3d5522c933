#include "platform/include/realtime_kit.hpp"

#include <sdbus-c++/sdbus-c++.h>

#include <algorithm>
#include <cstdint>
#include <string>

namespace velorn::platform {
namespace {

constexpr const char* k_rtkit_service = "org.freedesktop.RealtimeKit1";
constexpr const char* k_rtkit_path = "/org/freedesktop/RealtimeKit1";
constexpr const char* k_rtkit_props = "org.freedesktop.DBus.Properties";

std::unexpected<Error> rtkit_failure(const sdbus::Error& e) {
    const std::string& name = e.getName();
    if (name == "org.freedesktop.DBus.Error.ServiceUnknown" || name == "org.freedesktop.DBus.Error.NameHasNoOwner" ||
        name == "org.freedesktop.DBus.Error.UnknownObject" || name == "org.freedesktop.DBus.Error.UnknownMethod" ||
        name == "org.freedesktop.DBus.Error.UnknownInterface" || name == "org.freedesktop.DBus.Error.UnknownProperty") {
        return fail("unavailable", name);
    }
    if (name == "org.freedesktop.DBus.Error.Timeout" || name == "org.freedesktop.DBus.Error.TimedOut" ||
        name == "org.freedesktop.DBus.Error.NoReply") {
        return fail("timeout", name);
    }
    return fail("refused", name);
}

}  // namespace

Result<int> realtime_kit_lower_nice(long tid, int nice, std::chrono::milliseconds timeout) {
    std::unique_ptr<sdbus::IConnection> conn;
    try {
        conn = sdbus::createSystemBusConnection();
    } catch (const sdbus::Error& e) {
        return fail("unavailable", e.getName());
    }
    try {
        auto proxy = sdbus::createProxy(*conn, k_rtkit_service, k_rtkit_path);
        auto get = proxy->createMethodCall(k_rtkit_props, "Get");
        get << std::string(k_rtkit_service) << std::string("MinNiceLevel");
        auto reply = proxy->callMethod(get, timeout);
        sdbus::Variant least;
        reply >> least;
        const int granted = std::max(nice, static_cast<int>(least.get<std::int32_t>()));
        if (granted >= 0) return fail("refused", "MinNiceLevel " + std::to_string(granted));
        auto make = proxy->createMethodCall(k_rtkit_service, "MakeThreadHighPriority");
        make << static_cast<std::uint64_t>(tid) << static_cast<std::int32_t>(granted);
        proxy->callMethod(make, timeout);
        return granted;
    } catch (const sdbus::Error& e) {
        return rtkit_failure(e);
    }
}

bool realtime_kit_nice_broker(long tid, int nice) {
    constexpr std::chrono::milliseconds k_timeout{250};
    return realtime_kit_lower_nice(tid, nice, k_timeout).has_value();
}

}  // namespace velorn::platform
