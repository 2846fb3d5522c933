#pragma once
// Members put into an ordered JSON object by name in one pass. The object's own lookup scans the
// members before it, which for n members costs n² comparisons: a server's object of a million
// members would take an hour.

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <unordered_map>

namespace velorn::core {

class JsonMemberSlots {
  public:
    // `object` is an object; it stays where it is while this is used, and only this adds members.
    explicit JsonMemberSlots(nlohmann::ordered_json& object) : m_object(&object) {}

    // The value named `key`: a new member (null) at the end, or the one of that name already there,
    // which keeps its place.
    nlohmann::ordered_json& slot(std::string key);

  private:
    static constexpr std::size_t k_scan_members = 16;  // up to this many, a scan is cheaper
    nlohmann::ordered_json* m_object;
    std::unordered_map<std::string, std::size_t> m_index;  // once past k_scan_members: name to place
};

}  // namespace velorn::core
