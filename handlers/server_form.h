// The server page's posted form on its own: its fields read (the stored
// interface name when the form sent none), checked by the fields' rules,
// and its keys settled. Nothing here asks the host or the network; the page
// adds what only the host can tell (another tool's tunnel under a new
// interface name, the host's own networks).
#pragma once
#include <optional>
#include <string>

#include "config/config.h"
#include "handlers/form_fields.h"
#include "lib/http/message.h"

namespace handlers {

// The server form as typed, before its keys are settled.
struct ServerForm {
  std::string name, networkcidr, privatekey, publickey, address, dns, fqdn, allowedips;
  std::string networkcidr6;  // the stored one when the form sent none; empty for IPv4 only
  std::string postup, predown, listenport;
  std::string reach, homenetworks;  // the stored ones when the form sent none
  std::string wginterface;  // the stored name when the form sent none
  bool autostart = false;
  // The IPv6 masquerade: empty for on, "off"; the stored one when the form
  // had no such switch (a form of before it leaves it as it is).
  std::string masquerade6;
};

// The form's fields from r's body; an empty port is the default one.
ServerForm ReadServerForm(const lib::http::Request& r, const config::Config& stored);

// The fields the tunnel could not use, by form field.
FieldErrors CheckServerForm(const ServerForm& f);

// A post read and checked: the form, the key pair it settles to (none when
// a key field is refused), and why each refused field cannot be used.
struct PostedServerForm {
  ServerForm form;
  std::optional<config::KeyPair> keys;
  FieldErrors errors;
};
PostedServerForm ReadServerPost(const lib::http::Request& r, const config::Config& stored);

}  // namespace handlers
