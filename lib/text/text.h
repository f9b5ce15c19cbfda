// Small text helpers shared across the program: white-space trimming as Go's
// strings.TrimSpace does it, blank trimming as HTTP fields need it,
// query-component escaping, ASCII lower case and
// control-character removal.
#pragma once
#include <string>
#include <string_view>

namespace lib::text {

// ASCII and Unicode white space removed at both ends.
std::string_view TrimSpace(std::string_view s);
// Blanks (spaces and tabs) removed at both ends.
std::string_view TrimBlanks(std::string_view s);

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
