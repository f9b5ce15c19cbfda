// Form values as the pages store them: one-line fields without control
// characters (so no typed value can become a second line of a configuration
// text), the key fields of the server and peer forms checked and completed
// into a key pair, and the checks that refuse what the tunnel cannot use
// before anything is saved or run.
#pragma once
#include <expected>
#include <map>
#include <string>
#include <string_view>

#include "lib/error/error.h"
#include "config/identity.h"
#include "lib/http/message.h"
#include "lib/template/value.h"

namespace handlers {

// A one-line field of the posted body: bytes below 0x20 and 0x7F removed,
// then white space trimmed at both ends. Multi-line fields (PostUp, PreDown)
// are read with PostFormValue as they are.
std::string OneLineField(const lib::http::Request& r, std::string_view name);

// A public name field as stored: OneLineField, with the brackets of an IPv6
// literal as an endpoint writes it ("[2001:db8::1]") dropped, since the
// profile's endpoint puts them back and every other use wants the address.
std::string PublicNameField(const lib::http::Request& r, std::string_view name);

// Whether text is a WireGuard key: 44 characters of standard base64 that
// decode to 32 bytes.
bool IsWgKey(std::string_view text);

// The key pair a form stores from its trimmed "privatekey" and "publickey"
// values: both empty gives a new pair; only the public key empty gives the
// private key with its derived public key; otherwise both are kept as typed,
// without comparing them (a public key alone, for a device that keeps its
// own private key, is kept too). A typed value that is not a WireGuard key is
// refused with a short message for the page.
lib::Result<config::KeyPair> FormKeys(const std::string& privateKey,
                                                     const std::string& publicKey);

// Why a field's value cannot be used, by form field name; empty when all can.
using FieldErrors = std::map<std::string, std::string>;
// Runs rule on a field's value and notes why it cannot be used, if so. An
// optional field left empty passes.
using FieldRule = std::string (*)(std::string_view);
enum class Blank { Refused, Allowed };
void CheckField(FieldErrors& errors, const char* field, std::string_view value, FieldRule rule,
                Blank blank = Blank::Refused);
// The messages as a page shows them beside their fields ("Errors"); a field
// without one reads as empty text.
lib::tmpl::Value ErrorsData(const FieldErrors& errors);
// The same messages for values already stored, said as a warning: they are
// shown, never rewritten.
FieldErrors AsStoredWarnings(FieldErrors errors);

// Each gives why the value cannot be used, empty when it can.
// A UDP port: 1 to 65535, digits only.
std::string CheckPort(std::string_view v);
// An interface or peer address: an IP address with an optional prefix length,
// or two of them separated by a comma, one of each family.
std::string CheckAddress(std::string_view v);
// Allowed networks: addresses or networks (host bits clear), comma-separated,
// blanks around the commas allowed.
std::string CheckNetworks(std::string_view v);
// The client network of the address pool: a network in CIDR notation that
// holds client addresses and is not all of the address space.
std::string CheckClientNetwork(std::string_view v);
// The IPv6 client network beside it: an IPv6 network that holds client
// addresses; and the pair of the two, which needs an IPv4 network beside the
// IPv6 one, with a pair for each of its addresses (as many host bits).
std::string CheckClientNetwork6(std::string_view v);
std::string CheckNetworkPair(std::string_view v4, std::string_view v6);
// DNS servers: IP addresses, comma-separated.
std::string CheckDNSServers(std::string_view v);
// Where a peer reaches the server (or the server a peer): a host name or an IP address.
std::string CheckPublicName(std::string_view v);
// A WireGuard interface name as wg-quick takes it, and so a file name in
// /etc/wireguard: 1 to 15 of letters, digits and _ = + . -
std::string CheckInterfaceName(std::string_view v);

}  // namespace handlers
