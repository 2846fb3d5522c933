#pragma once
// Volumes a test sets; eject answers what the test says and drops the volume on success.

#include <map>
#include <mutex>

#include "platform/include/volumes.hpp"

namespace velorn::platform {

class FixedVolumes final : public Volumes {
public:
    Result<std::vector<VolumeFacts>> scan() override;
    std::optional<std::string> eject(const std::string& handle) override;

    void set(std::vector<VolumeFacts> volumes);
    // The next scans fail with "io" (none: work again).
    void fail_scans(bool fail);
    // What eject of this handle answers from now on (none: success).
    void eject_answer(const std::string& handle, std::optional<std::string> error);
    std::vector<std::string> ejected() const;

private:
    mutable std::mutex m_mutex;
    std::vector<VolumeFacts> m_volumes;                           // under m_mutex
    std::map<std::string, std::optional<std::string>> m_answers;  // under m_mutex
    std::vector<std::string> m_ejected;                           // under m_mutex
    bool m_fail = false;                                          // under m_mutex
};

}  // namespace velorn::platform
