// A form post as a handler gets it, for tests of form readers without a server.
#pragma once
#include <string>

#include "lib/http/message.h"

namespace testing_support {

inline lib::http::Request FormPost(const std::string& body) {
  lib::http::Request r;
  r.method = "POST";
  r.header.Set("Content-Type", "application/x-www-form-urlencoded");
  r.body = body;
  return r;
}

}  // namespace testing_support
