// Scripted audio devices: the streams record their life in the devices object.

#include "platform/fake/scripted_audio_devices.hpp"

namespace velorn::platform {

class ScriptedAudioDevices::FakeStream final : public AudioStream {
public:
    FakeStream(ScriptedAudioDevices& owner, std::size_t index) : m_owner(owner), m_index(index) {}
    ~FakeStream() override {
        std::lock_guard lock(m_owner.m_mutex);
        m_owner.m_streams[m_index].started = false;
        m_owner.m_streams[m_index].dropped = true;
    }
    Result<void> start() override {
        std::lock_guard lock(m_owner.m_mutex);
        auto& s = m_owner.m_streams[m_index];
        if (const auto it = m_owner.start_failures.find(s.device.id); it != m_owner.start_failures.end())
            return std::unexpected(it->second);
        s.started = true;
        return {};
    }

private:
    ScriptedAudioDevices& m_owner;
    std::size_t m_index;
};

namespace {
std::optional<AudioDevice> scripted_find(const std::vector<AudioDevice>& list, const std::optional<std::string>& id) {
    if (!id) return std::nullopt;
    for (const auto& d : list)
        if (d.id == *id) return d;
    return std::nullopt;
}
}  // namespace

Result<std::vector<AudioDevice>> ScriptedAudioDevices::list_inputs() {
    if (list_failure) return std::unexpected(*list_failure);
    return inputs;
}
Result<std::vector<AudioDevice>> ScriptedAudioDevices::list_outputs() {
    if (list_failure) return std::unexpected(*list_failure);
    return outputs;
}
Result<std::optional<AudioDevice>> ScriptedAudioDevices::default_input() {
    return scripted_find(inputs, default_input_id);
}
Result<std::optional<AudioDevice>> ScriptedAudioDevices::default_output() {
    return scripted_find(outputs, default_output_id);
}
Result<AudioStreamConfig> ScriptedAudioDevices::default_config(const AudioDevice& device) {
    if (const auto it = configs.find(device.id); it != configs.end()) return it->second;
    return AudioStreamConfig{device.channels, 48'000, SampleFormat::F32};
}
Result<std::unique_ptr<AudioStream>> ScriptedAudioDevices::build_input(const AudioDevice& device,
                                                                       const AudioStreamConfig& config,
                                                                       AudioInputHandler data, AudioErrorHandler error) {
    return build(Stream{device, config, std::move(data), {}, std::move(error)});
}
Result<std::unique_ptr<AudioStream>> ScriptedAudioDevices::build_output(const AudioDevice& device,
                                                                        const AudioStreamConfig& config,
                                                                        AudioOutputHandler data,
                                                                        AudioErrorHandler error) {
    return build(Stream{device, config, {}, std::move(data), std::move(error)});
}
Result<std::unique_ptr<AudioStream>> ScriptedAudioDevices::build(Stream s) {
    if (const auto it = build_failures.find(s.device.id); it != build_failures.end()) return std::unexpected(it->second);
    if (s.config.format != SampleFormat::F32)
        return std::unexpected(Error{k_audio_config_unsupported, {}, k_text_config_unsupported, 0});
    std::lock_guard lock(m_mutex);
    m_streams.push_back(std::move(s));
    return std::unique_ptr<AudioStream>(std::make_unique<FakeStream>(*this, m_streams.size() - 1));
}
std::vector<ScriptedAudioDevices::Stream> ScriptedAudioDevices::streams() const {
    std::lock_guard lock(m_mutex);
    return m_streams;
}

}  // namespace velorn::platform
