/*
 * Turns a posted server form into a ServerForm, judges its fields and settles the key pair.
 * ReadServerPost runs these steps in that order and gathers the refusals in one map keyed by form
 * field name, so the page can mark them together. Reading refuses nothing itself. CheckServerForm
 * needs no request, which lets the page run it over stored values too.
 */
#include "handlers/server_form.h"

#include "handlers/reach_fields.h"

namespace handlers {

ServerForm ReadServerForm(const lib::http::Request& r, const config::Config& stored) {
  ServerForm f;
  f.name = OneLineField(r, "name");
  // An absent field keeps the stored value, while one sent empty counts as typed: an empty
  // networkcidr6 drops IPv6.
  f.wginterface = r.HasPostFormValue("wginterface") ? OneLineField(r, "wginterface") : stored.WgInterface;
  f.networkcidr = OneLineField(r, "networkcidr");
  f.networkcidr6 = r.HasPostFormValue("networkcidr6") ? OneLineField(r, "networkcidr6") : stored.NetworkCIDR6;
  f.autostart = r.PostFormValue("autostart") == "true";
  f.privatekey = OneLineField(r, "privatekey");
  f.publickey = OneLineField(r, "publickey");
  f.address = OneLineField(r, "address");
  f.dns = OneLineField(r, "dns");
  f.fqdn = PublicNameField(r, "fqdn");  // cleared stays cleared: never refilled from the lookup
  f.allowedips = OneLineField(r, "allowedips");
  f.postup = r.PostFormValue("postup");
  f.predown = r.PostFormValue("predown");
  f.listenport = OneLineField(r, "listenport");
  // Filled in before the checks, so CheckServerForm sees the default instead of a blank.
  if (f.listenport.empty()) f.listenport = config::kDefaultListenPort;
  f.reach = r.HasPostFormValue("reach") ? OneLineField(r, "reach") : stored.WgSelf.Reach;
  f.homenetworks = r.HasPostFormValue("homenetworks") ? OneLineField(r, "homenetworks") : stored.WgSelf.HomeNetworks;
  // A switch that is off sends nothing: the hidden field says the switch was there.
  if (r.HasPostFormValue("masquerade6-shown")) {
    f.masquerade6 = r.PostFormValue("masquerade6") == "on" ? "" : "off";
  } else {
    f.masquerade6 = stored.Masquerade6;
  }
  return f;
}

FieldErrors CheckServerForm(const ServerForm& f) {
  FieldErrors errors;
  CheckField(errors, "wginterface", f.wginterface, CheckInterfaceName);
  CheckField(errors, "networkcidr", f.networkcidr, CheckClientNetwork);
  CheckField(errors, "networkcidr6", f.networkcidr6, CheckClientNetwork6, Blank::Allowed);
  // The two networks are compared only once each has passed alone, so a malformed one gets its own
  // message and not a second about the pair.
  if (!f.networkcidr6.empty() && !errors.contains("networkcidr") && !errors.contains("networkcidr6")) {
    std::string why = CheckNetworkPair(f.networkcidr, f.networkcidr6);
    if (!why.empty()) errors.emplace("networkcidr6", why);
  }
  CheckField(errors, "fqdn", f.fqdn, CheckPublicName, Blank::Allowed);
  CheckField(errors, "address", f.address, CheckAddress);
  CheckField(errors, "listenport", f.listenport, CheckPort);
  CheckField(errors, "dns", f.dns, CheckDNSServers, Blank::Allowed);
  CheckField(errors, "allowedips", f.allowedips, CheckNetworks, Blank::Allowed);
  CheckField(errors, "reach", f.reach, CheckReach, Blank::Allowed);
  CheckField(errors, "homenetworks", f.homenetworks, CheckHomeNetworks, Blank::Allowed);
  return errors;
}

PostedServerForm ReadServerPost(const lib::http::Request& r, const config::Config& stored) {
  PostedServerForm post{ReadServerForm(r, stored), std::nullopt, {}};
  post.errors = CheckServerForm(post.form);
  const ServerForm& f = post.form;
  // Runs even when other fields failed. Without a pair an error is always present, so an empty
  // error map guarantees that keys is set.
  if (auto keys = FormKeys(f.privatekey, f.publickey)) {
    post.keys = std::move(*keys);
  } else {
    // A blank or well-formed private key puts the blame on the public one; a private key of "abc"
    // is marked itself.
    post.errors.emplace(f.privatekey.empty() || IsWgKey(f.privatekey) ? "publickey" : "privatekey", keys.error().reason);
  }
  return post;
}

}  // namespace handlers
