// The client address pool: the usable addresses of the client network, those
// already given to the server and the peers, the free ones, and a network as
// address and dotted netmask for the help page; the parsed form of
// addresses and networks that the pool and the record checks compare; and
// the one text of an address that names (a Host, a certificate's) compare by.
// Addresses are canonical text (192.168.99.2, fd00::2); stored ones are
// parsed before they are compared, so that 10.6.0.5/32 takes 10.6.0.5.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config.h"
#include "lib/error/error.h"

namespace net {

// The longest pool ever listed. A /8 or any usual IPv6 prefix holds millions of
// addresses (or more than memory can count); walking them all would stall the
// page and exhaust a small board's memory, so the walk stops after this many
// usable addresses. The lowest addresses are the ones handed out first anyway.
inline constexpr size_t kMaxPoolAddresses = 65536;

// The usable addresses of a network ("192.168.99.0/24"), ascending: the walk
// starts at the address as written (host bits kept) and leaves out that first
// address and the network's last one. A network of one or two addresses has
// none. Fails with the reason when the network does not parse.
lib::Result<std::vector<std::string>> IPsInCIDR(std::string_view cidr);

// The addresses a stored Address value holds, in canonical text: each item
// of a comma-separated list, blanks around it and its prefix length dropped
// (" 10.6.0.5/32, FD00::5" gives "10.6.0.5" and "fd00::5"); an item that does
// not parse holds none.
std::vector<std::string> AddressesOf(std::string_view address);

// The addresses the server, then each peer in stored order, hold, as
// AddressesOf gives them: the one list every "is this address taken" asks.
std::vector<std::string> IPsInUse(const config::Config& c);

// The pool of the NetworkCIDR less the addresses in use, ascending; empty
// when the network does not parse or is full.
std::vector<std::string> IPsAvailable(const config::Config& c);

// The pool of cidr less inUse: the work of IPsAvailable on given data. An
// entry of inUse is an address with an optional prefix length, or several
// separated by commas; it takes its address out of the pool however written.
std::vector<std::string> FreeAddresses(std::string_view cidr, const std::vector<std::string>& inUse);

// The address with the same host number (the address less its network's
// first, counted as a number) in the other client network: "10.6.0.7" of
// 10.6.0.0/24 gives "fd12:3456:789a::7" of fd12:3456:789a::/64, "10.6.1.2"
// of a /16 gives "...::102", and back. Empty when the address is not in
// from, or its number does not fit in to.
std::string PairedAddress(std::string_view address, std::string_view from, std::string_view to);

// The server's address list once the IPv6 client network moves from was6 to
// now6 (either empty for none): an IPv6 address in was6 leaves, and a list
// then without an IPv6 address gains the pair of its IPv4 one in now6 (when
// that lies in network). Unchanged when the network does not move.
std::string MovedToNetwork6(std::string_view address, std::string_view network, std::string_view was6,
                            std::string_view now6);

// The address an Address list lacks while both client networks are set:
// the pair of its one IPv4 (or IPv6) address in the other network; empty
// when it holds both families, or the pair cannot be made.
std::string MissingPair(std::string_view address, const config::Config& c);
// The host prefix ("10.6.0.7/32", "fd00::7/128") of each address of the
// record, comma-separated: the Address and Allowed IPs a new peer is offered.
std::string HostPrefixes(std::string_view address);

// The client networks as one list, the IPv6 one (when set) after the IPv4
// one: what setup makes the server's Allowed IPs of.
std::string ClientNetworks(std::string_view network, std::string_view network6);

// Whether the IPv6 network to holds a pair for every address of the IPv4
// network from: at least as many host bits. Both must parse.
bool HoldsEveryPair(std::string_view from, std::string_view to);

// The lowest address of the pool of cidr that no entry of inUse takes (as
// FreeAddresses reads them), found by walking numbers past the sorted used
// addresses: no address text is made but the answer's, so a network of any
// size costs what the used list does. Empty when there is none.
std::optional<std::string> FirstFreeAddress(std::string_view cidr, const std::vector<std::string>& inUse);
// The same for the client network and the addresses of a configuration;
// with an IPv6 network beside an IPv4 one (NetworkCIDR6), an address whose
// pair a record holds is taken too, so that the answer is free in both
// families (PairedAddress gives its pair).
std::optional<std::string> FirstFreeAddress(const config::Config& c);

// An address or network, parsed: the address as written (host bits kept),
// its family's size in bytes (4 or 16; the unused bytes are zero, so that
// two addresses of a family compare as numbers) and the prefix length.
struct IPPrefix {
  std::array<uint8_t, 16> addr{};
  size_t len = 4;
  int bits = 0;

