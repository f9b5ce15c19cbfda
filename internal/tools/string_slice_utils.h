// Lookups in lists of words, used to pick values out of tool output.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace tools {

// Position of the first element exactly equal to s, or -1.
int InSlice(const std::vector<std::string>& list, std::string_view s);

// The element after the first element equal to s; empty when there is none.
std::string GetSliceField(const std::vector<std::string>& list, std::string_view s);

}  // namespace tools
