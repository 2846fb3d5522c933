#include "app/src/kvm/view_capture.hpp"

// g++ 12 at -O2 pairs the coroutine frame's recycling allocator with the wrong delete (false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "core/src/ctx/spawn.hpp"

namespace velorn::app::kvm {

namespace ctl = core::kvm::ctl;
namespace caps = core::link::caps_registry;

std::string kvm_view_cap_text(const caps::Cap& cap) {
    if (const auto* u = std::get_if<caps::CapUnsupported>(&cap))
        return u->reason.code.empty() ? "error" : u->reason.code;
    if (const auto* p = std::get_if<caps::CapNeedsPermission>(&cap))
        return p->reason.code.empty() ? "error" : p->reason.code;
    return "error";
}

std::function<std::optional<core::ctx::Pending<Result<>>>(std::int64_t, std::optional<std::string>,
                                                          std::array<std::int32_t, 4>)>
kvm_view_capture_hook(ctl::CtlPost post) {
    return [post](std::int64_t device, std::optional<std::string> monitor,
                  std::array<std::int32_t, 4> rect) -> std::optional<core::ctx::Pending<Result<>>> {
        if (!post) return std::nullopt;
        auto done = std::make_shared<core::ctx::Completer<Result<>>>();
        auto pending = done->pending();
        ctl::ev::OpenView request{std::move(monitor), device,
                                  ctl::view::ViewRect{rect[0], rect[1], rect[2], rect[3]},
                                  [done](std::optional<caps::Cap> refused) {
                                      if (refused) {
                                          done->set(fail(kvm_view_cap_text(*refused)));
                                      } else {
                                          done->set(Result<>{});
                                      }
                                  }};
        if (!post(std::move(request))) return std::nullopt;
        return pending;
    };
}

boost::asio::awaitable<Result<>> kvm_capture_for_view(std::shared_ptr<KvmShared> kvm, std::int64_t device,
                                                      std::optional<std::string> monitor,
                                                      std::array<std::int32_t, 4> rect) {
    std::optional<core::ctx::Pending<Result<>>> posted;
    if (kvm) {
        if (const auto hook = kvm->hooks().view_capture) posted = hook(device, std::move(monitor), rect);
    }
    if (!posted) co_return fail("kvm_off");
    auto joined = co_await core::ctx::async_join(std::move(*posted));
    if (!joined) co_return fail("kvm_off");
    co_return *joined;
}

}  // namespace velorn::app::kvm
