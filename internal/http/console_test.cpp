/*
 * Checks the static handler in two ways. The fixture sends made-up requests through a handler over
 * two small files and compares the recorded status, headers and body, so those cases do not depend
 * on what the build embedded. The last test reads the embedded table itself, recomputes each tag
 * and follows the references between the files.
 */
#include "internal/http/console.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <regex>
#include <set>
#include <string>

#include "internal/platform/httpx/testing_test.h"

namespace tolvane::http {
namespace {

using platform::httpx::testing::newRequest;
using platform::httpx::testing::RecordingWriter;

// Without a newline at the end, unlike the 404 text below, as the bodies are compared whole.
constexpr std::string_view kMethodNotAllowed =
    R"({"error":{"code":"CS_HTTP_405","message":"method not allowed"}})";

// Two files with ETags of their own, served below /c/.
constexpr console::Asset kFiles[] = {
    {"index.html", "text/html; charset=utf-8", "\"aaa\"", "<!doctype html><p>hi</p>"},
    {"app.js", "text/javascript; charset=utf-8", "\"bbb\"", "export const x = 1;\n"},
};

class StaticFilesTest : public ::testing::Test {
 protected:
  // Each call has a request and a recorder of its own, so cases cannot affect one another. An
  // empty `if_none_match` sends no such header at all.
  RecordingWriter serve(std::string method, std::string path, std::string if_none_match = "") {
    RecordingWriter w;
    auto r = newRequest(std::move(method), std::move(path));
    if (!if_none_match.empty()) r.header.Set("If-None-Match", std::move(if_none_match));
    files_.Serve(w, r);
    return w;
  }

  StaticFiles files_{kFiles, "/c/"};
};

TEST_F(StaticFilesTest, ServesEachFileWithTheHeadersOfAnAdminPage) {
  struct Case {
    const char* method;
    const char* path;
    const console::Asset& file;
  };
  const Case kCases[] = {
      {"GET", "/c/", kFiles[0]},
      {"GET", "/c/index.html", kFiles[0]},
      {"GET", "/c/app.js", kFiles[1]},
      {"HEAD", "/c/app.js", kFiles[1]},  // the length stays; the server drops the bytes
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    auto w = serve(c.method, c.path);
    EXPECT_EQ(w.status(), 200);
    // Holds for the HEAD case too: the recorder sees what the handler writes, before a server
    // would drop the bytes.
    EXPECT_EQ(w.body(), c.file.Body);
    EXPECT_EQ(w.header("Content-Type"), c.file.ContentType);
    EXPECT_EQ(w.header("ETag"), c.file.ETag);
    EXPECT_EQ(w.header("Cache-Control"), "no-cache");
    EXPECT_EQ(w.header("Content-Security-Policy"), kConsoleCSP);
    EXPECT_EQ(w.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(w.header("Referrer-Policy"), "no-referrer");
  }
}

TEST_F(StaticFilesTest, RevalidationAnswers304OnlyForTheFilesOwnTag) {
  struct Case {
    const char* if_none_match;
    int status;
  };
  constexpr Case kCases[] = {
      {"\"bbb\"", 304},
      {"W/\"bbb\"", 304},             // If-None-Match compares weakly
      {"\"old\", \"bbb\"", 304},      // any tag of a list
      {" \"zzz\" ,\t\"bbb\" ", 304},  // blanks around the items
      {"*", 304},
      {"\"aaa\"", 200},  // another file's tag
      {"\"bb\"", 200},   // a prefix is not the tag
      {"bbb", 200},      // unquoted
      {"\"bbb\"x", 200},
      {",", 200},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.if_none_match);
    auto w = serve("GET", "/c/app.js", c.if_none_match);
    EXPECT_EQ(w.status(), c.status);
    // Expected for both statuses, since a 304 must name the tag it confirms.
    EXPECT_EQ(w.header("ETag"), "\"bbb\"");
    EXPECT_EQ(w.header("Cache-Control"), "no-cache");
    EXPECT_EQ(w.body(), c.status == 304 ? "" : kFiles[1].Body);
  }
}

TEST_F(StaticFilesTest, RefusesOtherMethodsAndUnknownNames) {
  // The path names a real file, so the method alone causes the 405; "get" shows that methods are
  // compared with their letter case.
  for (const char* method : {"POST", "PUT", "DELETE", "OPTIONS", "get"}) {
    SCOPED_TRACE(method);
    auto w = serve(method, "/c/app.js");
    EXPECT_EQ(w.status(), 405);
    EXPECT_EQ(w.body(), kMethodNotAllowed);
    EXPECT_EQ(w.header("Content-Type"), "application/json");
  }
  // Names must match exactly: no trailing slash, other letter case or missing extension.
  // "/c/c/app.js" shows that the prefix is taken off only once.
  for (const char* path :
       {"/c/missing.js", "/c/app.js/", "/c/APP.JS", "/c/index", "/c/c/app.js", "/other/app.js"}) {
    SCOPED_TRACE(path);
    auto w = serve("GET", path);
    EXPECT_EQ(w.status(), 404);
    EXPECT_EQ(w.body(), "404 page not found\n");
    EXPECT_EQ(w.header("ETag"), "");
  }
}

// The digest as lower-case hex, two digits a byte, high half first: 0xaf becomes "af". EVP_Digest
// stores the length in `n`, 32 for SHA-256, so the rest of the larger buffer is left out and the
// result has 64 digits.
std::string sha256Hex(std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md.data(), &n, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 15]);
  }
  return out;
}

