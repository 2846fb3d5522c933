#pragma once
// A set of grant features, iterated and written in ascending feature code.

#include <cstdint>
#include <string>
#include <vector>

#include "core/src/grants/feature.hpp"

namespace velorn::core::grants {

class FeatureSet {
  public:
    FeatureSet() = default;
    FeatureSet(std::initializer_list<GrantFeature> features) {
        for (auto f : features) add(f);
    }

    bool has(GrantFeature f) const { return (m_bits & bit(f)) != 0; }
    void add(GrantFeature f) { m_bits = static_cast<std::uint16_t>(m_bits | bit(f)); }
    void remove(GrantFeature f) { m_bits = static_cast<std::uint16_t>(m_bits & ~bit(f)); }
    bool empty() const { return m_bits == 0; }
    FeatureSet intersect(FeatureSet o) const {
        return FeatureSet(static_cast<std::uint16_t>(m_bits & o.m_bits));
    }
    std::vector<GrantFeature> list() const {
        std::vector<GrantFeature> out;
        for (std::size_t i = 0; i < k_grant_feature_names.size(); ++i)
            if (m_bits & (1u << i)) out.push_back(static_cast<GrantFeature>(i));
        return out;
    }
    // The names in ascending code order.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (auto f : list()) out.emplace_back(grant_feature_name(f));
        return out;
    }
    // Known names add their feature; other names are skipped.
    static FeatureSet from_names(const std::vector<std::string>& names) {
        FeatureSet s;
        for (const auto& n : names)
            if (auto f = grant_feature_from_name(n)) s.add(*f);
        return s;
    }

    bool operator==(const FeatureSet&) const = default;

  private:
    explicit FeatureSet(std::uint16_t bits) : m_bits(bits) {}
    static std::uint16_t bit(GrantFeature f) {
        return static_cast<std::uint16_t>(1u << static_cast<unsigned>(f));
    }
    std::uint16_t m_bits = 0;
};

}  // namespace velorn::core::grants
