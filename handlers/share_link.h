// Links that hand one peer's profile to a device without a login
// (access/share_links.h keeps them): made and revoked from the peer page,
// behind the guard, and opened on pages of their own under /share/<token>,
// outside the guard but behind the Host and same-origin checks like every
// route. A GET shows only a button, so that link previews and mail scanners
// open nothing; the button's POST counts the open and gives that browser a
// cookie for the page, its QR code and its download for a few minutes.
// Every refusal (no such link, used, expired, revoked, the peer's keys
// changed, no running open) is the same 404, and a source that keeps
// getting it waits (429) before anything more is looked up.
#pragma once
#include <string>

#include "handlers/handlers.h"
#include "lib/template/value.h"

namespace handlers {

// POST /peer/{id}/share: "make" a link (fields "lifetime" in minutes and
// "opens"), shown once on the peer page in #share-link, or "revoke" the one
// named by "link".
void PeerShare(ResponseWriter& w, Request& r);
// /share/{token}: the button (GET), the open (POST), and after it the page.
void ShareOpen(ResponseWriter& w, Request& r);
// /share/{token}/{fn}.png and .conf: the QR image and the profile of an open.
void ShareQR(ResponseWriter& w, Request& r);
void ShareProfile(ResponseWriter& w, Request& r);

// The share links' headers: a page's, and no referrer ever sent from them.
lib::http::Handler ShareHeaders(lib::http::Handler next);

// "ShareLinks": the live links of a stored peer for its page, the oldest
// first, each with "ID", "Made", "Expires" (local minutes), "OpensLeft"
// and "Open" (an open still running).
lib::tmpl::Value ShareLinksData(const std::string& peerID, const std::string& publicKey);

}  // namespace handlers
