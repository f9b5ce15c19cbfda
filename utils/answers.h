// The console's short error answers: a status and one line of text, never a
// stack of details, never a blank or half page.
#pragma once
#include <string_view>

#include "lib/http/message.h"

namespace utils {

// 500 with "Internal Server Error: " and why (which the caller has logged).
void ServerError(lib::http::ResponseWriter& w, std::string_view why);

}  // namespace utils
