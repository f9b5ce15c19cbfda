// The file's layout and decoding rules: keys in field order, two-space indent,
// HTML-safe escaping; exact key match first, then a case-insensitive one; a
// value of the wrong type leaves only its own field empty; a key given twice in
// one object makes the text damaged, since which of the two counts is a guess.
#include <boost/json.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "config/config.h"
#include "lib/json/keys.h"
#include "lib/json/writer.h"
#include "lib/text/text.h"

namespace config {
namespace {

namespace bj = boost::json;

// A text field written only when it is not empty: a key added to the file's
// layout later, so that records without it keep their bytes.
template <typename S>
struct OmitEmpty {
  S& text;
};
template <typename S>
OmitEmpty(S&) -> OmitEmpty<S>;

// Every field of a record in file order; one list for writing and reading.
template <typename P, typename V>
void VisitPeer(P& p, V&& v) {
  v("ID", p.ID);
  v("Name", p.Name);
  v("Enabled", p.Enabled);
  v("WgInterface", p.WgInterface);
  v("FQDN", p.FQDN);
  v("PublicIP", p.PublicIP);
  v("PrivateKey", p.PrivateKey);
  v("PublicKey", p.PublicKey);
  v("PresharedKey", p.PresharedKey);
  v("DNS", p.DNS);
  v("Address", p.Address);
  v("ListenPort", p.ListenPort);
  v("Endpoint", p.Endpoint);
  v("AllowedIPs", p.AllowedIPs);
  v("PostUp", p.PostUp);
  v("PreDown", p.PreDown);
  v("PersistentKeepalive", p.PersistentKeepalive);
  v("Expires", OmitEmpty{p.Expires});
  v("Reach", OmitEmpty{p.Reach});
  v("HomeNetworks", OmitEmpty{p.HomeNetworks});
}

template <typename C, typename V>
void VisitConfig(C& c, V&& v) {
  v("Username", c.Username);
  v("Password", c.Password);
  v("GUID", c.GUID);
  v("LogLevel", c.LogLevel);
  v("Version", c.Version);
  v("Updated", c.Updated);
  v("NetworkCIDR", c.NetworkCIDR);
  v("HttpListen", c.HttpListen);
  v("HttpsListen", OmitEmpty{c.HttpsListen});
  v("WgInterface", c.WgInterface);
  v("AutoStart", c.AutoStart);
  v("WgSelf", c.WgSelf);
  v("WgPeers", c.WgPeers);
}

// ---- writing ----

// Writes the file's text straight from the records, in the layout
// lib::json::Write gives a document of the same members (two-space indent,
// HTML-safe strings), so a save never holds a copy of the record as JSON.
struct ToText {
  std::string& out;
  const Config* owner = nullptr;
  int depth = 1;
  bool first = true;

