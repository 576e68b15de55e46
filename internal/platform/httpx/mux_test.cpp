/*
 * Checks path cleaning first and then the routing built on it. CleanPath is held against a table
 * of expected results and then serves as the reference for IsCleanPath. The routing tests send
 * requests through a mux whose handlers each write their own pattern, so the response body tells
 * which pattern answered. Redirects and refusals are read from the recorded status and headers.
 */
#include "internal/platform/httpx/mux.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/httpx/testing_test.h"

namespace tolvane::platform::httpx {
namespace {

using testing::RecordingWriter;

TEST(CleanPath, RemovesEmptyDotAndDotDotSegments) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  // The final slash follows the input's last character, not its last name: "/a/b/.." gives "/a"
  // but "/a/b/../" gives "/a/". Names that merely begin with dots, such as "..b", are ordinary
  // segments.
  static constexpr Case kCases[] = {
      {"", "/"},
      {"/", "/"},
      {"//", "/"},
      {"a/b", "/a/b"},
      {"//a", "/a"},
      {"/a//b", "/a/b"},
      {"/a/./b", "/a/b"},
      {"/a/../b", "/b"},
      {"/a/b/", "/a/b/"},
      {"/a//b//", "/a/b/"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/a/.", "/a"},
      {"/.", "/"},
      {"/..", "/"},
      {"/../../a", "/a"},
      {"/a/..b/.c", "/a/..b/.c"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.in));
    EXPECT_EQ(CleanPath(c.in), c.want);
  }
}

// Every path of up to 7 characters made of "/", "." and "a" (all the ways a
// segment can be empty, a dot, two dots or a name, at either end).
TEST(IsCleanPath, AgreesWithCleanPathOnEveryShortPath) {
  std::vector<std::string> paths = {""};
  for (size_t from = 0, len = 1; len <= 7; ++len) {
    // The vector is also the work queue: [from, to) holds the paths of the previous length, and
    // each gets three longer ones. `to` is fixed before the vector grows, and indexes stay valid
    // when it reallocates. Lengths 0 to 7 give 3280 paths.
    const size_t to = paths.size();
    for (size_t k = from; k < to; ++k) {
      for (char c : {'/', '.', 'a'}) paths.push_back(paths[k] + c);
    }
    from = to;
  }
  int clean = 0;
  for (const auto& p : paths) {
    SCOPED_TRACE(p);
    const bool want = CleanPath(p) == p;
    EXPECT_EQ(IsCleanPath(p), want);
    clean += want ? 1 : 0;
  }
  EXPECT_GT(clean, 20);  // the table holds clean paths, not only unclean ones
}

// Routes shaped like the service's: exact health paths, an exact webhook path
// beside its subtree, and nested subtrees for the longest-match rule.
class ServeMuxTest : public ::testing::Test {
 protected:
  ServeMuxTest() {
    for (std::string_view p : {"/health", "/health/live", "/hook", "/hook/", "/t/", "/t/deep/",
                               "/t/deep/exact", "/s/"}) {
      std::string name(p);
      mux_.Handle(name, [name](ResponseWriter& w, Request&) { w.Write(name); });
    }
  }

  // `path` stands for the decoded path, so a "%" in it is a literal percent sign, while
  // `raw_query` is passed on still encoded.
  RecordingWriter serve(std::string_view path, std::string_view raw_query = "",
                        std::string_view method = "GET") {
    Request r;
    r.method = std::string(method);
    r.path = std::string(path);
    r.raw_path = r.path;
    r.target = r.path;
    r.raw_query = std::string(raw_query);
    RecordingWriter w;
    mux_.Serve(w, r);
    return w;
  }

