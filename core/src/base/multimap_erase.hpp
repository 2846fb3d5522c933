#pragma once
// Taking one holder's entry out of a multimap of shared handles (connects under way per id and the like).

namespace velorn {

// Takes the entry of `key` whose handle holds `item` out of `map`; whether there was one.
template <class Map, class T>
bool erase_entry_holding(Map& map, const typename Map::key_type& key, const T* item) {
    auto [from, to] = map.equal_range(key);
    for (auto it = from; it != to; ++it) {
        if (it->second.get() == item) {
            map.erase(it);
            return true;
        }
    }
    return false;
}

}  // namespace velorn