  void Key(const char* k) {
    if (!first) out += ',';
    first = false;
    Newline(depth);
    lib::json::AppendString(out, k);
    out += ": ";
  }
  void Newline(int d) {
    out += '\n';
    out.append(2 * static_cast<size_t>(d), ' ');
  }
  void operator()(const char* k, const std::string& s) {
    Key(k);
    lib::json::AppendString(out, s);
  }
  void operator()(const char* k, bool b) {
    Key(k);
    out += b ? "true" : "false";
  }
  void operator()(const char* k, int32_t i) {
    Key(k);
    out += std::to_string(i);
  }
  void operator()(const char* k, const WgPeer& p) {
    Key(k);
    Peer(p, depth);
  }
  void operator()(const char* k, OmitEmpty<const std::string> o) {
    if (!o.text.empty()) (*this)(k, o.text);
  }
  void operator()(const char* k, const std::vector<WgPeer>& peers) {
    Key(k);
    if (owner != nullptr && owner->WgPeersNull && peers.empty()) {
      out += "null";
      return;
    }
    if (peers.empty()) {
      out += "[]";
      return;
    }
    for (size_t i = 0; i < peers.size(); ++i) {
      out += i == 0 ? "[" : ",";
      Newline(depth + 1);
      Peer(peers[i], depth + 1);
    }
    Newline(depth);
    out += ']';
  }
  void Peer(const WgPeer& p, int at) {
    out += '{';
    VisitPeer(p, ToText{out, nullptr, at + 1});
    Newline(at);
    out += '}';
  }
};

// About the text's size, so that it is written into one allocation: each
// peer's values and the 300-odd bytes of its keys and layout.
size_t SizeHint(const Config& c) {
  auto values = [](const WgPeer& p) {
    size_t n = 400;
    VisitPeer(p, [&](const char*, const auto& v) {
      if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::string>) n += v.size();
    });
    return n + p.Expires.size();
  };
  size_t n = 1024 + values(c.WgSelf) + c.Username.size() + c.Password.size();
  for (const WgPeer& p : c.WgPeers) n += values(p);
  return n;
}

// ---- reading ----

const char* KindName(const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::bool_: return "bool";
    case bj::kind::string: return "string";
    case bj::kind::array: return "array";
    case bj::kind::object: return "object";
    case bj::kind::null: return "null";
    default: return "number";
  }
}

void DecodePeer(const bj::object& obj, WgPeer& p, std::string& err, const char* where);

// Decodes one member's value into whichever field matches its key.
struct FromJson {
  std::string_view key;
  const bj::value& value;
  std::string& err;
  const char* record;
  bool exact;
  bool matched = false;

  bool Matches(const char* name) {
    if (matched) return false;
    matched = exact ? key == name : lib::text::EqualFoldASCII(key, name);
    return matched && !value.is_null();
  }
  void Fail(const char* name, const char* type, std::string_view detail = {}) {
    if (!err.empty()) return;
    err = fmt::format("json: cannot unmarshal {}{} into Go struct field {}.{} of type {}",
                      KindName(value), detail, record, name, type);
  }
  void operator()(const char* name, std::string& s) {
    if (!Matches(name)) return;
    if (value.is_string()) {
      s = lib::json::ToValidUTF8(value.get_string());
    } else {
      Fail(name, "string");
    }
  }
  void operator()(const char* name, OmitEmpty<std::string> o) { (*this)(name, o.text); }
  void operator()(const char* name, bool& b) {
    if (!Matches(name)) return;
    if (value.is_bool()) {
      b = value.get_bool();
    } else {
      Fail(name, "bool");
    }
  }
  void operator()(const char* name, int32_t& i) {
    if (!Matches(name)) return;
    constexpr int64_t lo = std::numeric_limits<int32_t>::min();
    constexpr int64_t hi = std::numeric_limits<int32_t>::max();
    if (value.is_int64() && value.get_int64() >= lo && value.get_int64() <= hi) {
      i = static_cast<int32_t>(value.get_int64());
    } else if (value.is_uint64() || value.is_int64() || value.is_double()) {
      Fail(name, "int32", " " + bj::serialize(value));
    } else {
      Fail(name, "int32");
    }
  }
  void operator()(const char* name, WgPeer& p) {
    if (!Matches(name)) return;
    if (value.is_object()) {
      DecodePeer(value.get_object(), p, err, "WgPeer");
    } else {
      Fail(name, "config.WgPeer");
    }
  }
  void operator()(const char* name, std::vector<WgPeer>& peers) {
    if (!Matches(name)) return;
    if (!value.is_array()) {
      Fail(name, "[]config.WgPeer");
      return;
    }
    peers.clear();
    for (const bj::value& element : value.get_array()) {
      WgPeer& p = peers.emplace_back();
      if (element.is_object()) {
        DecodePeer(element.get_object(), p, err, "WgPeer");
      } else if (!element.is_null()) {
        Fail(name, "config.WgPeer");
      }
    }
  }
};

