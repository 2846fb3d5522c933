#pragma once
// Manifests the tests start from: the smallest one that passes validation, and helpers to change it.

#include <nlohmann/json.hpp>
#include <string>

namespace velorn::test_ext {

using OJson = nlohmann::ordered_json;

// Passes every rule: an interface with one page.
inline OJson valid_manifest() {
    return OJson::parse(R"({
        "id": "acme.notes-plus",
        "name": "Notes Plus",
        "version": "1.2.3",
        "apiVersion": 1,
        "description": {"tr": "Not defteri", "en": "Notebook"},
        "storeCategory": "productivity",
        "icon": "icon.svg",
        "entry": {"ui": "index.html"},
        "pages": [{"id": "main", "title": {"tr": "Ana sayfa"}}]
    })");
}

// Only the seven required members.
inline OJson required_only() {
    return OJson::parse(R"({"id":"acme.notes-plus","name":"Notes Plus","version":"1.2.3","apiVersion":1,
        "description":{"tr":"Not defteri"},"storeCategory":"productivity","icon":"icon.svg"})");
}

// A permission item with a reason.
inline OJson permission(const std::string& name, OJson value) {
    OJson item = OJson::object();
    item["reason"] = {{"tr", "Gerekli"}};
    item[name] = std::move(value);
    return item;
}

// `base` with `patch` merged in (members of `patch` replace, null removes, objects merge).
inline OJson patched(OJson base, const OJson& patch) {
    base.merge_patch(patch);
    return base;
}

}  // namespace velorn::test_ext
