// What the first-run setup page shows and accepts about a WireGuard tunnel the
// host already has under the interface name: the choice between taking it
// over and using another interface name, the preview of what a takeover keeps
// and cannot carry over (shown only to the owner: this machine, or a request
// that gave the setup code), and the checks of the answer. A takeover is
// accepted only when confirmed on a page that showed the tunnel as it is now.
// The preview and that check serve the server's takeover page too.
#pragma once
#include <optional>
#include <string>

#include "config/config.h"
#include "handlers/render.h"
#include "internal/tunnel/takeover.h"
#include "lib/http/message.h"

namespace handlers {

struct ExistingChoice {
  std::string existing;   // "takeover" or "other"
  std::string otherName;  // the other interface name
  std::string seen;       // the digest of the tunnel the page showed
};

ExistingChoice ReadExistingChoice(const lib::http::Request& r);

// The page data "Existing" (the tunnel, and with details the preview of what
// a takeover keeps and cannot carry over), "ShowDetails", and with details
// the digest a confirmation sends back ("Seen").
void SetTakeoverPreview(PageData& data, const tunnel::ExistingTunnel& t, bool details);

// The page data "Existing", "Choice" and "OtherName"; with details, also the
// preview ("ShowDetails") and the digest a confirmation sends back ("Seen").
void SetExisting(PageData& data, const std::optional<tunnel::ExistingTunnel>& t, const ExistingChoice& choice,
                 bool details);

// The takeover's import tried on a copy of the stored record, with the
// host's networks: why it refuses goes to t.refused.
void TryTakeover(tunnel::ExistingTunnel& t, config::Config stored);

// Why the answer to an existing tunnel cannot be used, empty when it can: a
// takeover of one that can be read, or another name that is well-formed and free.
std::string CheckChoice(const std::optional<tunnel::ExistingTunnel>& t, const ExistingChoice& choice);

// Whether the takeover was confirmed on a page that showed t as it is now.
bool TakeoverSeen(const tunnel::ExistingTunnel& t, const ExistingChoice& choice);

}  // namespace handlers
