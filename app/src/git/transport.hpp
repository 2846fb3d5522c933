#pragma once
// libgit2's "https" and "http" remotes go through the application's HTTP client: git's smart HTTP in
// stateless-RPC form, one request per protocol step, the token only on the service's own git URLs,
// large request bodies streamed, answers handed to libgit2 piece by piece as they arrive.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velorn::app::git {

inline constexpr std::string_view k_git_user_agent = "git/2.0 (Velorn 0.3.9)";
inline constexpr std::size_t k_body_memory_limit = 1 << 20;  // larger request bodies are streamed
inline constexpr std::size_t k_max_advertisement = 32 << 20;
// A fetch's answer (its pack) past this ends the exchange: far past a large repository's whole
// history, so only an answer without end meets it.
inline constexpr std::size_t k_max_pack_answer = std::size_t{16} << 30;
// A fetch's pack that declares more objects than this ends the exchange as it begins: it bounds the
// memory of the pack's index, which libgit2 keeps at about 150 bytes an object (about 5 GB at this
// bound); a pack of tiny objects (a few bytes each) well within the size bound would otherwise take
// tens of gigabytes.
inline constexpr std::uint32_t k_max_pack_objects = std::uint32_t{1} << 25;

// This transport for libgit2's "https" and "http" remotes; a scheme libgit2 refuses is logged and
// skipped. Run once per process by git_library_init (repo_open.hpp), which every git command calls first.
void register_git_transport_schemes();

// Transport behaviour the tests look at.
struct TransportTuning {
    // A server that takes none of the request and sends nothing for this long ends the exchange; so
    // does a fetch's answer that brings neither pack data nor a progress message unlike the one before
    // for this long (a repeated message or a keep-alive line shows no progress).
    std::chrono::milliseconds idle_timeout{150'000};
    // A fetch's answer that brings progress messages but no pack data for this long ends the exchange.
    std::chrono::milliseconds max_pack_wait{1'800'000};
    // A reference listing, or a push's report, longer than this ends the exchange.
    std::size_t max_advertisement = k_max_advertisement;
    // A fetch's answer longer than this ends the exchange.
    std::size_t max_pack_answer = k_max_pack_answer;
    // A fetch's pack declaring more objects than this ends the exchange.
    std::uint32_t max_pack_objects = k_max_pack_objects;
    // Once pack data came, a fetch's answer that brings fewer than this many bytes in a window of this
    // length ends the exchange (under a byte a second: no real link is that slow).
    std::uint64_t low_speed_bytes = 150;
    std::chrono::milliseconds low_speed_window{150'000};
};
void set_transport_tuning(TransportTuning tuning);

// Follows a fetch's answer as pkt-lines to tell pack data (side band 1) from progress messages,
// acknowledgements and keep-alive lines. An answer without side band carries the pack bare after its
// acknowledgement: from the first line that is no pkt-line on, every byte is pack data.
// Progress messages (side band 2) are told apart by a hash of each line's text.
class PackAnswerScan {
public:
    struct Seen {
        bool pack = false;   // pack data
        bool moved = false;  // a progress message, not empty, whose text differs from the one before
    };
    // What `bytes`, the answer's next ones, carry.
    Seen feed(std::string_view bytes);
    // The number of objects the pack's header declares, once its first 12 bytes came.
    std::optional<std::uint32_t> pack_objects() const;

private:
    void take_pack(std::string_view bytes);

    char m_pack_head[12] = {};
    std::size_t m_pack_head_len = 0;
    char m_head[4] = {};
    int m_head_len = 0;
    std::size_t m_left = 0;
    bool m_band_next = false;
    char m_band = 0;
    bool m_bare = false;
    std::uint64_t m_line_hash = 0;
    std::size_t m_line_len = 0;
    std::optional<std::uint64_t> m_last_progress;
};

// The cleaned excerpt of an error body: UTF-8 with bad bytes replaced, control characters and white
// space runs turned into single spaces, trimmed, at most 300 characters.
std::string clean_error_body(std::string_view body);
// A plain unsigned decimal (one optional "+"), trimmed; none for anything else.
std::optional<std::uint64_t> parse_retry_after(std::string_view value);
// Trimmed and lower-cased; kept when 1 to 32 letters a-z or "_".
std::optional<std::string> parse_git_state(std::string_view value);

}  // namespace velorn::app::git
