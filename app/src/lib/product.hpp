#pragma once
// The product's fixed facts.

#include <string_view>

namespace velorn::app::lib {

inline constexpr std::string_view k_product_name = "Velorn Omnidesk";
inline constexpr std::string_view k_product_version = "0.3.9";
inline constexpr std::string_view k_product_description = "cloud storage, file sync, apps and more";
inline constexpr std::string_view k_deep_link_scheme = "velorn";

}  // namespace velorn::app::lib
