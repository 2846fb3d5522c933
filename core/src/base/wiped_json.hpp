#pragma once
// JSON for documents that carry a credential: every block it allocates (keys, string values, their
// string objects, members and the parser's own buffer) is overwritten with zeros when released.

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace velorn {

// Zeros that the compiler may not drop.
void wipe_block(void* p, std::size_t n) noexcept;

template <class T>
struct WipingAllocator {
    using value_type = T;
    WipingAllocator() = default;
    template <class U>
    WipingAllocator(const WipingAllocator<U>&) noexcept {}  // NOLINT
    T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
    void deallocate(T* p, std::size_t n) noexcept {
        wipe_block(p, n * sizeof(T));
        std::allocator<T>().deallocate(p, n);
    }
    template <class U>
    bool operator==(const WipingAllocator<U>&) const noexcept {
        return true;
    }
};

using WipedString = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;
// The values' own blocks come from the wiping allocator too: a text of up to 15 bytes lives inside its
// string object, which the document allocates for each string value and each member's node, not in a
// buffer of the text's own.
using WipedJson = nlohmann::basic_json<std::map, std::vector, WipedString, bool, std::int64_t, std::uint64_t, double,
                                       WipingAllocator>;
// The same with members kept in the order they were added.
using WipedOrderedJson = nlohmann::basic_json<nlohmann::ordered_map, std::vector, WipedString, bool, std::int64_t,
                                              std::uint64_t, double, WipingAllocator>;

}  // namespace velorn
