#pragma once
// Turning an archive entry's stored name into components below the destination.

#include <string>
#include <string_view>
#include <vector>

namespace velorn::app::transfer::archive {

enum class NameRule {
    Tar,       // a leading root and "." parts are dropped; a ".." part skips the entry
    Zip,       // "\" separates too; an absolute name, a drive or a ".." part skips the entry
    SevenZip,  // "\" separates too; a name that leaves the destination, or holds "..", fails
};

enum class NameVerdict { Ok, Skip, Escapes, ParentComponent };

struct SafeName {
    NameVerdict verdict = NameVerdict::Skip;
    std::vector<std::string> parts;  // non-empty when Ok
};

SafeName safe_entry_name(std::string_view stored, NameRule rule);

}  // namespace velorn::app::transfer::archive
