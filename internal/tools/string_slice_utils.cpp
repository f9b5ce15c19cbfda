/*
 * Linear searches over a word list, in which the first match wins.
 */
#include "internal/tools/string_slice_utils.h"

namespace tools {

int InSlice(const std::vector<std::string>& list, std::string_view s) {
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i] == s) return static_cast<int>(i);
  }
  return -1;
}

std::string GetSliceField(const std::vector<std::string>& list, std::string_view s) {
  int at = InSlice(list, s);
  // In {"via", "dev"}, "dev" is found at 1 but nothing follows it, so the result is empty.
  if (at < 0 || static_cast<size_t>(at) + 1 >= list.size()) return {};
  return list[static_cast<size_t>(at) + 1];
}

}  // namespace tools
