#pragma once
// SystemInfo that answers what the test set.

#include "platform/include/system_info.hpp"

namespace velorn::platform {

class FixedSystemInfo final : public SystemInfo {
public:
    explicit FixedSystemInfo(SystemFacts facts) : m_facts(std::move(facts)) {}
    SystemFacts facts() const override { return m_facts; }
    void set(SystemFacts facts) { m_facts = std::move(facts); }

private:
    SystemFacts m_facts;
};

}  // namespace velorn::platform
