#include "core/src/base/json_member_slots.hpp"

namespace velorn::core {

nlohmann::ordered_json& JsonMemberSlots::slot(std::string key) {
    auto& members = m_object->get_ref<nlohmann::ordered_json::object_t&>();
    if (m_index.empty() && members.size() < k_scan_members) {
        for (auto& member : members)
            if (member.first == key) return member.second;
    } else {
        if (m_index.empty()) {
            std::size_t i = 0;
            for (const auto& member : members) m_index.emplace(member.first, i++);
        }
        const auto [at, fresh] = m_index.try_emplace(key, members.size());
        if (!fresh) return (members.begin() + static_cast<std::ptrdiff_t>(at->second))->second;
    }
    members.emplace_back(std::move(key), nullptr);
    return members.back().second;
}

}  // namespace velorn::core
