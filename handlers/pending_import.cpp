/*
 * Keeps import texts in one process-wide queue behind a mutex, between the preview and its
 * confirmation. HoldImport appends an entry and returns its token; TakeImport moves the text out
 * and erases the entry, so a second call with that token fails. Both drop expired entries first,
 * under the same lock.
 */
#include "handlers/pending_import.h"

#include <sodium.h>

#include <deque>
#include <mutex>

#include "lib/text/base64.h"

namespace handlers {
namespace {

struct Pending {
  std::string token;
  std::string text;
  PendingClock::time_point until;
};

struct Held {
  std::mutex mutex;
  std::deque<Pending> imports;  // oldest first
};

Held& TheHeld() {
  static Held h;
  return h;
}

void DropExpired(std::deque<Pending>& imports, PendingClock::time_point now) {
  std::erase_if(imports, [&](const Pending& p) { return p.until <= now; });
}

bool SameToken(std::string_view a, std::string_view b) {
  // sodium_memcmp takes one length for both sides, so the sizes must match before it runs; its
  // time does not depend on where the bytes differ.
  return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

std::string HoldImport(std::string text, PendingClock::time_point now) {
  if (sodium_init() < 0) return {};
  unsigned char bytes[32];
  randombytes_buf(bytes, sizeof bytes);
  std::string token = lib::text::Base64(bytes, sizeof bytes, lib::text::Base64Alphabet::URLSafeNoPadding);
  Held& h = TheHeld();
  std::lock_guard lock(h.mutex);
  // Expired entries go first, so a live import is pushed out only when live ones fill the queue.
  DropExpired(h.imports, now);
  while (h.imports.size() >= kMaxPendingImports) h.imports.pop_front();
  h.imports.push_back({token, std::move(text), now + kImportPreviewLife});
  return token;
}

lib::Result<std::string> TakeImport(std::string_view token, PendingClock::time_point now) {
  Held& h = TheHeld();
  std::lock_guard lock(h.mutex);
  DropExpired(h.imports, now);
  for (auto it = h.imports.begin(); it != h.imports.end(); ++it) {
    if (!SameToken(it->token, token)) continue;
    std::string text = std::move(it->text);
    h.imports.erase(it);
    return text;
  }
  return lib::Fail(std::string("the preview has expired or was used already"));
}

}  // namespace handlers
