// The one way a failure travels through the program: a value that carries the
// reason, as the error side of std::expected. A function that can fail returns
// lib::Result<T> (lib::Result<void> when it has nothing else to give) and fails
// with `return lib::Fail("why");`. Plain predicates (is this a valid name?)
// stay bool; only operations whose reason a caller reports use this.
#pragma once
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace lib {

struct Error {
  std::string reason;  // one line for the administrator or the log: "wg: no such device"

  // The same failure with what the caller was doing in front of it:
  // Error{"permission denied"}.Within("reading /etc/tarnvel.json").
  Error Within(std::string_view context) const {
    return Error{std::string(context) + ": " + reason};
  }
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(std::string reason) {
  return std::unexpected(Error{std::move(reason)});
}
inline std::unexpected<Error> Fail(Error e) { return std::unexpected(std::move(e)); }

}  // namespace lib
