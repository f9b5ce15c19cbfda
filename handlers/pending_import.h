// The wg-quick imports shown and waiting for the administrator's Import:
// each file's text held on the server under a random token, which the
// session that uploaded it carries and the confirm form posts back. A token
// is taken once and lasts kImportPreviewLife; at most kMaxPendingImports are
// held, a new one pushing out the oldest, so no session can fill the memory.
#pragma once

#include "lib/error/error.h"
#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace handlers {

inline constexpr std::chrono::minutes kImportPreviewLife{5};
inline constexpr size_t kMaxPendingImports = 2;

using PendingClock = std::chrono::steady_clock;

// Holds text and gives its token (43 characters, URL-safe); empty when no
// random bytes could be had.
std::string HoldImport(std::string text, PendingClock::time_point now = PendingClock::now());
// The text held under token, no longer held; why not when it is not there
// (never held, taken already, expired or pushed out by newer ones).
lib::Result<std::string> TakeImport(std::string_view token,
                                                   PendingClock::time_point now = PendingClock::now());

}  // namespace handlers
