/*
 * Splits a multipart/form-data body into its parts in one forward pass. ParseMultipart takes the
 * boundary from the Content-Type with Param, then steps from delimiter to delimiter, letting
 * ReadPartHeader fill in the names and cutting each content as a view into the body. One malformed
 * part fails the whole parse, so a caller never gets a partial list.
 */
#include "lib/http/multipart.h"

#include <cctype>

#include "lib/text/text.h"

namespace lib::http {

namespace {

std::string Lower(std::string_view s) { return lib::text::LowerASCII(std::string(s)); }

constexpr size_t kMaxBoundary = 70;  // the longest boundary a sender may choose
constexpr size_t kMaxParts = 16;

// The value of parameter key in a header value such as
// `form-data; name="file"; filename="wg0.conf"`; empty when absent.
std::string Param(std::string_view value, std::string_view key) {
  size_t at = 0;
  // The text before the first semicolon is never taken for a parameter. Stepping past each
  // semicolon before reading on is what lets a continue reach the next one.
  while ((at = value.find(';', at)) != std::string_view::npos) {
    std::string_view rest = lib::text::TrimBlanks(value.substr(++at));
    size_t eq = rest.find('=');
    // Only the header's side is folded, so key must be given in lower case.
    if (eq == std::string_view::npos || Lower(lib::text::TrimBlanks(rest.substr(0, eq))) != key) continue;
    rest = lib::text::TrimBlanks(rest.substr(eq + 1));
    if (rest.starts_with('"')) {
      std::string out;
      for (size_t i = 1; i < rest.size() && rest[i] != '"'; ++i) {
        // A backslash gives way to the character after it, so an escaped quote does not end the
        // value.
        if (rest[i] == '\\' && i + 1 < rest.size()) ++i;
        out.push_back(rest[i]);
      }
      return out;
    }
    return std::string(rest.substr(0, rest.find(';')));
  }
  return {};
}

// One part's header block: its name and file name.
bool ReadPartHeader(std::string_view block, FormPart& part) {
  bool disposition = false;
  while (!block.empty()) {
    size_t end = block.find("\r\n");
    std::string_view line = block.substr(0, end);
    // The last line has no line break of its own and takes the rest, which ends the loop.
    block = end == std::string_view::npos ? std::string_view() : block.substr(end + 2);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    if (Lower(lib::text::TrimBlanks(line.substr(0, colon))) != "content-disposition") continue;
    std::string_view value = line.substr(colon + 1);
    if (Lower(lib::text::TrimBlanks(value.substr(0, value.find(';')))) != "form-data") return false;
    part.name = Param(value, "name");
    part.filename = Param(value, "filename");
    disposition = true;
  }
  return disposition;
}

}  // namespace

lib::Result<std::vector<FormPart>> ParseMultipart(std::string_view contentType, std::string_view body) {
  if (Lower(lib::text::TrimBlanks(contentType.substr(0, contentType.find(';')))) != "multipart/form-data") {
    return lib::Fail("not a multipart/form-data body");
  }
  std::string boundary = Param(contentType, "boundary");
  if (boundary.empty() || boundary.size() > kMaxBoundary) return lib::Fail("no usable boundary");
  std::string delimiter = "--" + boundary;
  size_t at = body.find(delimiter);
  if (at == std::string_view::npos) return lib::Fail("no part in the body");
  std::vector<FormPart> parts;
  // The line break before a later delimiter belongs to the delimiter, so it is kept out of the
  // content.
  std::string next = "\r\n" + delimiter;
  while (true) {
    // Here at is on the first dash of a delimiter that was found, so moving past it stays within
    // body and substr cannot throw.
    at += delimiter.size();
    if (body.substr(at, 2) == "--") return parts;
    if (body.substr(at, 2) != "\r\n") return lib::Fail("a malformed delimiter");
    at += 2;
    size_t headerEnd = body.find("\r\n\r\n", at);
    if (headerEnd == std::string_view::npos) return lib::Fail("a part without its header end");
    FormPart part;
    if (!ReadPartHeader(body.substr(at, headerEnd - at), part)) return lib::Fail("a part without its name");
    size_t contentStart = headerEnd + 4;
    size_t end = body.find(next, contentStart);
    if (end == std::string_view::npos) return lib::Fail("a part without its end");
    part.content = body.substr(contentStart, end - contentStart);
    // Sixteen parts pass; a seventeenth fails the parse.
    if (parts.size() == kMaxParts) return lib::Fail("too many parts");
    parts.push_back(std::move(part));
    // Skips only the line break, leaving at on the dashes as the first search did: a match at 40
    // gives 42.
    at = end + 2;
  }
}

// The pointer is into parts, so it holds only while that vector lives and is not changed.
const FormPart* FindPart(const std::vector<FormPart>& parts, std::string_view name) {
  for (const FormPart& p : parts) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

}  // namespace lib::http
