#pragma once
// The legacy key store: where older versions kept some secrets before the secret file took them over.
// Only the move of those secrets out of it uses this; it is called from that one worker thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velorn::platform {

enum class LegacyProbeState { Available, Locked, Unavailable, Failed };

struct LegacyProbe {
    LegacyProbeState state = LegacyProbeState::Available;
    std::string text;  // why, for Failed
};

// A refused read or delete: the store is locked, or failed with a text.
struct LegacyError {
    enum class Kind { Locked, Failed } kind = Kind::Failed;
    std::string text;
    // "Locked", or "Failed(\"text\")", as logs print it.
    std::string debug_form() const {
        if (kind == Kind::Locked) return "Locked";
        return "Failed(\"" + text + "\")";
    }
};

template <class T>
using LegacyResult = std::variant<T, LegacyError>;

struct LegacyDone {};

// Every call may block on the session bus or show the store's own prompt (unlock only): call it from a
// worker thread, never from the GTK thread.
class LegacyKeyStore {
  public:
    virtual ~LegacyKeyStore() = default;

    virtual LegacyProbe probe() = 0;
    // Shows the store's unlock prompt. True when the store is unlocked afterwards; an error text when
    // the prompt could not be shown.
    virtual std::variant<bool, std::string> unlock() = 0;
    // Ends a pending unlock prompt, and every later one, as dismissed, and a read or a removal waiting on
    // the store (as locked): for the store's owner at exit, from any thread, so an unanswered prompt, or
    // a call queued behind one, never holds the exit.
    virtual void cancel() {}
    // The secret of (service, user), none when the store holds none. The caller wipes the bytes.
    virtual LegacyResult<std::optional<std::vector<std::uint8_t>>> get(std::string_view service,
                                                                       std::string_view user) = 0;
    // Deletes the secret of (service, user); deleting one that is not there succeeds.
    virtual LegacyResult<LegacyDone> remove(std::string_view service, std::string_view user) = 0;
};

}  // namespace velorn::platform
