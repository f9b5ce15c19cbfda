// Pages compressed as they leave: which answers are, and what they say; the
// coding chosen for a built-in file from the client's Accept-Encoding.
#include "lib/http/encoding.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

namespace {

using lib::http::Request;
using lib::http::ResponseWriter;

// Runs handlers wrapped in GzipPages on in-memory requests and reads the sent headers and body,
// then tests ChooseCoding by itself as a plain function of header text and available copies.
// Gunzip undoes the compression so that a compressed body can be compared with what the handler
// wrote. It returns an empty string for a damaged or cut stream and for output over 1 MiB, so such
// a body cannot pass for the page.
std::string Gunzip(const std::string& data) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib expect the gzip header and trailer; data in zlib's own
  // wrapping is refused.
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return "";
  std::string out(1 << 20, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  // Z_FINISH asks for everything in one call, which works because the output buffer is already at
  // full size. Z_STREAM_END comes only after the trailer's checksum and length have matched.
  int rc = inflate(&z, Z_FINISH);
  out.resize(z.total_out);
  inflateEnd(&z);
  return rc == Z_STREAM_END ? out : "";
}

TEST(GzipPages, OnlyWholeHtmlAnswersOfSomeSizeAreCompressed) {
  // 200 nearly equal rows make 5322 bytes that compress well, so the limit of a quarter below,
  // 1330 bytes, leaves ample room.
  static const std::string page = [] {
    std::string p = "<!DOCTYPE html>\n<table>";
    for (int i = 0; i < 200; ++i) p += "<tr><td>peer " + std::to_string(i) + "</td></tr>\n";
    return p + "</table>\n";
  }();
  struct Case {
    const char* name;
    std::string type;
    std::string body;
    int status;
    bool asStatic;
    const char* encoding;  // set by the handler
    bool compressed;
    const char* vary;
  };
  // The client accepts gzip in every row, so a body left alone is due to the answer itself. HTML
  // rows name Accept-Encoding in Vary even when sent uncompressed, while plain text names nothing.
  // A 206 body is a slice at given byte offsets, which compressing would upset.
  const Case cases[] = {
      {"page", "text/html; charset=utf-8", page, 200, false, "", true, "Accept-Encoding"},
      {"error page", "text/html", page, 500, false, "", true, "Accept-Encoding"},
      {"short page", "text/html", "<p>moved</p>", 303, false, "", false, "Accept-Encoding"},
      {"plain text", "text/plain", page, 200, false, "", false, ""},
      {"built-in file", "text/html", page, 200, true, "", false, "Accept-Encoding"},
      {"encoded already", "text/html", page, 200, false, "br", false, "Accept-Encoding"},
      {"range", "text/html", page.substr(0, 2000), 206, false, "", false, "Accept-Encoding"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto handler = lib::http::GzipPages([&](ResponseWriter& w, Request&) {
      w.header().Set("Content-Type", c.type);
      if (*c.encoding) w.header().Set("Content-Encoding", c.encoding);
      w.WriteHeader(c.status);
      // The way of writing is all that separates the "built-in file" row from the "page" row.
      if (c.asStatic) {
        w.WriteStatic(c.body);
      } else {
        w.Write(c.body);
      }
    });
    Request r;
    r.header.Set("Accept-Encoding", "gzip");
    ResponseWriter w;
    handler(w, r);
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(w.sentHeader().Get("Vary"), c.vary);
    // Counts the header's lines, so a Vary sent twice fails even where Get returns the right text.
    EXPECT_EQ(w.sentHeader().Values("Vary").size(), *c.vary ? 1u : 0u);
    if (c.compressed) {
      EXPECT_EQ(w.sentHeader().Get("Content-Encoding"), "gzip");
      EXPECT_LT(w.body().size(), c.body.size() / 4);
      EXPECT_EQ(Gunzip(std::string(w.body())), c.body);
    } else {
      EXPECT_EQ(w.sentHeader().Get("Content-Encoding"), c.encoding);
      EXPECT_EQ(w.body(), c.body);
    }
  }
}

TEST(GzipPages, VaryIsNamedOnce) {
  auto handler = lib::http::GzipPages([](ResponseWriter& w, Request&) {
    w.header().Set("Content-Type", "text/html");
    // The name sits second in a list and in lower case, so finding it takes a split at the commas
    // and a comparison without regard to case.
    w.header().Set("Vary", "Cookie, accept-encoding");
    w.Write("<p>hello</p>");
  });
  Request r;
  ResponseWriter w;
  handler(w, r);
  EXPECT_EQ(w.sentHeader().Values("Vary").size(), 1u);
}

TEST(ChooseCoding, TheCopyTheClientWeighsHighestBrotliOnATie) {
  struct Case {
    const char* acceptEncoding;
    bool haveBrotli, haveGzip;
    const char* coding;
  };
  // A weight of 0 refuses a coding, while 0.001 still allows it, and the third decimal decides
  // between 0.5 and 0.501. "*" covers the codings not named, so "*, br;q=0" leaves gzip. An empty
  // result means that neither compressed copy is to be sent.
  const Case cases[] = {
      {"br", true, true, "br"},
      {"BR", true, true, "br"},
      {"gzip, br", true, true, "br"},
      {"gzip, deflate, br", true, true, "br"},
      {"br;q=0, gzip", true, true, "gzip"},
      {"br; q=0.000, gzip", true, true, "gzip"},
      {"br;q=0.5, gzip", true, true, "gzip"},
      {"gzip;q=0.5, br;q=0.501", true, true, "br"},
      {"br;q=1.0, gzip;q=0.8", true, true, "br"},
      {"gzip;q=0.8, br;q=0.8", true, true, "br"},
      {"br;q=0, gzip;q=0", true, true, ""},
      {"gzip;q=0.001, br;q=0", true, true, "gzip"},
      {"identity", true, true, ""},
      {"deflate", true, true, ""},
      {"", true, true, ""},
      {"*", true, true, "br"},
      {"*, br;q=0", true, true, "gzip"},
      {"*;q=0, gzip", true, true, "gzip"},
      {"x-gzip", true, true, "gzip"},
      // Only the copies the file has are chosen.
      {"gzip, br", false, true, "gzip"},
      {"br", false, true, ""},
      {"br, gzip", true, false, "br"},
      {"gzip", true, false, ""},
      {"br, gzip", false, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.acceptEncoding) + (c.haveBrotli ? " brotli" : "") +
                 (c.haveGzip ? " gzip" : ""));
    EXPECT_EQ(lib::http::ChooseCoding(c.acceptEncoding, c.haveBrotli, c.haveGzip), c.coding);
  }
}

}  // namespace
