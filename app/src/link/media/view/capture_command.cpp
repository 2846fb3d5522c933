#include "app/src/link/media/view/capture_command.hpp"

// g++ 12 at -O2 pairs the coroutine frame's recycling allocator with the wrong delete (false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <limits>

#include "app/src/kvm/view_capture.hpp"
#include "app/src/lib/app.hpp"
#include "app/src/lib/command_register.hpp"
#include "app/src/link/media/view/input_handover.hpp"
#include "app/src/link/media/view/registry.hpp"
#include "core/src/base/log.hpp"

namespace velorn::app::link::media::view {
namespace {

inline constexpr log::Target k_log{"app_lib::link::media::view"};
inline constexpr std::int32_t k_max_rect_side = 32'768;
inline constexpr std::size_t k_max_monitor_bytes = 128;

using boost::asio::awaitable;
using lib::arg;
using lib::CommandContext;
using lib::CommandResult;
using lib::Reply;

std::optional<std::int32_t> int32_of(const nlohmann::json& v) {
    if (!v.is_number_integer()) return std::nullopt;
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) return std::nullopt;
        return static_cast<std::int32_t>(u);
    }
    const auto i = v.get<std::int64_t>();
    if (i < std::numeric_limits<std::int32_t>::min() || i > std::numeric_limits<std::int32_t>::max())
        return std::nullopt;
    return static_cast<std::int32_t>(i);
}

bool monitor_text_ok(const nlohmann::json& v) {
    return v.is_string() && !v.get_ref<const std::string&>().empty() &&
           v.get_ref<const std::string&>().size() <= k_max_monitor_bytes;
}

CommandResult answer(const char* mode) { return Reply(lib::ReplyJson(mode)); }

awaitable<CommandResult> view_capture_command(CommandContext& ctx, std::int64_t device, bool on,
                                              std::optional<nlohmann::json> rect,
                                              std::optional<nlohmann::json> monitor,
                                              std::optional<bool> fallback) {
    if (!ctx.from_main()) co_return fail("forbidden");
    auto session = view_registry_get(device);
    if (!session) co_return fail("not_viewing");
    auto kvm = ctx.app().states().get<kvm::KvmShared>();
    if (!on) {
        if (!view_input_is_off(*session)) co_return answer("dom");
        view_capture_release_set(*session, nullptr);
        auto stopped = co_await kvm::kvm_capture_for_view(kvm, device, std::nullopt, {});
        if (!stopped)
            k_log.info("link view: cihaz {} yerel yakalaması durdurulamadı: {}", device,
                       stopped.error().code);
        if (!fallback.value_or(false)) co_return answer("capture");
        view_input_on(*session);
        co_return answer("dom");
    }
    auto window = view_capture_rect(rect);
    if (!window) co_return fail(window.error());
    auto shown = view_capture_monitor(monitor);
    if (!shown) co_return fail(shown.error());
    view_input_off(*session);
    auto captured = co_await kvm::kvm_capture_for_view(kvm, device, std::move(*shown), *window);
    if (!captured) {
        view_input_on(*session);
        co_return fail(captured.error().code.empty() ? std::string("error") : captured.error().code);
    }
    if (fallback.value_or(false)) {
        // Asked only whether capture works: it is given back and the view keeps its own input.
        (void)co_await kvm::kvm_capture_for_view(kvm, device, std::nullopt, {});
        view_input_on(*session);
        co_return answer("dom");
    }
    view_capture_release_set(*session, [weak = std::weak_ptr<kvm::KvmShared>(kvm), device] {
        const auto k = weak.lock();
        if (const auto hook = k ? k->hooks().view_capture : nullptr) (void)hook(device, std::nullopt, {});
    });
    // The view ended while the controller took the keyboard: its stop had no release to run.
    if (session->stopped.load()) {
        if (const auto release = view_capture_release_take(*session)) release();
        co_return fail("not_viewing");
    }
    co_return answer("capture");
}

}  // namespace

Result<std::array<std::int32_t, 4>> view_capture_rect(const std::optional<nlohmann::json>& value) {
    if (!value) return fail("bad_rect");
    std::array<std::optional<std::int32_t>, 4> parts;
    if (value->is_object()) {
        static constexpr std::array<const char*, 4> keys = {"x", "y", "w", "h"};
        for (std::size_t i = 0; i < keys.size(); ++i) {
            const auto it = value->find(keys[i]);
            if (it != value->end()) parts[i] = int32_of(*it);
        }
    } else if (value->is_array() && value->size() == 4) {
        for (std::size_t i = 0; i < 4; ++i) parts[i] = int32_of((*value)[i]);
    }
    for (const auto& p : parts) {
        if (!p) return fail("bad_rect");
    }
    const auto side_ok = [](std::int32_t v) { return v >= 1 && v <= k_max_rect_side; };
    if (!side_ok(*parts[2]) || !side_ok(*parts[3])) return fail("bad_rect");
    // The far edges (x + w, y + h) must be 32-bit coordinates too.
    const auto end_ok = [](std::int32_t start, std::int32_t side) {
        return std::int64_t{start} + side <= std::numeric_limits<std::int32_t>::max();
    };
    if (!end_ok(*parts[0], *parts[2]) || !end_ok(*parts[1], *parts[3])) return fail("bad_rect");
    return std::array<std::int32_t, 4>{*parts[0], *parts[1], *parts[2], *parts[3]};
}

Result<std::string> view_capture_monitor(const std::optional<nlohmann::json>& value) {
    if (!value) return fail("bad_monitors");
    if (monitor_text_ok(*value)) return value->get<std::string>();
    if (value->is_array() && !value->empty() && value->size() <= k_max_monitor_bytes) {
        for (const auto& m : *value) {
            if (!monitor_text_ok(m)) return fail("bad_monitors");
        }
        return (*value)[0].get<std::string>();
    }
    return fail("bad_monitors");
}

void register_view_capture_command(lib::CommandTable& table) {
    lib::add_async(table, "link_view_capture", view_capture_command, arg<std::int64_t>("deviceId"),
                   arg<bool>("on"), arg<std::optional<nlohmann::json>>("rect"),
                   arg<std::optional<nlohmann::json>>("monitor"), arg<std::optional<bool>>("fallback"));
}

}  // namespace velorn::app::link::media::view
