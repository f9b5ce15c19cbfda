// The reason of a failed lib::Result, "" when it succeeded: a test compares an
// outcome with the text the administrator would see in one expression.
#pragma once
#include <string>

#include "lib/error/error.h"

namespace testing_support {

template <class T>
std::string ReasonOf(const lib::Result<T>& r) {
  return r ? std::string() : r.error().reason;
}

}  // namespace testing_support
