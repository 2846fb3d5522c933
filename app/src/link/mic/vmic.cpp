// The virtual microphone on the sound server.

#include "app/src/link/mic/vmic.hpp"

#include <unistd.h>

#include "core/src/base/log.hpp"
#include "platform/include/audio_devices.hpp"
#include "platform/include/audio_routing.hpp"

namespace velorn::app::link::mic {

namespace {

inline constexpr log::Target k_log_vmic{"app::link::media::mic::vmic"};
constexpr auto k_output_wait = std::chrono::seconds(5);

std::mutex g_replaced_mutex;
std::optional<std::string> g_replaced;

void vmic_set_replaced(std::optional<std::string> name) {
    std::lock_guard lock(g_replaced_mutex);
    g_replaced = std::move(name);
}

}  // namespace

cr::Cap vmic_refusal(std::string detail) {
    return cr::CapUnsupported{{k_vmic_refused, {{"detail", std::move(detail)}}}, std::nullopt};
}

static_assert(std::string_view(k_vmic_prefix) == audio::k_vmic_output_prefix);

bool vmic_is_ours(const std::string& input) { return input.starts_with(k_vmic_prefix); }

std::optional<std::string> vmic_replaced_default() {
    std::lock_guard lock(g_replaced_mutex);
    return g_replaced;
}

VirtualMic::VirtualMic(std::filesystem::path folder, std::shared_ptr<platform::AudioDevices> devices,
                       std::shared_ptr<platform::AudioRouting> routing)
    : m_folder(std::move(folder)),
      m_devices(std::move(devices)),
      m_routing(std::move(routing)),
      m_output(k_vmic_prefix + std::to_string(::getpid())),
      m_input(m_output + std::string(audio::k_vmic_input_suffix)) {}

VirtualMic::~VirtualMic() { stop(); }

std::expected<std::shared_ptr<media::audio::VmicFeed>, cr::Cap> VirtualMic::start(const std::string& label) {
    stop();
    std::lock_guard lock(m_mutex);
    if (!m_devices || !m_routing) return std::unexpected(vmic_refusal("no sound server"));
    auto journal = audio::RestoreSession::start(m_folder, audio::k_mic_journal_file, "mic", m_routing);
    if (!journal) return std::unexpected(vmic_refusal("journal: " + journal.error().text()));
    m_journal = std::move(*journal);
    auto refuse = [&](std::string detail) -> std::unexpected<cr::Cap> {
        if (m_stop) m_stop->close();
        if (m_thread.joinable()) m_thread.join();
        m_stop.reset();
        for (const auto& f : m_journal->finish()) k_log_vmic.warn("link mic restore: {}", f);
        m_journal.reset();
        vmic_set_replaced(std::nullopt);
        return std::unexpected(vmic_refusal(std::move(detail)));
    };

    const auto prev = m_routing->default_input();

    // Each name is journalled before its module loads, so a crash in between leaves nothing behind.
    if (auto r = m_journal->add_module(
            m_output, [&](const platform::BeforeModuleLoad& before) { return m_routing->add_voice_output(m_output, before); });
        !r)
        return refuse(r.error().text());
    if (auto r = m_journal->add_module(m_input,
                                       [&](const platform::BeforeModuleLoad& before) {
                                           return m_routing->add_loopback_input(m_input, m_output, label, before);
                                       });
        !r)
        return refuse(r.error().text());

    // The default input: journalled, then switched; failing that the input still exists. The one
    // to put back is read before: a server whose user never chose a default picks the new input as
    // soon as it exists.
    if (prev && *prev != std::optional<std::string>(m_input)) {
        const std::string before = prev->value_or("");
        if (auto r = m_journal->add(audio::PulseDefault{"source", before, m_input}); r) {
            if (!before.empty() && !vmic_is_ours(before)) vmic_set_replaced(before);
            if (auto set = m_routing->set_default_input(m_input); !set)
                k_log_vmic.warn("link mic: varsayılan kayıt aygıtı yapılamadı: {}", set.error().text());
        }
    }

    // The device layer has a connection of its own, which may see the new output a moment later.
    std::optional<platform::AudioDevice> device;
    std::optional<std::string> list_error;
    (void)m_devices->wait_until(k_output_wait, [&] {
        auto outputs = m_devices->list_outputs();
        if (!outputs) {
            list_error = outputs.error().text();
            return true;
        }
        for (const auto& d : *outputs)
            if (d.id == m_output) device = d;
        return device.has_value();
    });
    if (list_error) return refuse(*list_error);
    if (!device) return refuse(platform::k_text_device_gone);

    auto feed = std::make_shared<media::audio::VmicFeed>();
    auto reply = std::make_shared<media::audio::VmicReply>(1);
    m_stop = std::make_shared<media::audio::VmicStop>(1);
    auto thread =
        NamedThread::spawn("link-vmic-out", [devices = m_devices, reply, stop = m_stop, dev = *device, feed] {
            media::audio::vmic_feed_stream_main(*devices, reply, stop, dev, feed);
            reply->close();
        });
    if (!thread) return refuse(thread.error().text());
    m_thread = std::move(*thread);
    // One answer, or none when the thread ended without one or took too long.
    auto answer = reply->recv_for(k_output_wait);
    if (!answer) return refuse("timeout");
    if (*answer) return refuse(**answer);
    return feed;
}

void VirtualMic::stop() {
    std::lock_guard lock(m_mutex);
    if (m_stop) m_stop->close();
    if (m_thread.joinable()) m_thread.join();
    m_stop.reset();
    if (!m_journal) return;
    auto failures = m_journal->finish();
    m_journal.reset();
    vmic_set_replaced(std::nullopt);
    if (!failures.empty()) {
        std::string text;
        for (const auto& f : failures) text += (text.empty() ? "" : "; ") + f;
        k_log_vmic.warn("link mic restore: {}", text);
    }
}

}  // namespace velorn::app::link::mic
