// The file's layout and decoding rules: keys in field order, two-space indent,
// HTML-safe escaping; exact key match first, then a case-insensitive one; a
// value of the wrong type leaves only its own field empty; a key given twice in
// one object makes the text damaged, since which of the two counts is a guess.
// Both ways go straight between the text and the records: no JSON document of
// the whole file is built.
#include <boost/json.hpp>
#include <boost/json/basic_parser_impl.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <string>
#include <utility>
#include <variant>
#include <vector>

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
  // Refers to the record's own field, so the wrapper must not outlive the record.
  S& text;
};
// Lets S be deduced as const std::string from a const record and as std::string from a mutable
// one; ToJson takes the first and FromJson the second.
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
  // The data quota.
  v("Quota", OmitEmpty{p.Quota});
  v("QuotaPeriod", OmitEmpty{p.QuotaPeriod});
  v("QuotaResetDay", OmitEmpty{p.QuotaResetDay});
  // speed limits
  v("RateDown", OmitEmpty{p.RateDown});
  v("RateUp", OmitEmpty{p.RateUp});
}

template <typename C, typename V>
void VisitConfig(C& c, V&& v) {
  v("Username", c.Username);
  v("Password", c.Password);
  // The second factor, after the password it goes with.
  v("TotpSecret", OmitEmpty{c.TotpSecret});
  v("TotpLastStep", OmitEmpty{c.TotpLastStep});
  v("TotpRecovery", OmitEmpty{c.TotpRecovery});
  v("GUID", c.GUID);
  v("LogLevel", c.LogLevel);
  v("Version", c.Version);
  v("Updated", c.Updated);
  v("NetworkCIDR", c.NetworkCIDR);
  v("NetworkCIDR6", OmitEmpty{c.NetworkCIDR6});
  v("Masquerade6", OmitEmpty{c.Masquerade6});
  v("HttpListen", c.HttpListen);
  v("HttpsListen", OmitEmpty{c.HttpsListen});
  v("WgInterface", c.WgInterface);
  v("AutoStart", c.AutoStart);
  v("MetricsTokenHash", OmitEmpty{c.MetricsTokenHash});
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

// The bytes of a record's text values.
struct TextBytes {
  size_t n = 0;
  void operator()(const char*, const std::string& s) { n += s.size(); }
  void operator()(const char*, OmitEmpty<const std::string> o) { n += o.text.size(); }
  void operator()(const char*, bool) {}
};

// About the text's size, so that it is written into one allocation: each
// peer's values and the 400-odd bytes of its keys and layout.
size_t SizeHint(const Config& c) {
  auto values = [](const WgPeer& p) {
    TextBytes bytes;
    VisitPeer(p, bytes);
    return 450 + bytes.n;
  };
  size_t n = 1024 + values(c.WgSelf) + c.Username.size() + c.Password.size() + c.TotpRecovery.size();
  for (const WgPeer& p : c.WgPeers) n += values(p);
  return n;
}

// ---- reading ----

// The field a member's key names: the exact key first, then one that differs
// only in ASCII letter case; none when no field has it.
struct Field {
  const char* name = nullptr;
  std::variant<std::monostate, std::string*, bool*, int32_t*, WgPeer*, std::vector<WgPeer>*> target;
};

struct FieldOfKey {
  std::string_view key;
  bool exact;
  Field& out;
  template <typename T>
  void operator()(const char* name, T& value) {
    if (out.name != nullptr || !(exact ? key == name : lib::text::EqualFoldASCII(key, name))) return;
    out.name = name;
    out.target = &value;
  }
  void operator()(const char* name, OmitEmpty<std::string> o) { (*this)(name, o.text); }
};

template <typename R, typename Visit>
Field FindField(R& record, std::string_view key, Visit visit) {
  Field f;
  visit(record, FieldOfKey{key, true, f});
  if (f.name == nullptr) visit(record, FieldOfKey{key, false, f});
  return f;
}

// One scalar of the text: its kind as the errors name it, and its value.
struct Scalar {
  const char* kind;
  bj::value value;
};

// Parser events decoded straight into the record, so that no document of
// the whole text is ever held: each member's value goes to the field its key
// names, a value of the wrong type leaves that field as it was (the first
// such value is the error), and what no field takes is passed over.
class RecordReader {
 public:
  static constexpr size_t max_object_size = bj::object::max_size();
  static constexpr size_t max_array_size = bj::array::max_size();
  static constexpr size_t max_key_size = bj::string::max_size();
  static constexpr size_t max_string_size = bj::string::max_size();

  // textSize: the whole text's, from which the peer list is reserved once.
  RecordReader(Config& c, size_t textSize) : c_(c), textSize_(textSize) {}

  const char* RootKind() const { return rootKind_; }
  const std::string& Error() const { return err_; }
  bool HadPeers() const { return hadPeers_; }

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  bool on_object_begin(bj::error_code&) {
    if (stack_.empty()) {
      rootKind_ = "object";
      stack_.push_back({Frame::Config});
    } else if (stack_.back().kind == Frame::Peers) {
      stack_.push_back({Frame::Peer, &stack_.back().peers->emplace_back()});
    } else if (Field f = TakeField(); auto* peer = std::get_if<WgPeer*>(&f.target)) {
      stack_.push_back({Frame::Peer, *peer});
    } else {
      Refuse(f, "object");
      stack_.push_back({Frame::Skip});
    }
    return true;
  }
  bool on_object_end(size_t, bj::error_code&) { return Pop(); }
  bool on_array_begin(bj::error_code&) {
    if (stack_.empty()) {
      rootKind_ = "array";
      stack_.push_back({Frame::Skip});
    } else if (stack_.back().kind == Frame::Peers) {
      stack_.back().peers->emplace_back();
      Fail("WgPeers", "config.WgPeer", "array", "Config");
      stack_.push_back({Frame::Skip});
    } else if (Field f = TakeField(); auto* peers = std::get_if<std::vector<WgPeer>*>(&f.target)) {
      (*peers)->clear();
      // A peer takes 550 to 700 bytes of text: the list is never moved as it
      // grows, and the room not used is never touched.
      (*peers)->reserve(textSize_ / 512);
      hadPeers_ = true;
      stack_.push_back({Frame::Peers, nullptr, *peers});
    } else {
      Refuse(f, "array");
      stack_.push_back({Frame::Skip});
    }
    return true;
  }
  bool on_array_end(size_t, bj::error_code&) { return Pop(); }
  bool on_key_part(bj::string_view s, size_t, bj::error_code&) { return Append(s); }
  bool on_key(bj::string_view s, size_t, bj::error_code&) {
    Append(s);
    Frame& top = stack_.back();
    if (top.kind == Frame::Config) field_ = FindField(c_, text_, [](Config& r, auto&& v) { VisitConfig(r, v); });
    if (top.kind == Frame::Peer) field_ = FindField(*top.peer, text_, [](WgPeer& r, auto&& v) { VisitPeer(r, v); });
    text_.clear();
    return true;
  }
  bool on_string_part(bj::string_view s, size_t, bj::error_code&) { return Append(s); }
  bool on_string(bj::string_view s, size_t, bj::error_code&) {
    Append(s);
    Value({"string", nullptr});
    text_.clear();
    return true;
  }
  bool on_number_part(bj::string_view, bj::error_code&) { return true; }
  bool on_int64(int64_t i, bj::string_view, bj::error_code&) { return Value({"number", i}); }
  bool on_uint64(uint64_t u, bj::string_view, bj::error_code&) { return Value({"number", u}); }
  bool on_double(double d, bj::string_view, bj::error_code&) { return Value({"number", d}); }
  bool on_bool(bool b, bj::error_code&) { return Value({"bool", b}); }
  bool on_null(bj::error_code&) { return Value({"null", nullptr}); }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }

 private:
  struct Frame {
    enum Kind { Config, Peer, Peers, Skip } kind;
    WgPeer* peer = nullptr;                 // Peer: the record filled
    std::vector<WgPeer>* peers = nullptr;   // Peers: the list filled
  };

  bool Append(bj::string_view s) {
    text_.append(s.data(), s.size());
    return true;
  }
  bool Pop() {
    stack_.pop_back();
    return true;
  }
  Field TakeField() { return std::exchange(field_, Field{}); }
  const char* Record() const { return stack_.back().kind == Frame::Config ? "Config" : "WgPeer"; }

  void Fail(const char* name, const char* type, const char* kind, const char* record, std::string_view detail = {}) {
    if (err_.empty()) {
      err_ = fmt::format("json: cannot unmarshal {}{} into Go struct field {}.{} of type {}", kind, detail, record,
                         name, type);
    }
  }
  // A value of kind for the field f, which takes no such value.
  void Refuse(const Field& f, const char* kind, std::string_view detail = {}) {
    static constexpr const char* kTypes[] = {"", "string", "bool", "int32", "config.WgPeer", "[]config.WgPeer"};
    if (f.name != nullptr) Fail(f.name, kTypes[f.target.index()], kind, Record(), detail);
  }

  bool Value(const Scalar& v) {
    bool null = std::string_view(v.kind) == "null";
    if (stack_.empty()) {
      rootKind_ = v.kind;
    } else if (stack_.back().kind == Frame::Peers) {
      stack_.back().peers->emplace_back();
      if (!null) Fail("WgPeers", "config.WgPeer", "array", "Config");
    } else if (stack_.back().kind != Frame::Skip) {
      Field f = TakeField();
      if (!null) Set(f, v);
    }
    return true;
  }
  void Set(const Field& f, const Scalar& v) {
    constexpr int64_t lo = std::numeric_limits<int32_t>::min();
    constexpr int64_t hi = std::numeric_limits<int32_t>::max();
    if (auto* s = std::get_if<std::string*>(&f.target); s && std::string_view(v.kind) == "string") {
      **s = lib::json::ToValidUTF8(text_);
    } else if (auto* b = std::get_if<bool*>(&f.target); b && v.value.is_bool()) {
      **b = v.value.get_bool();
    } else if (auto* i = std::get_if<int32_t*>(&f.target); i && v.value.is_int64() && v.value.get_int64() >= lo &&
                                                           v.value.get_int64() <= hi) {
      **i = static_cast<int32_t>(v.value.get_int64());
    } else if (std::holds_alternative<int32_t*>(f.target) && v.value.is_number()) {
      Refuse(f, v.kind, " " + bj::serialize(v.value));
    } else {
      Refuse(f, v.kind);
    }
  }

  Config& c_;
  size_t textSize_;
  std::vector<Frame> stack_;
  Field field_;       // the field the member being read goes to
  std::string text_;  // the key or string being read
  std::string err_;
  const char* rootKind_ = "null";
  bool hadPeers_ = false;
};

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
  bj::parse_options opts;
  opts.allow_invalid_utf8 = true;
  bj::basic_parser<RecordReader> p(opts, c, text.size());
  boost::system::error_code ec;
  size_t used = p.write_some(true, text.data(), text.size(), ec);
  if (!ec && used != text.size()) ec = bj::error::extra_data;
  if (!ec) p.write_some(false, nullptr, 0, ec);
  std::string err;
  if (ec) {
    c = Config{};
    err = fmt::format("{} at byte {} of {}", ec.message(), used, text.size());
  } else if (std::string_view kind = p.handler().RootKind(); kind != "object") {
    c = Config{};
    err = fmt::format("json: cannot unmarshal {} into Go value of type config.Config", kind);
  } else {
    if (auto key = lib::json::FirstDuplicateKey(text)) {
      std::string quoted;
      lib::json::AppendString(quoted, lib::json::ToValidUTF8(*key), false);
      err = fmt::format("json: duplicate key {} in one object", quoted);
    }
    if (err.empty()) err = p.handler().Error();
    c.WgPeersNull = !p.handler().HadPeers();
  }
  if (error != nullptr) *error = err;
  return c;
}

}  // namespace config
