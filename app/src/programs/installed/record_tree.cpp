#include "app/src/programs/installed/record_tree.hpp"

#include <nlohmann/json.hpp>

#include "core/src/base/json_strict.hpp"

namespace velorn::app::programs::installed {
namespace {

class TreeBuilder final : public JsonEvents {
  public:
    TreeNode root;

    bool null_value() override { return put(TreeNode{}); }
    bool boolean(bool v) override {
        TreeNode n;
        n.kind = TreeNode::Kind::Bool;
        n.boolean = v;
        return put(std::move(n));
    }
    bool integer(std::int64_t v) override {
        TreeNode n;
        n.kind = TreeNode::Kind::Signed;
        n.signed_value = v;
        return put(std::move(n));
    }
    bool unsigned_integer(std::uint64_t v) override {
        TreeNode n;
        n.kind = TreeNode::Kind::Unsigned;
        n.unsigned_value = v;
        return put(std::move(n));
    }
    bool floating(double v) override {
        TreeNode n;
        n.kind = TreeNode::Kind::Float;
        n.float_value = v;
        return put(std::move(n));
    }
    bool string(std::string& v) override {
        TreeNode n;
        n.kind = TreeNode::Kind::String;
        n.text = std::move(v);
        return put(std::move(n));
    }
    bool key(std::string& k) override {
        m_stack.back()->members.emplace_back(std::move(k), TreeNode{});
        return true;
    }
    bool begin_object() override { return open(TreeNode::Kind::Object); }
    bool end_object() override { return close(); }
    bool begin_array() override { return open(TreeNode::Kind::Array); }
    bool end_array() override { return close(); }

  private:
    std::vector<TreeNode*> m_stack;
    bool m_has_root = false;

    TreeNode* slot() {
        if (m_stack.empty()) {
            m_has_root = true;
            return &root;
        }
        TreeNode* top = m_stack.back();
        if (top->kind == TreeNode::Kind::Object) return &top->members.back().second;
        top->items.emplace_back();
        return &top->items.back();
    }
    bool put(TreeNode n) {
        n.end = at;
        *slot() = std::move(n);
        return true;
    }
    bool open(TreeNode::Kind kind) {
        TreeNode* s = slot();
        s->kind = kind;
        m_stack.push_back(s);
        return true;
    }
    bool close() {
        m_stack.back()->end = at;
        m_stack.pop_back();
        return true;
    }
};

}  // namespace

nlohmann::ordered_json TreeNode::to_json() const {
    switch (kind) {
        case Kind::Null: return nullptr;
        case Kind::Bool: return boolean;
        case Kind::Signed: return signed_value;
        case Kind::Unsigned: return unsigned_value;
        case Kind::Float: return float_value;
        case Kind::String: return text;
        case Kind::Object: {
            auto out = nlohmann::ordered_json::object();
            for (const auto& [k, v] : members) out[k] = v.to_json();
            return out;
        }
        case Kind::Array: {
            auto out = nlohmann::ordered_json::array();
            for (const auto& v : items) out.push_back(v.to_json());
            return out;
        }
    }
    return nullptr;
}

std::string_view TreeNode::type_name() const {
    switch (kind) {
        case Kind::Null: return "null";
        case Kind::Bool: return "a boolean";
        case Kind::Signed:
        case Kind::Unsigned: return "an integer";
        case Kind::Float: return "a floating point number";
        case Kind::String: return "a string";
        case Kind::Object: return "a map";
        case Kind::Array: return "a sequence";
    }
    return "a value";
}

Result<TreeNode> read_record_tree(std::string_view text) {
    TreeBuilder builder;
    if (auto err = read_json_events(text, builder, 128)) return fail("invalid_json", err->text());
    return std::move(builder.root);
}

std::string tree_error_text(std::string_view text, std::size_t at, std::string_view message) {
    JsonReadError e;
    e.message = std::string(message);
    e.line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < at && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++e.line;
            line_start = i + 1;
        }
    }
    e.column = at >= line_start ? at - line_start : 0;
    return e.text();
}

}  // namespace velorn::app::programs::installed
