#pragma once
// A JSON text read into a tree that keeps what nlohmann drops: members in written order with repeats,
// the kind of each number, and where each value ended, so record readers can name repeated members
// and say where a fault lies.

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/src/base/error.hpp"

namespace velorn::app::programs::installed {

struct TreeNode {
    enum class Kind { Null, Bool, Signed, Unsigned, Float, String, Object, Array };
    Kind kind = Kind::Null;
    bool boolean = false;
    std::int64_t signed_value = 0;
    std::uint64_t unsigned_value = 0;
    double float_value = 0;
    std::string text;
    std::vector<std::pair<std::string, TreeNode>> members;  // objects, in written order, repeats kept
    std::vector<TreeNode> items;                            // arrays
    std::size_t end = 0;                                    // offset just past the value

    // The value as generic JSON; a repeated member keeps its first place and its last value.
    nlohmann::ordered_json to_json() const;
    // "a map", "a string", ...: how a reader names the value's type in its errors.
    std::string_view type_name() const;
};

// Reads one JSON value followed by white space only. Errors: code "invalid_json", detail the reader's
// message with its line and column.
Result<TreeNode> read_record_tree(std::string_view text);

// "<message> at line L column C" for a fault at byte offset `at` of `text`.
std::string tree_error_text(std::string_view text, std::size_t at, std::string_view message);

}  // namespace velorn::app::programs::installed
