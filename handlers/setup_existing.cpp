/*
 * Carries a found tunnel from the host lookup to the page, and the posted answer back to a
 * verdict. The tunnel holds the shared state: parsed is its settings or the reason they cannot be
 * read, refused is why an import clashes. TryTakeover fills refused, so it has to run before the
 * page data is set and before CheckChoice, which only read it.
 */
#include "handlers/setup_existing.h"

#include "handlers/form_fields.h"
#include "internal/host/probes.h"

namespace handlers {

namespace {

// What a takeover would import, with what cannot be carried over.
void SetPreview(lib::tmpl::Record& out, const tunnel::ExistingTunnel& t) {
  const wgconf::WgQuickFile& f = *t.parsed;
  lib::tmpl::List peers, notes;
  int number = 0;
  for (const wgconf::ImportedPeer& p : f.peers) {
    ++number;
    // The number counts named peers too: an unnamed peer after one named "Laptop" shows as "Peer
    // 2".
    std::string name = p.peer.Name.empty() ? "Peer " + std::to_string(number) : p.peer.Name;
    peers.push_back(lib::tmpl::Record{{"Name", name}, {"Address", p.peer.Address}, {"AllowedIPs", p.peer.AllowedIPs}});
  }
  for (const std::string& n : f.notes) notes.push_back(n);
  out.Set("Network", f.network);
  out.Set("Address", f.server.Address);
  out.Set("ListenPort", config::PortInUse(f.server));
  out.Set("PublicKey", f.server.PublicKey);
  out.Set("PostUp", wgconf::WithInterface(f.server.PostUp, t.iface));
  out.Set("PreDown", wgconf::WithInterface(f.server.PreDown, t.iface));
  out.Set("Peers", std::move(peers));
  out.Set("Notes", std::move(notes));
}

}  // namespace

ExistingChoice ReadExistingChoice(const lib::http::Request& r) {
  return {OneLineField(r, "existing"), OneLineField(r, "wginterface"), OneLineField(r, "takeoverof")};
}

void SetTakeoverPreview(PageData& data, const tunnel::ExistingTunnel& t, bool details) {
  // Why is empty exactly when CanTakeOver is true: a parse error comes first, then the import's
  // refusal.
  lib::tmpl::Record out{{"Iface", t.iface}, {"File", t.file}, {"Running", t.running},
                        {"CanTakeOver", t.parsed.has_value() && t.refused.empty()},
                        {"Why", t.parsed ? t.refused : t.parsed.error().reason}};
  if (t.parsed && details) SetPreview(out, t);
  data.Set("Existing", std::move(out));
  data.Set("ShowDetails", details);
  // Without details the digest stays out of the page, and the empty value sent back cannot pass
  // TakeoverSeen.
  data.Set("Seen", details ? t.digest : "");
}

void SetExisting(PageData& data, const std::optional<tunnel::ExistingTunnel>& t, const ExistingChoice& choice,
                 bool details) {
  if (!t) return;
  SetTakeoverPreview(data, *t, details);
  bool can = t->parsed && t->refused.empty();
  // An answer already given is kept when the form is shown again; otherwise takeover is
  // preselected only if it can succeed.
  data.Set("Choice", choice.existing.empty() ? (can ? "takeover" : "other") : choice.existing);
  data.Set("OtherName", choice.otherName.empty() ? tunnel::FreeInterfaceName() : choice.otherName);
}

// The import changes stored, so it is taken by value and dropped afterwards.
void TryTakeover(tunnel::ExistingTunnel& t, config::Config stored) {
  if (!t.parsed) return;
  auto added = tunnel::ImportTakeover(stored, *t.parsed, host::GetHostNetworks(t.iface));
  t.refused = added ? "" : added.error().reason;
}

std::string CheckChoice(const std::optional<tunnel::ExistingTunnel>& t, const ExistingChoice& choice) {
  if (!t) return {};
  if (choice.existing == "takeover") {
    if (!t->parsed) return "The existing tunnel " + t->iface + " cannot be taken over: " + t->parsed.error().reason;
    if (!t->refused.empty()) return "The existing tunnel " + t->iface + " cannot be taken over: " + t->refused;
    return {};
  }
  // A missing or unknown answer stops here, so no choice is assumed for the user.
  if (choice.existing != "other") {
    std::string what = t->file.empty() ? "a running interface " + t->iface : t->iface + " (" + t->file + ")";
    return "This host already has " + what + ": choose whether to take it over or to use another interface name.";
  }
  // Only a well-formed name goes on to the host lookup below.
  if (std::string why = CheckInterfaceName(choice.otherName); !why.empty()) return why;
  if (choice.otherName == t->iface) return "Choose an interface name other than " + t->iface + ".";
  if (tunnel::FindExistingTunnel(choice.otherName)) {
    return "This host has a WireGuard tunnel " + choice.otherName + " too: choose another interface name.";
  }
  return {};
}

bool TakeoverSeen(const tunnel::ExistingTunnel& t, const ExistingChoice& choice) {
  // Without the first test, an empty digest would match a form that sent none.
  return !t.digest.empty() && choice.seen == t.digest;
}

}  // namespace handlers
