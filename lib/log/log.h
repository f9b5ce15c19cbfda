// The process-wide logger: every entry goes to standard error as one write,
// prefixed with the local date and time ("2006/01/02 15:04:05 "), with a line
// feed added only when the message lacks one. No levels. Thread-safe.
#pragma once
#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>

namespace lib::log {

// Writes one entry.
void Print(std::string_view message);

template <typename... Args>
void Printf(fmt::format_string<Args...> format, Args&&... args) {
  Print(fmt::format(format, std::forward<Args>(args)...));
}

// The "2006/01/02 15:04:05 " prefix for the current local time.
std::string Prefix();

// s as a quoted JSON string for a log line, with the characters that change
// how a line reads without being seen (C1 controls, bidirectional overrides
// and isolates, zero-width and other invisible formatting) also written as
// \uXXXX: outside text can neither end the line nor read as something else.
std::string Quote(std::string_view s);

// Replaces where entries go (whole entries, prefix included); an empty
// function restores standard error. For tests that read the log.
void SetSink(std::function<void(std::string_view)> sink);

}  // namespace lib::log
