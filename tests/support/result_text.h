// The reason a lib::Result failed, as text for a test's expectation: "" when
// it holds a value, so `EXPECT_EQ(ReasonOf(x), "")` shows the reason when not.
#pragma once
#include <string>

#include "lib/error/error.h"

namespace testing_support {

template <class T>
std::string ReasonOf(const lib::Result<T>& r) {
  return r ? std::string() : r.error().reason;
}

}  // namespace testing_support
