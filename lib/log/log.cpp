/*
 * Stamps each message with the local time and hands the entry to the replacement sink or, when
 * none is set, to standard error. One mutex guards both the sink and the write, so entries from
 * different threads do not mix. Print writes its message unescaped; Quote is the separate step
 * that outside text needs before it goes into a message.
 */
#include "lib/log/log.h"

#include <unistd.h>

#include <cstdint>
#include <ctime>
#include <mutex>

#include "lib/fs/file.h"
#include "lib/json/writer.h"

namespace lib::log {
namespace {

std::mutex& Mutex() {
  static std::mutex m;
  return m;
}

std::function<void(std::string_view)>& Sink() {
  static std::function<void(std::string_view)> sink;
  return sink;
}

// Characters that change how a line reads without being seen.
bool Invisible(uint32_t c) {
  return (c >= 0x80 && c <= 0x9F) || c == 0xAD || c == 0x61C || c == 0x180E ||
         (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2060 && c <= 0x206F) || c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB) ||
         (c >= 0x1D173 && c <= 0x1D17A) || (c >= 0xE0000 && c <= 0xE007F);
}

// The code point of the valid UTF-8 sequence of n bytes at s[i].
uint32_t Decode(std::string_view s, size_t i, size_t n) {
  static constexpr unsigned char kLead[] = {0x7F, 0x1F, 0x0F, 0x07};
  uint32_t c = static_cast<unsigned char>(s[i]) & kLead[n - 1];
  for (size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return c;
}

// Holds only for the first byte of valid UTF-8: a continuation byte such as 0x80 would count as a
// two-byte lead.
size_t SequenceLength(unsigned char lead) {
  return lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
}

void AppendUnit(std::string& out, uint32_t unit) { out += fmt::format("\\u{:04x}", unit); }

void AppendEscaped(std::string& out, uint32_t c) {
  if (c < 0x10000) return AppendUnit(out, c);
  c -= 0x10000;
  AppendUnit(out, 0xD800 + (c >> 10));
  AppendUnit(out, 0xDC00 + (c & 0x3FF));
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string json;
  lib::json::AppendString(json, s, false);  // valid UTF-8 from here on
  std::string out;
  out.reserve(json.size());
  for (size_t i = 0; i < json.size();) {
    size_t n = SequenceLength(static_cast<unsigned char>(json[i]));
    uint32_t c = Decode(json, i, n);
    if (Invisible(c)) {
      AppendEscaped(out, c);
    } else {
      out.append(json, i, n);
    }
    i += n;
  }
  return out;
}

std::string Prefix() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &local);
  return std::string(buf, n);
}

void Print(std::string_view message) {
  std::string entry = Prefix();
  entry.append(message);
  if (entry.back() != '\n') entry.push_back('\n');
  std::lock_guard lock(Mutex());
  // The sink runs with the mutex held, so one that calls Print or SetSink would lock it twice on
  // one thread, which std::mutex does not allow.
  if (Sink()) {
    Sink()(entry);
  } else {
    lib::fs::WriteAll(STDERR_FILENO, entry);
  }
}

void SetSink(std::function<void(std::string_view)> sink) {
  std::lock_guard lock(Mutex());
  Sink() = std::move(sink);
}

}  // namespace lib::log