template <typename R, typename Visit>
void DecodeRecord(const bj::object& obj, R& r, std::string& err, const char* record,
                  Visit visit) {
  for (const auto& member : obj) {
    FromJson exact{member.key(), member.value(), err, record, true};
    visit(r, exact);
    if (exact.matched) continue;
    FromJson folded{member.key(), member.value(), err, record, false};
    visit(r, folded);
  }
}

void DecodePeer(const bj::object& obj, WgPeer& p, std::string& err, const char* record) {
  DecodeRecord(obj, p, err, record, [](WgPeer& r, FromJson& f) { VisitPeer(r, f); });
}

}  // namespace

std::string Encode(const Config& c) {
  std::string out;
  out.reserve(SizeHint(c));
  out += '{';
  VisitConfig(c, ToText{out, &c});
  out += "\n}";
  return out;
}

namespace {

// The document, in storage, or the parser's reason with the byte where it stopped.
bj::value Parse(std::string_view text, const bj::parse_options& opts, bj::storage_ptr storage,
                boost::system::error_code& ec, std::string& err) {
  bj::stream_parser p({}, opts);
  p.reset(std::move(storage));
  size_t used = p.write_some(text.data(), text.size(), ec);
  if (!ec && used != text.size()) ec = bj::error::extra_data;
  if (!ec) p.finish(ec);
  if (ec) {
    err = fmt::format("{} at byte {} of {}", ec.message(), used, text.size());
    return nullptr;
  }
  return p.release();
}

// Whether every text field of a record is valid UTF-8, as decoding gives it.
struct AllValidUTF8 {
  bool valid = true;
  void operator()(const char*, const std::string& s) {
    if (!valid) return;
    bool ascii = std::all_of(s.begin(), s.end(), [](char ch) { return static_cast<unsigned char>(ch) < 0x80; });
    valid = ascii || lib::json::ToValidUTF8(s) == s;
  }
  void operator()(const char* k, OmitEmpty<const std::string> o) { (*this)(k, o.text); }
  void operator()(const char*, bool) {}
  void operator()(const char*, int32_t) {}
  void operator()(const char*, const WgPeer& p) { VisitPeer(p, *this); }
  void operator()(const char*, const std::vector<WgPeer>& peers) {
    for (const WgPeer& p : peers) VisitPeer(p, *this);
  }
};

}  // namespace

bool ReadsBackAsIs(const Config& c) {
  if (c.WgPeersNull && !c.WgPeers.empty()) return false;
  if (!CheckAccount(c)) return false;
  AllValidUTF8 check;
  VisitConfig(c, check);
  return check.valid;
}

Config Decode(std::string_view text, std::string* error) {
  Config c;
  std::string err;
  bj::parse_options opts;
  opts.allow_invalid_utf8 = true;
  boost::system::error_code ec;
  // The document lives only while the records are filled from it: its parts
  // come from a few large blocks, freed at once, rather than a heap
  // allocation per string, member and object left scattered behind it.
  bj::monotonic_resource storage(std::max<size_t>(text.size(), 4096));
  bj::value root = Parse(text, opts, &storage, ec, err);
  if (ec) {
    // err says where
  } else if (!root.is_object()) {
    err = fmt::format("json: cannot unmarshal {} into Go value of type config.Config",
                      KindName(root));
  } else {
    if (auto key = lib::json::FirstDuplicateKey(text)) {
      std::string quoted;
      lib::json::AppendString(quoted, lib::json::ToValidUTF8(*key), false);
      err = fmt::format("json: duplicate key {} in one object", quoted);
    }
    bool hadPeers = false;
    DecodeRecord(root.get_object(), c, err, "Config", [&](Config& r, FromJson& f) {
      VisitConfig(r, f);
      if (f.matched && f.value.is_array() && f.key.size() == 7 && lib::text::EqualFoldASCII(f.key, "WgPeers")) {
        hadPeers = true;
      }
    });
    c.WgPeersNull = !hadPeers;
  }
  if (error != nullptr) *error = err;
  return c;
}

}  // namespace config
