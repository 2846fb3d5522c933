// The order of a folder's listing: folders first, then by the names' Unicode lower-case forms compared
// byte by byte, equal keys in the order read.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "core/src/base/utf8.hpp"
#include "core/src/link/chan/fs/folder_listing.hpp"

namespace link_fs_listing_order_test {

using namespace velorn::core::link::chan::fs;

struct Named {
    std::string name;
    bool dir = false;
};

std::vector<Named> sorted_names(const std::vector<Named>& in) {
    FolderListing listing;
    for (std::size_t i = 0; i < in.size(); ++i) listing.add(in[i].name, i, 0, in[i].dir);
    listing.sort();
    std::vector<Named> out;
    for (std::size_t i = 0; i < listing.size(); ++i) {
        const FsEntry e = listing.entry(i);
        EXPECT_EQ(e.size, static_cast<std::uint64_t>(&*std::ranges::find(in, e.name, &Named::name) - in.data()))
            << "each row keeps its own fields";
        out.push_back(Named{e.name, e.dir});
    }
    return out;
}

std::vector<std::string> names_of(const std::vector<Named>& v) {
    std::vector<std::string> out;
    for (const auto& n : v) out.push_back(n.name);
    return out;
}

TEST(FsListingOrder, FoldersFirstThenLowerCaseBytes) {
    const struct {
        const char* what;
        std::vector<Named> in;
        std::vector<std::string> want;
    } cases[] = {
        {"nothing", {}, {}},
        {"one", {{"only"}}, {"only"}},
        {"names differing in case keep the order read",
         {{"b"}, {"B"}, {"a"}, {"README"}, {"A"}, {"readme"}},
         {"a", "A", "b", "B", "README", "readme"}},
        {"folders first, each group sorted on its own",
         {{"zeta.txt"}, {"Beta", true}, {"alpha.txt"}, {"alpha", true}, {"Zed", true}},
         {"alpha", "Beta", "Zed", "alpha.txt", "zeta.txt"}},
        // é is C3 A9 and sorts after every ASCII letter; É lowers to it; Ω to ω (CF 89), above é.
        {"unicode letters lower-cased, then compared as bytes",
         {{"\xCE\xA9mega"}, {"\xC3\x89t\xC3\xA9"}, {"ete"}, {"\xC3\xA9t\xC3\xA9"}, {"fin"}, {"Zoo"}},
         {"ete", "fin", "Zoo", "\xC3\x89t\xC3\xA9", "\xC3\xA9t\xC3\xA9", "\xCE\xA9mega"}},
        // İ lowers to i and a combining dot (CC 87), which sorts after any ASCII letter.
        {"dotted capital I", {{"\xC4\xB0x"}, {"iy"}, {"ix"}}, {"ix", "iy", "\xC4\xB0x"}},
        {"a prefix sorts first, also across a piece's end",
         {{"abcdefgh"}, {"abcdefg"}, {"abcdef"}, {"abcdefgha"}, {"ABCDEFG"}},
         {"abcdef", "abcdefg", "ABCDEFG", "abcdefgh", "abcdefgha"}},
        {"digits in names are characters, not numbers", {{"f10"}, {"f9"}, {"f1"}}, {"f1", "f10", "f9"}},
        {"escaped bytes (U+F7xx) keep their place", {{"\xEF\x9F\xA9x"}, {"\xC3\xA9x"}, {"ex"}},
         {"ex", "\xC3\xA9x", "\xEF\x9F\xA9x"}},
    };
    for (const auto& c : cases) {
        const auto got = sorted_names(c.in);
        EXPECT_EQ(names_of(got), c.want) << c.what;
        for (const auto& n : got)
            EXPECT_EQ(n.dir, std::ranges::find(c.in, n.name, &Named::name)->dir) << c.what << ": " << n.name;
    }
}

// Many names with long common prefixes, lengths around the sort's piece size and many equal keys:
// the same order as a plain stable sort by (folder first, lower-case form).
TEST(FsListingOrder, MatchesAStableSortOfTheKeys) {
    const std::vector<std::string> letters{"a", "A", "b", "B", "\xC3\xA9", "\xC3\x89", "_", "0"};
    for (const bool all_prefixed : {false, true}) {
        std::mt19937 gen(1234);
        std::vector<Named> in;
        std::set<std::string> seen;
        while (in.size() < 3000) {
            std::string name = all_prefixed || gen() % 2 ? "common-prefix-of-files-" : "";
            const std::size_t length = gen() % 18;
            for (std::size_t k = 0; k < length; ++k) name += letters[gen() % letters.size()];
            if (!seen.insert(name).second) continue;
            in.push_back(Named{name, gen() % 5 == 0});
        }
        auto want = in;
        std::ranges::stable_sort(want, [](const Named& a, const Named& b) {
            if (a.dir != b.dir) return a.dir;
            return velorn::utf8_lower(a.name) < velorn::utf8_lower(b.name);
        });
        EXPECT_EQ(names_of(sorted_names(in)), names_of(want)) << (all_prefixed ? "one shared prefix" : "mixed");
    }
}

}  // namespace link_fs_listing_order_test