  friend bool operator==(const IPPrefix&, const IPPrefix&) = default;
};
// An address with an optional prefix length (a bare address is a host
// prefix); empty when it does not parse.
std::optional<IPPrefix> ParseIPPrefix(std::string_view text);
// The comma-separated items of a stored list, trimmed and parsed; items that
// do not parse are left out (the field checks refuse them where they are typed).
std::vector<IPPrefix> ParseIPList(std::string_view list);
// "10.6.0.1/24" and "10.6.0.1" as canonical text.
std::string PrefixText(const IPPrefix& p);
std::string AddressText(const IPPrefix& p);
// The network of p: its host bits cleared.
IPPrefix NetworkPart(IPPrefix p);
// Whether both hold the same address (the prefix lengths aside).
bool SameAddress(const IPPrefix& a, const IPPrefix& b);
// Whether every address of inner's network lies in outer's network.
bool Covers(const IPPrefix& outer, const IPPrefix& inner);
// Whether the two networks share an address: one of them covers the other.
bool Overlap(const IPPrefix& a, const IPPrefix& b);
// Whether the networks, together, hold every address of the family of len
// (4 or 16 bytes); those of the other family are not counted.
bool CoverFamily(const std::vector<IPPrefix>& networks, size_t len);

// An address with an optional prefix length in one canonical form, the
// length made explicit ("10.6.0.1" gives "10.6.0.1/32", "FD00::1/64" gives
// "fd00::1/64"), so that two ways of writing it compare equal; empty when it
// does not parse.
std::string CanonicalPrefix(std::string_view text);
// Each item of a comma-separated list in the form of CanonicalPrefix (an item
// that does not parse as written), joined with ", ": two ways of writing
// the same addresses compare equal.
std::string CanonicalList(std::string_view list);
// The items of list that no item of other holds, compared as CanonicalPrefix
// gives them, as written.
std::vector<std::string> ItemsNotIn(std::string_view list, std::string_view other);
// The network an address with an optional prefix length lies in, in the
// canonical form of CanonicalPrefix ("10.6.0.1/24" gives "10.6.0.0/24");
// empty when it does not parse.
std::string NetworkOf(std::string_view text);
// Whether text is a bare IPv4 or IPv6 address (no prefix length, no zone).
bool IsIPAddress(std::string_view text);
// The one text of an address however it is written, for comparing names:
// an IPv6 literal's brackets and zone dropped ("[FE80::1%eth0]" gives
// "fe80::1"), an IPv4-mapped address as its IPv4 one ("::ffff:10.0.0.1" gives
// "10.0.0.1"); empty when text is no address (a prefix length included).
std::string CanonicalAddress(std::string_view text);
// Whether text is a link-local address (169.254.0.0/16, fe80::/10), a zone
// allowed; a prefix or a name is none.
bool IsLinkLocal(std::string_view text);

// An IPv4 network's address as written and its dotted netmask
// ({"10.8.0.1", "255.255.255.0"} for 10.8.0.1/24); two empty texts for an
// IPv6 network or text that does not parse.
std::pair<std::string, std::string> CIDRtoNetmask(std::string_view cidr);

}  // namespace net
