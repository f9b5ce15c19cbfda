// The host's packet filter as the self-check reads it: the base chains of
// the nftables ruleset (from `nft -j list ruleset`) and of the legacy
// iptables tables (from `iptables-legacy-save`), each rule cut down to what
// the checks ask of it. Reading only: nothing here changes a table.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/error/error.h"

namespace host {

// One rule, as far as the checks read it.
struct FwRule {
  bool accept = false;
  bool drop = false;    // drop or reject
  bool nat = false;     // masquerade or snat
  std::vector<std::string> saddr;       // source networks it matches ("==")
  bool saddrNegated = false;            // a source match with "!="
  bool portMatch = false;               // it matches a UDP (or transport) destination port
  std::vector<std::pair<int, int>> ports;  // the ranges of that match
  std::string iif, oif;                 // interface names it matches
  bool established = false;             // it matches established connections
  std::string jump;                     // the chain it jumps to (or goes to); empty for none
  bool unknown = false;                 // it holds a match the checks cannot read
};

// One chain: a base chain (one that a hook of the kernel runs), or one that
// rules jump to (no hook).
struct FwChain {
  std::string source;  // "nftables" or "iptables-legacy"
  std::string family, table, name;
  std::string hook;    // "input", "forward", "postrouting", ...; empty for a chain jumped to
  std::string policy;  // "accept" or "drop"
  std::vector<FwRule> rules;
};

struct Firewall {
  std::vector<FwChain> chains;
  std::vector<std::pair<std::string, std::string>> tables;  // family, name
};

// The largest ruleset text read: a console table with per-peer rules of
// 10,000 peers stays well under it.
inline constexpr size_t kMaxRulesetBytes = size_t{16} << 20;

// `nft -j list ruleset` output: the tables, and the chains with their rules. Text that is not such a document, or deeper than any ruleset, fails.
lib::Result<Firewall> ParseNftRuleset(std::string_view json);

// `iptables-legacy-save` (or ip6tables-legacy-save) output, family "ip" (or
// "ip6"): the built-in chains with their policies, the chains of their own,
// and the rules of both.
Firewall ParseIptablesSave(std::string_view text, std::string_view family);

// The chain of fw that a rule of from jumps to; null when there is none.
const FwChain* JumpTarget(const Firewall& fw, const FwChain& from, const FwRule& rule);

// "table filter, chain FORWARD (iptables-legacy)": how the page names a chain.
std::string ChainName(const FwChain& c);

}  // namespace host
