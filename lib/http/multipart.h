// The parts of a multipart/form-data body (a browser's file upload): each
// part's field name, file name and content, read from a body already held
// whole and bounded by the server's body limit. The contents are views into
// that body, never copies: a large upload stays in memory once.
#pragma once
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error/error.h"

namespace lib::http {

struct FormPart {
  std::string name;      // the field's name
  std::string filename;  // empty for a plain field
  std::string_view content;  // the bytes as sent, inside the body parsed
};

// The parts of body for a Content-Type of "multipart/form-data; boundary=...";
// a short reason when the type is another one or the body is not well formed.
// The parts point into body, which must outlive them.
lib::Result<std::vector<FormPart>> ParseMultipart(std::string_view contentType, std::string_view body);

// The first part called name; null when there is none.
const FormPart* FindPart(const std::vector<FormPart>& parts, std::string_view name);

}  // namespace lib::http
