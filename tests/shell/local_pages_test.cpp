/*
 * Registers plain and Brotli-compressed assets and one computed route, then passes URLs straight
 * to respond() and checks the status, body and content type that come back. No web view or server
 * takes part.
 */
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include "velk/shell/local_pages.h"

using namespace velk;
using namespace velk::shell;

namespace {

// size goes in as the buffer's capacity and comes back as the compressed length, to which the
// buffer is then cut.
std::vector<unsigned char> compress(std::string_view text) {
  std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
  size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(9, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                                    reinterpret_cast<const uint8_t*>(text.data()), &size, out.data()));
  out.resize(size);
  return out;
}

// The span owns nothing, so the text behind it has to outlive every use of it.
std::span<const unsigned char> bytes(std::string_view s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

// Dereferences the parse result unchecked, so it is only for literals known to be valid URLs.
Url url(std::string_view text) { return *Url::parse(text); }

}  // namespace

TEST(LocalPages, ServesAssetsRoutesAndRefusesTheRest) {
  static const std::string html = "<!doctype html><p>hello</p>";
  static const std::vector<unsigned char> js = compress("console.log('x'.repeat(100));");
  // Not a valid Brotli stream. Registering it goes through, and the damage shows only when the
  // page is asked for, as a 500 where an unknown path gives 404.
  static const std::vector<unsigned char> damaged = {1, 2, 3, 4, 5};
  LocalPages pages("default-src 'self'");
  pages.add_asset("index.html", bytes(html));
  pages.add_asset("assets/app.js", js, true);
  pages.add_asset("broken.js", damaged, true);
  pages.add_route("/connection.json", [](const Url& u) {
    // Echoes the query without its "?", so "/connection.json?a" gives {"q":"a"}; with no query the
    // value is empty.
    return LocalResponse{200, "application/json", R"({"q":")" + u.query().value_or("") + "\"}", {}};
  });

  EXPECT_EQ(pages.origin(), "velk-app://localhost");
  EXPECT_EQ(pages.root().str(), url("velk-app://localhost/").str());
  EXPECT_EQ(pages.page_url("index.html").str(), pages.root().str());

  auto root = pages.respond(url("velk-app://localhost/"));
  EXPECT_EQ(root.status, 200);
  EXPECT_EQ(root.body, html);
  EXPECT_EQ(root.content_type, "text/html; charset=utf-8");
  // Query and fragment play no part in finding an asset.
  EXPECT_EQ(pages.respond(url("velk-app://localhost/index.html?x=1#f")).body, html);

  auto script = pages.respond(url("velk-app://localhost/assets/app.js"));
  EXPECT_EQ(script.status, 200);
  EXPECT_EQ(script.body, "console.log('x'.repeat(100));");
  EXPECT_EQ(script.content_type, "text/javascript; charset=utf-8");

  EXPECT_EQ(pages.respond(url("velk-app://localhost/connection.json?a")).body, R"({"q":"a"})");
  EXPECT_EQ(pages.respond(url("velk-app://localhost/broken.js")).status, 500);
  EXPECT_EQ(pages.respond(url("velk-app://localhost/missing.html")).status, 404);
  EXPECT_EQ(pages.respond(url("velk-app://localhost/../index.html")).body, html);  // normalised path
  // Host and scheme both have to match the origin: this URL differs in the first, the next one in
  // the second.
  EXPECT_EQ(pages.respond(url("velk-app://otherhost/")).status, 404);
  EXPECT_EQ(pages.respond(url("https://localhost/")).status, 404);
}
