/*
 * Turns the text of two firewall tools into one common list of tables, chains and simplified
 * rules. The nftables reader walks a JSON document and folds each rule's expressions into flags;
 * the legacy reader goes line by line and word by word. Both depend on a chain being declared
 * before its rules, since a rule is attached by looking its chain up among those already read.
 * What a rule holds beyond the understood forms sets its unknown flag and does not fail the
 * reading. A jump is kept as a chain name and resolved later against the finished list.
 */
#include "internal/host/firewall_reading.h"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <charconv>
#include <map>
#include <tuple>

#include "lib/text/text.h"

namespace host {
namespace json = boost::json;

namespace {

// A ruleset nests a few levels per expression; far deeper text is not one.
constexpr unsigned kMaxDepth = 64;

// A missing key and a value of another type both give the empty string, so callers compare the
// result without checking for the key first.
std::string Str(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

const json::object* Obj(const json::value* v) { return v != nullptr ? v->if_object() : nullptr; }

// Takes whole numbers from 0 to 65535; a service name given as a string, or 65536, gives none.
std::optional<int> Port(const json::value& v) {
  if (v.is_int64() && v.get_int64() >= 0 && v.get_int64() <= 65535) return static_cast<int>(v.get_int64());
  return std::nullopt;
}

// read for each item of an anonymous set ({"set": [...]}); false when o is
// none or an item does not read.
template <class Read>
bool ReadSet(const json::object& o, Read read) {
  const json::value* s = o.if_contains("set");
  if (s == nullptr || !s->is_array()) return false;
  // Stops at the first item that does not read; items before it have already been added to the
  // caller's list. An empty set reads as true and adds nothing.
  return std::all_of(s->get_array().begin(), s->get_array().end(), read);
}

// A port, a range or a set of them; false for what the checks cannot read
// (a named set, say).
bool ReadPorts(const json::value& right, std::vector<std::pair<int, int>>& out) {
  if (auto p = Port(right)) {
    // A single port is stored as a range of one, so 53 becomes (53, 53) and users of the list
    // handle one form.
    out.emplace_back(*p, *p);
    return true;
  }
  const json::object* o = right.if_object();
  if (o == nullptr) return false;
  if (const json::value* r = o->if_contains("range"); r != nullptr && r->is_array() && r->get_array().size() == 2) {
    auto a = Port(r->get_array()[0]), b = Port(r->get_array()[1]);
    if (!a || !b) return false;
    out.emplace_back(*a, *b);
    return true;
  }
  // Each item goes through ReadPorts again, so a set may mix ports and ranges: {"set": [53,
  // {"range": [8000, 8010]}]} gives (53, 53) and (8000, 8010).
  return ReadSet(*o, [&out](const json::value& item) { return ReadPorts(item, out); });
}

// An address, a prefix or a set of them, as prefix texts.
bool ReadNetworks(const json::value& right, std::vector<std::string>& out) {
  if (right.is_string()) {
    out.emplace_back(right.get_string());
    return true;
  }
  const json::object* o = right.if_object();
  if (o == nullptr) return false;
  if (const json::object* p = Obj(o->if_contains("prefix"))) {
    const json::value* len = p->if_contains("len");
    if (len == nullptr || !len->is_int64()) return false;
    out.push_back(Str(*p, "addr") + "/" + std::to_string(len->get_int64()));
    return true;
  }
  return ReadSet(*o, [&out](const json::value& item) { return ReadNetworks(item, out); });
}

// The word may stand alone as a string, in a bare array or in {"set": [...]}. An object without a
// set leaves the array pointer null and gives false.
bool HoldsWord(const json::value& v, std::string_view word) {
  if (v.is_string()) return v.get_string() == word;
  const json::array* a = v.if_array();
  if (const json::object* o = v.if_object()) a = o->contains("set") ? o->at("set").if_array() : nullptr;
  if (a == nullptr) return false;
  for (const json::value& item : *a) {
    if (item.is_string() && item.get_string() == word) return true;
  }
  return false;
}

// One "match" expression folded into the rule; what it cannot read marks
// the rule unknown.
void ReadMatch(const json::object& m, FwRule& rule) {
  std::string op = Str(m, "op");
  const json::object* left = Obj(m.if_contains("left"));
  const json::value* right = m.if_contains("right");
  if (left == nullptr || right == nullptr) {
    rule.unknown = true;
    return;
  }
  // Both operators mean that the packet's value is the right side or among its items. For ports
  // and interfaces another operator falls through to the end and marks the rule unknown.
  bool equal = op == "==" || op == "in";
  if (const json::object* payload = Obj(left->if_contains("payload"))) {
    std::string proto = Str(*payload, "protocol"), field = Str(*payload, "field");
    // "th" is the transport header whatever the protocol, so its port counts like a UDP one. A TCP
    // port match is not taken here and ends as unknown.
    if ((proto == "udp" || proto == "th") && field == "dport" && equal) {
      rule.portMatch = true;
      if (!ReadPorts(*right, rule.ports)) rule.unknown = true;
      return;
    }
    if ((proto == "ip" || proto == "ip6") && field == "saddr") {
      // The networks of a negated match are not stored: the flag alone tells that the rule has a
      // source limit, and saddr stays as it was.
      if (!equal) rule.saddrNegated = true;
      else if (!ReadNetworks(*right, rule.saddr)) rule.unknown = true;
      return;
    }
    if ((proto == "ip" && field == "protocol") || (proto == "ip6" && field == "nexthdr")) return;
  }
  if (const json::object* meta = Obj(left->if_contains("meta"))) {
    std::string key = Str(*meta, "key");
    if (key == "l4proto" || key == "nfproto") return;
    if ((key == "iifname" || key == "iif") && equal && right->is_string()) {
      rule.iif = std::string(right->get_string());
      return;
    }
    if ((key == "oifname" || key == "oif") && equal && right->is_string()) {
      rule.oif = std::string(right->get_string());
      return;
    }
  }
  if (const json::object* ct = Obj(left->if_contains("ct")); ct != nullptr && Str(*ct, "key") == "state") {
    if (HoldsWord(*right, "established")) rule.established = true;
    return;
  }
  // Reached by a left side that none of the branches above returned for, so a new kind of match
  // must return before this line to count as read.
  rule.unknown = true;
}

// Expressions are folded in order into one rule, so matches and verdict end up side by side: a UDP
// port match on 53 followed by accept gives portMatch, ports (53, 53) and accept.
FwRule ReadRule(const json::array& exprs) {
  FwRule rule;
  for (const json::value& e : exprs) {
    const json::object* o = e.if_object();
    if (o == nullptr || o->empty()) continue;
    // An expression is an object whose first key names its kind, as in {"accept": null}; the empty
    // object is skipped above because it has no first key to read.
    std::string_view kind = o->begin()->key();
    if (kind == "match") {
      if (const json::object* m = o->begin()->value().if_object()) ReadMatch(*m, rule);
    } else if (kind == "accept") {
      rule.accept = true;
    } else if (kind == "drop" || kind == "reject") {
      rule.drop = true;
    } else if (kind == "masquerade" || kind == "snat") {
      rule.nat = true;
    } else if (kind == "jump" || kind == "goto") {
      if (const json::object* j = o->begin()->value().if_object()) rule.jump = Str(*j, "target");
    } else if (kind != "counter" && kind != "log" && kind != "comment") {
      rule.unknown = true;  // xt, limit, lookups...
    }
  }
  return rule;
}

using ChainKey = std::tuple<std::string, std::string, std::string>;

// The pieces of text between each sep, empty ones kept.
std::vector<std::string_view> Pieces(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  // The piece after the last separator is added before returning, so "a,,b" gives "a", "" and "b",
  // and empty text gives one empty piece. The pieces point into text and must not outlive it.
  for (size_t at = 0;;) {
    size_t end = text.find(sep, at);
    out.push_back(text.substr(at, end == text.npos ? text.npos : end - at));
    if (end == text.npos) return out;
    at = end + 1;
  }
}

}  // namespace

lib::Result<Firewall> ParseNftRuleset(std::string_view text) {
  // Checked before parsing, so an oversized text costs no parsing time or memory.
  if (text.size() > kMaxRulesetBytes) return lib::Fail("the ruleset is larger than the check reads");
  json::parse_options options;
  options.max_depth = kMaxDepth;
  boost::system::error_code ec;
  json::value doc = json::parse(text, ec, {}, options);
  if (ec) return lib::Fail("the ruleset does not parse: " + ec.message());
  const json::object* top = doc.if_object();
  const json::value* items = top != nullptr ? top->if_contains("nftables") : nullptr;
  if (items == nullptr || !items->is_array()) return lib::Fail("the ruleset holds no \"nftables\" list");
  Firewall fw;
  // Holds positions in fw.chains, not pointers, because the vector moves its elements as it grows.
  // The family and table belong to the key since chain names repeat between tables.
  std::map<ChainKey, size_t> chains;  // by family, table, name
  for (const json::value& item : items->get_array()) {
    const json::object* o = item.if_object();
    if (o == nullptr) continue;
    if (const json::object* t = Obj(o->if_contains("table"))) fw.tables.emplace_back(Str(*t, "family"), Str(*t, "name"));
    if (const json::object* c = Obj(o->if_contains("chain"))) {
      chains[{Str(*c, "family"), Str(*c, "table"), Str(*c, "name")}] = fw.chains.size();
      // A chain listed without a policy, as those without a hook are, gets "accept"; its missing
      // hook reads as empty.
      fw.chains.push_back({"nftables", Str(*c, "family"), Str(*c, "table"), Str(*c, "name"), Str(*c, "hook"),
                           c->contains("policy") ? Str(*c, "policy") : "accept", {}});
    }
    const json::object* r = Obj(o->if_contains("rule"));
    if (r == nullptr) continue;
    auto it = chains.find({Str(*r, "family"), Str(*r, "table"), Str(*r, "chain")});
    const json::value* exprs = r->if_contains("expr");
    // A rule whose chain has not been listed yet, or that has no expression list, is left out and
    // the reading goes on.
    if (it == chains.end() || exprs == nullptr || !exprs->is_array()) continue;
    fw.chains[it->second].rules.push_back(ReadRule(exprs->get_array()));
  }
  return fw;
}

namespace {

// The hook a built-in chain of the legacy tables runs on.
std::string BuiltinHook(std::string_view chain) {
  static const std::map<std::string_view, std::string> hooks = {
      {"INPUT", "input"}, {"FORWARD", "forward"}, {"OUTPUT", "output"},
      {"PREROUTING", "prerouting"}, {"POSTROUTING", "postrouting"}};
  auto it = hooks.find(chain);
  return it == hooks.end() ? std::string() : it->second;
}

// One port is a range of itself, so "53" gives (53, 53) and "8000:8010" gives (8000, 8010). The
// numbers start at -1 and stay so when no digits are read, so an open range such as "1024:" marks
// the rule unknown, as does a reversed one.
void ReadLegacyPorts(std::string_view list, FwRule& rule) {
  for (std::string_view item : lib::text::ListItems(list)) {
    size_t colon = item.find(':');
    int a = -1, b = -1;
    std::string_view first = item.substr(0, colon), second = colon == item.npos ? first : item.substr(colon + 1);
    std::from_chars(first.data(), first.data() + first.size(), a);
    std::from_chars(second.data(), second.data() + second.size(), b);
    if (a < 0 || b < a) rule.unknown = true;
    else rule.ports.emplace_back(a, b);
  }
}

// "-A INPUT -p udp -m udp --dport 51820 -j ACCEPT", past its chain name.
FwRule ReadLegacyRule(const std::vector<std::string_view>& words) {
  // Walks the words once, with takes telling whether the current word uses up the next one. In the
  // example, "-p udp" sets proto, "-m udp" is passed over, "--dport 51820" then adds (51820,
  // 51820) because proto is udp, and "-j ACCEPT" sets accept. The protocol must therefore come
  // before the port.
  FwRule rule;
  bool negate = false;
  std::string_view proto;
  for (size_t i = 0; i < words.size(); ++i) {
    std::string_view w = words[i];
    std::string_view next = i + 1 < words.size() ? words[i + 1] : std::string_view();
    bool takes = true;
    if (w == "!") {
      negate = true;
      continue;
    }
    if (w == "-j" || w == "-g") {
      rule.accept = next == "ACCEPT";
      rule.drop = next == "DROP" || next == "REJECT";
      rule.nat = next == "MASQUERADE" || next == "SNAT";
      // Any other target: a chain of the table's own (DOCKER-USER) if the
      // table declares one of that name, else a target the checks cannot read.
      if (!rule.accept && !rule.drop && !rule.nat && next != "RETURN") rule.jump = std::string(next);
    } else if (w == "-s") {
      if (negate) rule.saddrNegated = true;
      else rule.saddr.emplace_back(next);
    } else if (w == "-i") {
      if (negate) rule.unknown = true;
      else rule.iif = std::string(next);
    } else if (w == "-o") {
      if (negate) rule.unknown = true;
      else rule.oif = std::string(next);
    } else if (w == "--dport" || w == "--dports") {
      if (proto != "udp" || negate) {
        rule.unknown = true;  // another protocol's port, or every port but these
      } else {
        rule.portMatch = true;
        ReadLegacyPorts(next, rule);
      }
    } else if (w == "-p") {
      // A negated protocol is forgotten, so a port match after it counts as another protocol's and
      // marks the rule unknown.
      proto = negate ? "" : next;
    } else if (w == "--ctstate" || w == "--state") {
      if (next.find("ESTABLISHED") != next.npos) rule.established = true;
    } else if (w == "-m" || w == "--to-source" || w == "--to-ports") {
      // the protocol and the modules a match names; the NAT target's address
    } else if (w.starts_with("-")) {
      rule.unknown = true;
      // An option the reader does not know is taken to have one argument unless the next word is
      // missing or is itself an option. Further plain words are passed over one at a time.
      takes = next.empty() || next.starts_with("-") ? false : true;
    } else {
      takes = false;
    }
    if (takes) ++i;
    negate = false;
  }
  return rule;
}

}  // namespace

// Recognises lines by their first character or word: "*filter" opens a table, ":INPUT DROP [0:0]"
// declares a chain with its policy, and "-A INPUT ..." adds a rule. Comments, "COMMIT" and
// anything else are passed over, so text with none of these gives an empty result, not an error.
Firewall ParseIptablesSave(std::string_view text, std::string_view family) {
  Firewall fw;
  std::string table;
  std::map<std::string, size_t, std::less<>> chains;  // built-in chains of the current table
  for (std::string_view line : Pieces(text, '\n')) {
    line = lib::text::TrimSpace(line);
    if (line.starts_with('*')) {
      table = std::string(line.substr(1));
      // Names such as OUTPUT occur in several tables; without clearing, a rule could be attached
      // to the previous table's chain.
      chains.clear();
      fw.tables.emplace_back(std::string(family), table);
      continue;
    }
    std::vector<std::string_view> words;
    for (std::string_view w : Pieces(line, ' ')) {
      if (!w.empty()) words.push_back(w);
    }
    if (words.size() >= 2 && words[0].starts_with(':')) {
      std::string name(words[0].substr(1));
      // A chain of its own has no policy ("-") and no hook.
      std::string hook = words[1] == "-" ? std::string() : BuiltinHook(name);
      chains[name] = fw.chains.size();
      std::string policy = words[1] == "DROP" ? "drop" : "accept";
      fw.chains.push_back({"iptables-legacy", std::string(family), table, name, hook, policy, {}});
      continue;
    }
    if (words.size() < 2 || words[0] != "-A") continue;
    auto it = chains.find(words[1]);
    if (it == chains.end()) continue;
    FwRule rule = ReadLegacyRule({words.begin() + 2, words.end()});
    // The tool prints a table's chain lines ahead of its rules, so by now its chains are all
    // known. A target that is none of them, such as TCPMSS, is an extension, and keeping it as a
    // jump would point nowhere.
    if (!rule.jump.empty() && !chains.contains(rule.jump)) {
      rule.jump.clear();
      rule.unknown = true;
    }
    fw.chains[it->second].rules.push_back(std::move(rule));
  }
  return fw;
}

// Source, family and table must agree as well as the name, since ip and ip6 tables can hold chains
// of the same name. The pointer leads into fw.chains and holds while fw lives and that vector is
// unchanged.
const FwChain* JumpTarget(const Firewall& fw, const FwChain& from, const FwRule& rule) {
  if (rule.jump.empty()) return nullptr;
  for (const FwChain& c : fw.chains) {
    if (c.source == from.source && c.family == from.family && c.table == from.table && c.name == rule.jump) return &c;
  }
  return nullptr;
}

// The family stands before the table's name, as in "table ip filter, chain FORWARD
// (iptables-legacy)".
std::string ChainName(const FwChain& c) {
  return "table " + c.family + " " + c.table + ", chain " + c.name + " (" + c.source + ")";
}

}  // namespace host
