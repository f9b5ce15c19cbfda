// Small text helpers shared across the program: white-space trimming as Go's
// strings.TrimSpace does it, blank trimming as HTTP fields need it,
// comma-separated lists, query-component escaping, ASCII lower case and
// control-character removal.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace lib::text {

// ASCII and Unicode white space removed at both ends.
std::string_view TrimSpace(std::string_view s);
// Blanks (spaces and tabs) removed at both ends.
std::string_view TrimBlanks(std::string_view s);

// The items of a comma-separated list, each trimmed (of white space as
// TrimSpace sees it, or by the trim given: TrimBlanks for HTTP fields), in
// order, empty ones kept: "a, ,b" gives {"a", "", "b"}, "" gives {""}. For a
// check that refuses an empty item.
using Trim = std::string_view (*)(std::string_view);
std::vector<std::string_view> SplitList(std::string_view list, Trim trim = TrimSpace);
// The same without the empty items: "a, ,b," gives {"a", "b"}, "" gives {}.
std::vector<std::string_view> ListItems(std::string_view list, Trim trim = TrimSpace);

// Query-component escaping: letters, digits and - _ . ~ stay, a blank becomes
// "+", every other byte "%" and two upper-case hexadecimal digits.
std::string QueryEscape(std::string_view s);
void AppendQueryEscaped(std::string& out, std::string_view s);

// ASCII letters in lower case; other bytes unchanged.
std::string LowerASCII(std::string s);
// Whether a and b are equal when ASCII letters are compared without case.
bool EqualFoldASCII(std::string_view a, std::string_view b);

// s without bytes below 0x20 and without 0x7F.
std::string StripControl(std::string_view s);

}  // namespace lib::text
