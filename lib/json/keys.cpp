/*
 * Streams the text through Boost.JSON's event parser without building a value, since a built
 * object would already have lost the repeated key. The handler keeps one key set per open object,
 * and the first failed insert records the key and ends the parse.
 */
#include "lib/json/keys.h"

#include <boost/json/basic_parser_impl.hpp>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <unordered_set>
#include <vector>

namespace lib::json {
namespace {

namespace bj = boost::json;
using Ec = bj::error_code;
using Sv = bj::string_view;

// Parser events that keep, for each object open, the keys seen in it.
struct KeyRecorder {
  static constexpr size_t max_array_size = std::numeric_limits<size_t>::max();
  static constexpr size_t max_object_size = std::numeric_limits<size_t>::max();
  static constexpr size_t max_string_size = std::numeric_limits<size_t>::max();
  static constexpr size_t max_key_size = std::numeric_limits<size_t>::max();

  // Innermost object last, so equal keys in different objects do not clash: in {"a":{"a":1},"a":2}
  // the inner set is popped before the second outer "a" fails to insert.
  std::vector<std::unordered_set<std::string>> open;
  std::string key;
  std::optional<std::string> duplicate;

  bool on_document_begin(Ec&) { return true; }
  bool on_document_end(Ec&) { return true; }
  bool on_array_begin(Ec&) { return true; }
  bool on_array_end(size_t, Ec&) { return true; }
  bool on_object_begin(Ec&) {
    open.emplace_back();
    return true;
  }
  bool on_object_end(size_t, Ec&) {
    open.pop_back();
    return true;
  }
  bool on_string_part(Sv, size_t, Ec&) { return true; }
  bool on_string(Sv, size_t, Ec&) { return true; }
  bool on_key_part(Sv s, size_t, Ec&) {
    key.append(s.data(), s.size());
    return true;
  }
  // Receives only the last piece of a key; earlier ones came through on_key_part. Clearing the
  // joined key afterwards lets the next one start empty.
  bool on_key(Sv s, size_t, Ec& ec) {
    key.append(s.data(), s.size());
    bool fresh = open.back().insert(key).second;
    if (!fresh) {
      duplicate = key;
      ec = bj::error::syntax;  // stops the parse: the answer is known
    }
    key.clear();
    return fresh;
  }
  bool on_number_part(Sv, Ec&) { return true; }
  bool on_int64(int64_t, Sv, Ec&) { return true; }
  bool on_uint64(uint64_t, Sv, Ec&) { return true; }
  bool on_double(double, Sv, Ec&) { return true; }
  bool on_bool(bool, Ec&) { return true; }
  bool on_null(Ec&) { return true; }
  bool on_comment_part(Sv, Ec&) { return true; }
  bool on_comment(Sv, Ec&) { return true; }
};

}  // namespace

std::optional<std::string> FirstDuplicateKey(std::string_view text) {
  bj::parse_options opts;
  opts.allow_invalid_utf8 = true;
  bj::basic_parser<KeyRecorder> p(opts);
  Ec ec;
  // false means that no more input follows. ec is not examined, because duplicate alone tells a
  // stop made by on_key from a syntax error.
  p.write_some(false, text.data(), text.size(), ec);
  return p.handler().duplicate;
}

}  // namespace lib::json