// The files the build embedded: each tag is the hash of the bytes, each type
// names its charset, and every file the page refers to is there, so that a
// renamed module or a stale embedding fails here and not in a browser.
TEST(ConsoleFiles, EmbeddedFilesAreCompleteAndTagged) {
  const StaticFiles& files = ConsoleFiles();
  // Fatal, because the handler serves this name for the bare prefix.
  ASSERT_NE(files.Find("index.html"), nullptr);
  std::set<std::string, std::less<>> names;
  for (size_t i = 0; i < console::kAssetCount; ++i) {
    const console::Asset& a = console::kAssets[i];
    SCOPED_TRACE(std::string(a.Name));
    names.emplace(a.Name);
    EXPECT_FALSE(a.Body.empty());
    EXPECT_EQ(a.ETag, "\"" + sha256Hex(a.Body) + "\"");
    EXPECT_NE(a.ContentType.find("; charset=utf-8"), std::string_view::npos);
  }
  // References of the page: src/href in the HTML, imports in the modules.
  const std::regex html_ref(R"re((?:src|href)="([^"]*)")re");
  // Captures the name after "./": from './api.js' gives "api.js", the form in which the table
  // names a file.
  const std::regex js_ref(R"re(from '\./([^']+)')re");
  // Matches an opening script tag that has no src before its closing ">": <script type="module">
  // matches, <script src="app.js"> does not. The page's policy would keep an inline script from
  // running.
  const std::regex inline_script(R"re(<script(?![^>]*\bsrc=)[^>]*>)re");
  // A second pass, because a file may refer to one that comes later in the table; `names` must be
  // full before the first lookup.
  for (size_t i = 0; i < console::kAssetCount; ++i) {
    const console::Asset& a = console::kAssets[i];
    // The regex iterators point into this string, so it has to outlive the loop over the matches.
    const std::string body(a.Body);
    const bool html = a.Name.ends_with(".html");
    const bool js = a.Name.ends_with(".js");
    if (!html && !js) continue;
    SCOPED_TRACE(std::string(a.Name));
    if (html) {
      EXPECT_FALSE(std::regex_search(body, inline_script)) << "inline script";
    }
    const std::regex& ref = html ? html_ref : js_ref;
    for (auto it = std::sregex_iterator(body.begin(), body.end(), ref);
         it != std::sregex_iterator(); ++it) {
      // Compared as written, so an href to an anchor or to another site would fail here as well.
      const std::string target = (*it)[1];
      EXPECT_TRUE(names.contains(target)) << "refers to a file not embedded: " << target;
    }
  }
}

}  // namespace
}  // namespace tolvane::http
