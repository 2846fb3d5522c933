#include "core/src/ext/manifest_fields.hpp"

#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "core/src/ext/manifest.hpp"

namespace velorn::core::ext {
namespace {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <auto M>
struct MemberOf;
template <class R, class T, T R::*M>
struct MemberOf<M> {
    using Record = R;
    using Type = T;
};

template <auto M>
void* member_slot(void* record) {
    auto& member = static_cast<typename MemberOf<M>::Record*>(record)->*M;
    if constexpr (IsOptional<typename MemberOf<M>::Type>::value) {
        member.emplace();
        return &*member;
    } else {
        return &member;
    }
}

template <class T>
void* push_item(void* list) {
    return &static_cast<std::vector<T>*>(list)->emplace_back();
}

using FieldJson = nlohmann::ordered_json;
constexpr auto k_required = Presence::Required;
constexpr auto k_optional = Presence::Optional;
constexpr auto k_empty_list = Presence::DefaultEmpty;

constexpr FieldType t_str{Kind::Str};
constexpr FieldType t_u32{Kind::U32};
constexpr FieldType t_u8{Kind::U8};
constexpr FieldType t_bool{Kind::Bool};
constexpr FieldType t_any{Kind::Any};
constexpr FieldType t_map{Kind::Map};
constexpr FieldType t_str_list{Kind::List, nullptr, &t_str, &push_item<std::string>};
constexpr FieldType t_any_list{Kind::List, nullptr, &t_any, &push_item<FieldJson>};
constexpr FieldType t_map_list{Kind::List, nullptr, &t_map, &push_item<FieldJson>};

constexpr Field f_text[] = {
    {"tr", &t_str, k_required, &member_slot<&Text::tr>},
    {"en", &t_str, k_optional, &member_slot<&Text::en>},
};
constexpr RecordType r_text{"Text", f_text};
constexpr FieldType t_text{Kind::Record, &r_text};

constexpr Field f_entry[] = {
    {"ui", &t_str, k_optional, &member_slot<&Entry::ui>},
    {"background", &t_str, k_optional, &member_slot<&Entry::background>},
};
constexpr RecordType r_entry{"Entry", f_entry};
constexpr FieldType t_entry{Kind::Record, &r_entry};

constexpr Field f_page[] = {
    {"id", &t_str, k_required, &member_slot<&Page::id>},
    {"title", &t_text, k_required, &member_slot<&Page::title>},
    {"icon", &t_str, k_optional, &member_slot<&Page::icon>},
};
constexpr RecordType r_page{"Page", f_page};
constexpr FieldType t_page{Kind::Record, &r_page};
constexpr FieldType t_page_list{Kind::List, nullptr, &t_page, &push_item<Page>};

constexpr Field f_storage[] = {
    {"quotaMB", &t_u32, k_required, &member_slot<&Storage::quota_mb>},
};
constexpr RecordType r_storage{"Storage", f_storage};
constexpr FieldType t_storage{Kind::Record, &r_storage};

constexpr Field f_export[] = {
    {"name", &t_str, k_required, &member_slot<&Export::name>},
    {"description", &t_text, k_required, &member_slot<&Export::description>},
};
constexpr RecordType r_export{"Export", f_export};
constexpr FieldType t_export{Kind::Record, &r_export};
constexpr FieldType t_export_list{Kind::List, nullptr, &t_export, &push_item<Export>};

constexpr Field f_import[] = {
    {"from", &t_str, k_required, &member_slot<&Import::from>},
    {"name", &t_str, k_required, &member_slot<&Import::name>},
};
constexpr RecordType r_import{"Import", f_import};
constexpr FieldType t_import{Kind::Record, &r_import};
constexpr FieldType t_import_list{Kind::List, nullptr, &t_import, &push_item<Import>};

constexpr Field f_shared[] = {
    {"exports", &t_export_list, k_empty_list, &member_slot<&Shared::exports>},
    {"imports", &t_import_list, k_empty_list, &member_slot<&Shared::imports>},
};
constexpr RecordType r_shared{"Shared", f_shared};
constexpr FieldType t_shared{Kind::Record, &r_shared};

constexpr FieldType t_trigger{Kind::Trigger};
constexpr FieldType t_trigger_list{Kind::List, nullptr, &t_trigger, &push_item<Trigger>};

constexpr Field f_setting[] = {
    {"key", &t_str, k_required, &member_slot<&Setting::key>},
    {"type", &t_str, k_required, &member_slot<&Setting::type>},
    {"label", &t_text, k_required, &member_slot<&Setting::label>},
    {"default", &t_any, k_optional, &member_slot<&Setting::default_value>},
    {"options", &t_any_list, k_optional, &member_slot<&Setting::options>},
};
constexpr RecordType r_setting{"Setting", f_setting};
constexpr FieldType t_setting{Kind::Record, &r_setting};
constexpr FieldType t_setting_list{Kind::List, nullptr, &t_setting, &push_item<Setting>};

constexpr Field f_dependency[] = {
    {"id", &t_str, k_required, &member_slot<&Dependency::id>},
    {"version", &t_str, k_required, &member_slot<&Dependency::version>},
    {"optional", &t_bool, k_optional, &member_slot<&Dependency::optional>},
    {"kind", &t_str, k_optional, &member_slot<&Dependency::kind>},
};
constexpr RecordType r_dependency{"Dependency", f_dependency};
constexpr FieldType t_dependency{Kind::Record, &r_dependency};
constexpr FieldType t_dependency_list{Kind::List, nullptr, &t_dependency, &push_item<Dependency>};

constexpr Field f_addons[] = {
    {"kinds", &t_str_list, k_required, &member_slot<&AddonsSpec::kinds>},
    {"open", &t_bool, k_required, &member_slot<&AddonsSpec::open>},
    {"schema", &t_str, k_optional, &member_slot<&AddonsSpec::schema>},
    {"maxSizeMB", &t_u32, k_optional, &member_slot<&AddonsSpec::max_size_mb>},
};
constexpr RecordType r_addons{"AddonsSpec", f_addons};
constexpr FieldType t_addons{Kind::Record, &r_addons};

constexpr Field f_server[] = {
    {"entry", &t_str, k_required, &member_slot<&ServerSpec::entry>},
    {"tickHz", &t_u32, k_optional, &member_slot<&ServerSpec::tick_hz>},
    {"maxPlayers", &t_u32, k_optional, &member_slot<&ServerSpec::max_players>},
    {"memoryMB", &t_u32, k_optional, &member_slot<&ServerSpec::memory_mb>},
    {"userServers", &t_bool, k_optional, &member_slot<&ServerSpec::user_servers>},
};
constexpr RecordType r_server{"ServerSpec", f_server};
constexpr FieldType t_server{Kind::Record, &r_server};

constexpr Field f_widget_size[] = {
    {"w", &t_u8, k_required, &member_slot<&WidgetSize::w>},
    {"h", &t_u8, k_required, &member_slot<&WidgetSize::h>},
};
constexpr RecordType r_widget_size{"WidgetSize", f_widget_size};
constexpr FieldType t_widget_size{Kind::Record, &r_widget_size};
constexpr FieldType t_size_list{Kind::List, nullptr, &t_widget_size, &push_item<WidgetSize>};

constexpr Field f_contribution[] = {
    {"id", &t_str, k_required, &member_slot<&Contribution::id>},
    {"title", &t_text, k_required, &member_slot<&Contribution::title>},
    {"icon", &t_str, k_optional, &member_slot<&Contribution::icon>},
    {"extensions", &t_str_list, k_optional, &member_slot<&Contribution::extensions>},
    {"mimeTypes", &t_str_list, k_optional, &member_slot<&Contribution::mime_types>},
    {"page", &t_str, k_required, &member_slot<&Contribution::page>},
    {"mode", &t_str, k_optional, &member_slot<&Contribution::mode>},
    {"sizes", &t_size_list, k_optional, &member_slot<&Contribution::sizes>},
    {"minRefreshSec", &t_u32, k_optional, &member_slot<&Contribution::min_refresh_sec>},
    {"configurable", &t_bool, k_optional, &member_slot<&Contribution::configurable>},
};
constexpr RecordType r_contribution{"Contribution", f_contribution};
constexpr FieldType t_contribution{Kind::Record, &r_contribution};
constexpr FieldType t_contribution_list{Kind::List, nullptr, &t_contribution, &push_item<Contribution>};
constexpr FieldType t_points{Kind::Points, nullptr, &t_contribution_list};

constexpr Field f_manifest[] = {
    {"$schema", &t_str, k_optional, &member_slot<&Manifest::schema>},
    {"id", &t_str, k_required, &member_slot<&Manifest::id>},
    {"name", &t_str, k_required, &member_slot<&Manifest::name>},
    {"version", &t_str, k_required, &member_slot<&Manifest::version>},
    {"apiVersion", &t_u32, k_required, &member_slot<&Manifest::api_version>},
    {"minAppVersion", &t_str, k_optional, &member_slot<&Manifest::min_app_version>},
    {"description", &t_text, k_required, &member_slot<&Manifest::description>},
    {"storeCategory", &t_str, k_required, &member_slot<&Manifest::store_category>},
    {"icon", &t_str, k_required, &member_slot<&Manifest::icon>},
    {"homepage", &t_str, k_optional, &member_slot<&Manifest::homepage>},
    {"entry", &t_entry, k_empty_list, &member_slot<&Manifest::entry>},
    {"pages", &t_page_list, k_empty_list, &member_slot<&Manifest::pages>},
    {"permissions", &t_map_list, k_empty_list, &member_slot<&Manifest::permissions>},
    {"storage", &t_storage, k_optional, &member_slot<&Manifest::storage>},
    {"shared", &t_shared, k_optional, &member_slot<&Manifest::shared>},
    {"triggers", &t_trigger_list, k_empty_list, &member_slot<&Manifest::triggers>},
    {"settings", &t_setting_list, k_empty_list, &member_slot<&Manifest::settings>},
    {"themes", &t_str_list, k_optional, &member_slot<&Manifest::themes>},
    {"dependencies", &t_dependency_list, k_empty_list, &member_slot<&Manifest::dependencies>},
    {"contributes", &t_points, k_optional, &member_slot<&Manifest::contributes>},
    {"platforms", &t_str_list, k_optional, &member_slot<&Manifest::platforms>},
    {"platformNote", &t_text, k_optional, &member_slot<&Manifest::platform_note>},
    {"workers", &t_bool, k_optional, &member_slot<&Manifest::workers>},
    {"addons", &t_addons, k_optional, &member_slot<&Manifest::addons>},
    {"addonOf", &t_str, k_optional, &member_slot<&Manifest::addon_of>},
    {"addonKind", &t_str, k_optional, &member_slot<&Manifest::addon_kind>},
    {"server", &t_server, k_optional, &member_slot<&Manifest::server>},
    {"companionOf", &t_str, k_optional, &member_slot<&Manifest::companion_of>},
};
constexpr RecordType r_manifest{"Manifest", f_manifest};
constexpr FieldType t_manifest{Kind::Record, &r_manifest};

}  // namespace

const FieldType& manifest_field_type() { return t_manifest; }

}  // namespace velorn::core::ext
