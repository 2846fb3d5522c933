#pragma once
// A secret (token, password, key text) a test never holds in the clear: each byte is kept masked, and
// it is written out only into the command bodies handed to the application. Counts the copies of it
// left in the process's memory.

#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace velorn::test {

// The copies a scan found, each named by where it lies (see MemoryMap::describe). Compares with a count,
// which a scan that could not read the memory matches never; printed, it says where each copy is.
class SecretCopies {
  public:
    static SecretCopies not_scanned(std::string why);
    void add(std::string place) { m_places.push_back(std::move(place)); }

    bool scanned() const { return m_why_not.empty(); }
    std::size_t size() const { return m_places.size(); }
    const std::vector<std::string>& places() const { return m_places; }
    friend bool operator==(const SecretCopies& c, std::size_t n) { return c.scanned() && c.size() == n; }
    friend std::ostream& operator<<(std::ostream& out, const SecretCopies& c);

  private:
    std::vector<std::string> m_places;
    std::string m_why_not;
};

class MaskedSecret {
  public:
    // `size` random letters and digits.
    explicit MaskedSecret(std::size_t size);
    // A secret the application made (a generated key): masked here, the caller wipes `text`.
    explicit MaskedSecret(std::string_view text);

    std::size_t size() const { return m_masked.size(); }
    // The secret's bytes as hexadecimal digits (no copy of the secret itself).
    std::string hex() const;
    // `before`, the secret, `after`, in one allocation.
    std::string around(std::string_view before, std::string_view after) const;
    // Copies of the secret in this process's readable memory, read through /proc/self/mem.
    SecretCopies copies_in_memory() const;
    // Copies of all but its first 16 bytes: a copy in a freed block, whose head the allocator overwrote
    // with its own list pointers, still counts. Needs a secret longer than 32 bytes.
    SecretCopies freed_copies_in_memory() const;

  private:
    SecretCopies copies_from(std::size_t offset) const;

    std::vector<unsigned char> m_masked;
    std::vector<unsigned char> m_mask;
};

}  // namespace velorn::test
