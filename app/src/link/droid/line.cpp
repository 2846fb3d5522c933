// g++ 12 reports the coroutine frames' delete as mismatched (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "app/src/link/droid/line.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <openssl/rand.h>

#include "app/src/lib/ui_lang.hpp"
#include "core/src/base/dialog_text.hpp"
#include "core/src/base/log.hpp"
#include "core/src/ctx/spawn.hpp"
#include "core/src/grants/key_forms.hpp"
#include "core/src/link/noise_tcp/noise_tcp_link.hpp"
#include "core/src/link/noise_tcp/socket_deadline.hpp"
#include "core/src/link/session/registry.hpp"
#include "core/src/link/wire/session.hpp"

namespace velorn::app::link::droid {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
namespace session = core::link::session;
constexpr log::Target k_log{"app_lib::link::droid"};
constexpr std::uint8_t k_prelude_magic[4] = {'V', 'D', 'R', '1'};
constexpr const char* k_not_published = "android_media_not_published";
constexpr const char* k_key_mismatch = "android_media_key_mismatch";
constexpr const char* k_lan_only = "android_media_lan_only";

// An address's failure: its text for the log, and whether the phone's answer failed the Noise
// handshake, as one made with another key than the published one does.
struct AddressFailure {
    std::string text;
    bool key_refused = false;
};
using AddressResult = std::expected<std::shared_ptr<core::link::noise_tcp::NoiseTcpLink>, AddressFailure>;

std::unexpected<AddressFailure> address_failed(std::string text) { return std::unexpected(AddressFailure{std::move(text)}); }

// Connect, preludes and handshake on one address; the failure text goes to the log only.
asio::awaitable<AddressResult> droid_try_address(const DroidState& state, const DroidDevice& device,
                                                 const core::kvm::session::DeviceAddr& addr, std::int64_t own_id,
                                                 const core::ctx::Key32& secret) {
    auto ex = co_await asio::this_coro::executor;
    boost::system::error_code ec;
    const auto ip = asio::ip::make_address(addr.ip, ec);
    if (ec) co_return address_failed(ec.message());
    tcp::socket socket(ex);
    {
        auto deadline = core::link::noise_tcp::socket_deadline(socket, state.env.timings.connect);
        co_await socket.async_connect(tcp::endpoint(ip, addr.port), asio::redirect_error(asio::use_awaitable, ec));
        deadline.disarm();
        if (deadline.fired->load()) co_return address_failed("timeout");
        if (ec) co_return address_failed(ec.message());
    }
    DroidNonce nonce{};
    RAND_bytes(nonce.data(), static_cast<int>(nonce.size()));
    const auto prelude = droid_prelude(own_id, nonce);
    const auto written = co_await asio::async_write(socket, asio::buffer(prelude), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return address_failed(ec.message());
    if (written != prelude.size()) co_return address_failed("closed");

    std::array<std::uint8_t, k_prelude_len> reply{};
    {
        auto deadline = core::link::noise_tcp::socket_deadline(socket, state.env.timings.prelude);
        co_await asio::async_read(socket, asio::buffer(reply), asio::redirect_error(asio::use_awaitable, ec));
        deadline.disarm();
        if (deadline.fired->load()) co_return address_failed("prelude_timeout");
        if (ec == asio::error::eof) co_return address_failed("early eof");
        if (ec) co_return address_failed(ec.message());
    }
    auto phone = droid_prelude_read(reply);
    if (!phone) co_return address_failed(phone.error().text());
    if (phone->first != device.device_id) co_return address_failed("wrong_device");

    core::link::noise::SecretKey local{std::span<const std::uint8_t, 32>(secret)};
    core::link::noise::PublicKey remote{};
    std::copy(device.public_key.begin(), device.public_key.end(), remote.begin());
    auto opened = co_await core::link::noise_tcp::noise_tcp_handshake(
        std::move(socket), std::move(local), remote, droid_binding_string(own_id, device.device_id, nonce, phone->second), {},
        true, core::link::noise_tcp::PathCode::LanDirect, state.env.timings.handshake);
    if (!opened) {
        // Decided by the error's kind: a local failure (keys, parameters) is no refused key.
        const auto& e = opened.error();
        co_return std::unexpected(AddressFailure{
            "noise: " + e.to_text(), e.kind == core::link::chan::ChanError::Kind::Proto && e.detail == "handshake_failed"});
    }
    co_return opened->link;
}

void droid_attempt_failed(DroidState& state, const DroidDevice& device, const std::string& text) {
    const auto now = std::chrono::steady_clock::now();
    k_log.info("link droid: {} ({}) bağlanılamadı: {}", device.device_id, device.name, text);
    {
        std::lock_guard lock(state.retry_mutex);
        state.retry_after[device.device_id] = now + state.env.timings.retry;
    }
    {
        std::lock_guard lock(state.cache_mutex);
        state.cache.reset();
    }
    {
        std::lock_guard lock(state.failures_mutex);
        state.last_failures[device.device_id] = {text, now};
    }
    droid_set_state(state, DroidStatus{device.device_id, DroidPhase::Failed, text, std::nullopt});
}

// Trust on first use, never silently: the user sees the phone's name and the key's verification code.
void droid_pin_first_key(DroidState& state, const DroidDevice& device) {
    if (state.env.key_pin) state.env.key_pin(device.device_id, device.public_key);
    const auto code = core::grants::kvm_key_fingerprint(device.public_key);
    k_log.info("link droid: {} ({}) anahtarı ilk bağlantıda sabitlendi; doğrulama kodu {}", device.device_id,
               device.name, code);
    if (!state.env.notify) return;
    // The name is the phone's own: shown as text, it cannot add a line (a made-up code) or turn the rest.
    const std::string name = dialog_text(device.name);
    if (lib::ui_english()) {
        state.env.notify("New phone key", fmt::format("The key of the phone {} was saved. Verification code: {}. "
                                                      "If the phone does not show the same code, disconnect it.",
                                                      name, code));
    } else {
        state.env.notify("Yeni telefon anahtarı", fmt::format("{} telefonunun anahtarı kaydedildi. Doğrulama kodu: {}. "
                                                              "Telefonda aynı kod görünmüyorsa bağlantıyı kes.",
                                                              name, code));
    }
}

void droid_line_closed(const std::shared_ptr<DroidState>& state, const std::weak_ptr<session::LinkHandle>& weak,
                       std::int64_t device_id) {
    auto handle = weak.lock();
    {
        std::lock_guard lock(state->lines_mutex);
        auto it = state->lines.find(device_id);
        if (!handle || it == state->lines.end() || it->second.handle != handle) return;
        state->lines.erase(it);
    }
    if (state->env.registry) state->env.registry->remove_live(device_id, handle.get());
    k_log.info("link droid: {} telefon hattı kapandı", device_id);
    droid_set_state(*state, DroidStatus{device_id, DroidPhase::Idle, std::nullopt, std::nullopt});
}

asio::awaitable<void> droid_close_duplicate(std::shared_ptr<session::LinkHandle> handle) {
    co_await handle->close(session::CloseCause::local());
}

}  // namespace

std::array<std::uint8_t, k_prelude_len> droid_prelude(std::int64_t own_id, const DroidNonce& nonce) {
    std::array<std::uint8_t, k_prelude_len> out{};
    std::copy(std::begin(k_prelude_magic), std::end(k_prelude_magic), out.begin());
    out[4] = 1;
    const auto id = static_cast<std::uint64_t>(own_id);
    for (int i = 0; i < 8; ++i) out[5 + i] = static_cast<std::uint8_t>(id >> (56 - 8 * i));
    std::copy(nonce.begin(), nonce.end(), out.begin() + 13);
    return out;
}

Result<std::pair<std::int64_t, DroidNonce>> droid_prelude_read(std::span<const std::uint8_t, k_prelude_len> bytes) {
    if (!std::equal(std::begin(k_prelude_magic), std::end(k_prelude_magic), bytes.begin()) || bytes[4] != 1)
        return fail("prelude");
    std::uint64_t id = 0;
    for (int i = 0; i < 8; ++i) id = id << 8 | bytes[5 + i];
    if (id == 0 || (id >> 63) != 0) return fail("prelude");
    DroidNonce nonce{};
    std::copy(bytes.begin() + 13, bytes.end(), nonce.begin());
    return std::pair{static_cast<std::int64_t>(id), nonce};
}

std::vector<std::uint8_t> droid_binding_string(std::int64_t own_id, std::int64_t phone_id, const DroidNonce& own_nonce,
                                               const DroidNonce& phone_nonce) {
    const std::string text = fmt::format("vdroid/1||{}|{}|", std::min(own_id, phone_id), std::max(own_id, phone_id));
    std::vector<std::uint8_t> out(text.begin(), text.end());
    out.insert(out.end(), own_nonce.begin(), own_nonce.end());
    out.insert(out.end(), phone_nonce.begin(), phone_nonce.end());
    return out;
}

std::string droid_addr_text(const core::kvm::session::DeviceAddr& addr) {
    return addr.ip.find(':') == std::string::npos ? fmt::format("{}:{}", addr.ip, addr.port)
                                                  : fmt::format("[{}]:{}", addr.ip, addr.port);
}

asio::awaitable<void> droid_lan_connect(std::shared_ptr<DroidState> state, DroidDevice device) {
    auto attempt = [&]() -> asio::awaitable<Result<std::pair<std::shared_ptr<session::LinkHandle>, std::string>>> {
        if (!device.lan || !device.has_key) co_return fail(k_not_published);
        const auto pinned = state->env.key_check ? state->env.key_check(device.device_id, device.public_key)
                                                 : core::kvm::session::KeyState::Unknown;
        if (pinned == core::kvm::session::KeyState::Different) co_return fail(k_key_mismatch);
        if (device.addrs.empty()) co_return fail(k_lan_only);
        Result<std::int64_t> own_id = state->env.own_device_id ? state->env.own_device_id() : fail("not_ready");
        if (!own_id) co_return fail(own_id.error().text());
        Result<core::ctx::Key32> secret =
            state->env.identity_secret ? state->env.identity_secret(*own_id) : fail("no_env");
        if (!secret) co_return fail(secret.error().text());
        std::string last = k_lan_only;
        for (const auto& addr : device.addrs) {
            auto link = co_await droid_try_address(*state, device, addr, *own_id, *secret);
            if (!link) {
                k_log.info("link droid: {}: {}", droid_addr_text(addr), link.error().text);
                if (link.error().key_refused) last = k_key_mismatch;
                continue;
            }
            session::PeerRecord peer{device.name, "android", core::grants::kvm_key_fingerprint(device.public_key),
                                     device.device_id};
            auto handle = core::link::wire::wire_session_start(*link, *own_id, std::move(peer), nullptr);
            if (pinned == core::kvm::session::KeyState::Unknown) droid_pin_first_key(*state, device);
            co_return std::pair{std::move(handle), droid_addr_text(addr)};
        }
        co_return fail(last);
    };
    auto result = co_await attempt();
    {
        std::lock_guard lock(state->connecting_mutex);
        state->connecting.erase(device.device_id);
    }
    if (!result) {
        droid_attempt_failed(*state, device, result.error().text());
        co_return;
    }
    droid_line_ready(state, device.device_id, std::move(result->first), result->second);
}

void droid_line_ready(const std::shared_ptr<DroidState>& state, std::int64_t device_id,
                      std::shared_ptr<session::LinkHandle> handle, const std::string& addr) {
    if (state->env.registry && !state->env.registry->insert_live_if_absent(device_id, handle)) {
        // The device has a link already: this line goes, and the phone is not left "connecting".
        k_log.info("link droid: {} için bağ zaten var; yeni telefon hattı kapatılıyor", device_id);
        core::ctx::spawn_on(state->runtime, droid_close_duplicate(std::move(handle)));
        droid_set_state(*state, DroidStatus{device_id, DroidPhase::Idle, std::nullopt, std::nullopt});
        return;
    }
    auto wire = core::link::wire::wire_session_of(*handle);
    {
        std::lock_guard lock(state->lines_mutex);
        state->lines[device_id] = DroidLine{wire, handle};
    }
    k_log.info("link droid: {} telefon hattı hazır ({})", device_id, addr);
    droid_set_state(*state, DroidStatus{device_id, DroidPhase::Ready, std::nullopt, addr});
    std::weak_ptr<session::LinkHandle> weak = handle;
    auto on_closed = [state, weak, device_id] { droid_line_closed(state, weak, device_id); };
    if (!wire || !wire->add_close_callback(on_closed)) on_closed();
    if (state->env.line_up) state->env.line_up();
}

}  // namespace velorn::app::link::droid
