// The parts of a multipart/form-data body (a browser's file upload): each
// part's field name, file name and content, read from a body already held
// whole and bounded by the server's body limit.
#pragma once
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace lib::http {

struct FormPart {
  std::string name;      // the field's name
  std::string filename;  // empty for a plain field
  std::string content;   // the bytes as sent
};

// The parts of body for a Content-Type of "multipart/form-data; boundary=...";
// a short reason when the type is another one or the body is not well formed.
std::expected<std::vector<FormPart>, std::string> ParseMultipart(std::string_view contentType,
                                                                 std::string_view body);

// The first part called name; null when there is none.
const FormPart* FindPart(const std::vector<FormPart>& parts, std::string_view name);

}  // namespace lib::http