  ServeMux mux_;
};

TEST_F(ServeMuxTest, ExactAndSubtreePatternsWithLongestMatch) {
  struct Case {
    std::string_view path;
    std::string_view want;  // the pattern that answered, or "" for 404
  };
  // "/health/" is a 404 because an exact pattern covers nothing below it and no redirect removes a
  // slash. "/t/deep/exact/more" falls back to "/t/deep/", the longest subtree that still fits.
  static constexpr Case kCases[] = {
      {"/health", "/health"},
      {"/health/live", "/health/live"},
      {"/health/", ""},
      {"/health/live/x", ""},
      {"/hook", "/hook"},
      {"/hook/", "/hook/"},
      {"/hook/web", "/hook/"},
      {"/hook/a/b", "/hook/"},
      {"/t/x", "/t/"},
      {"/t/deep/", "/t/deep/"},
      {"/t/deep/x/y", "/t/deep/"},
      {"/t/deep/exact", "/t/deep/exact"},
      {"/t/deep/exact/more", "/t/deep/"},
      {"/", ""},
      {"/nowhere", ""},
      {"/Health", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.path));
    auto w = serve(c.path);
    if (c.want.empty()) {
      EXPECT_EQ(w.status(), 404);
      EXPECT_EQ(w.body(), "404 page not found\n");
    } else {
      EXPECT_EQ(w.status(), 200);
      EXPECT_EQ(w.body(), c.want);
    }
  }
}

TEST_F(ServeMuxTest, RedirectsUncleanPathsAndSubtreeRootsWithTheQueryKept) {
  struct Case {
    std::string_view path;
    std::string_view query;
    std::string_view location;
  };
  // "//a" is redirected although no pattern matches "/a", since cleaning comes before matching. In
  // "/x y/../a b?#%" the "?" belongs to the path and becomes %3F, whereas the query "q=%20" is not
  // escaped a second time.
  static constexpr Case kCases[] = {
      {"//health", "", "/health"},
      {"//a", "x=1", "/a?x=1"},
      {"/a/./b", "x=1&y=2", "/a/b?x=1&y=2"},
      {"/a/../b", "", "/b"},
      {"/s", "", "/s/"},
      {"/s", "q=%20", "/s/?q=%20"},
      {"/t/deep", "", "/t/deep/"},
      {"//s", "k=v", "/s/?k=v"},  // cleaned and sent to the subtree in one step
      {"/hook/./", "", "/hook/"},
      {"/x y/../a b?#%", "", "/a%20b%3F%23%25"},
      {"/./\xc3\xbc", "", "/%C3%BC"},
      {"/./a-b_c.d~e$&+,:;=@!*", "", "/a-b_c.d~e$&+,:;=@%21%2A"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.path) + "?" + std::string(c.query));
    auto w = serve(c.path, c.query);
    EXPECT_EQ(w.status(), 301);
    EXPECT_EQ(w.Header().Get("Location"), c.location);
    EXPECT_EQ(w.Header().Get("Content-Type"), "text/html; charset=utf-8");
  }
}

TEST_F(ServeMuxTest, StarTargetAndEmptyPathAreBadRequests) {
  Request star;
  star.method = "OPTIONS";
  star.target = "*";
  RecordingWriter w1;
  mux_.Serve(w1, star);
  EXPECT_EQ(w1.status(), 400);
  EXPECT_EQ(w1.Header().Get("Location"), "");

  // The refusal has to come before cleaning, which would turn the empty path into "/" and answer
  // with a redirect.
  auto w2 = serve("");
  EXPECT_EQ(w2.status(), 400);
  EXPECT_EQ(w2.Header().Get("Location"), "");
}

TEST(ServeMux, FirstRegistrationOfAPatternWins) {
  ServeMux mux;
  mux.Handle("/a", [](ResponseWriter& w, Request&) { w.Write("first"); });
  mux.Handle("/a", [](ResponseWriter& w, Request&) { w.Write("second"); });
  mux.Handle("no-slash", [](ResponseWriter& w, Request&) { w.Write("bad"); });
  // `target` can stay empty, as Serve only compares it with "*".
  Request r;
  r.method = "GET";
  r.path = "/a";
  RecordingWriter w;
  mux.Serve(w, r);
  EXPECT_EQ(w.body(), "first");
}

}  // namespace
}  // namespace tolvane::platform::httpx
