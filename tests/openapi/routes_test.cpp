// The router's own table of routes against the API description: each path
// template and method the router serves is in docs/openapi.json, and each one
// the document lists is served, so that a route added on one side alone
// fails here. The document compiled into the binary is the file's content.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <utility>

#include "internal/app/app.h"
#include "internal/app/build_info.h"
#include "internal/config/config.h"

namespace tolvane {
namespace {

using Routes = std::set<std::pair<std::string, std::string>>;  // {path, method}

std::string readDocument() {
  std::ifstream in(std::string(TOLVANE_SOURCE_DIR) + "/docs/openapi.json");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

Routes documented(const boost::json::object& doc) {
  static const std::set<std::string> kMethods = {"get",  "put",     "post",  "delete",
                                                 "head", "options", "patch", "trace"};
  Routes out;
  for (const auto& [path, item] : doc.at("paths").as_object()) {
    for (const auto& [method, op] : item.as_object()) {
      if (kMethods.contains(std::string(method))) out.emplace(path, method);
    }
  }
  return out;
}

// The table of an App built with every route present.
Routes served() {
  auto cfg = config::Load([](std::string_view) { return std::optional<std::string>(); });
  EXPECT_TRUE(cfg.has_value());
  platform::logging::Logger quiet(fopen("/dev/null", "w"), domain::SystemNow);
  auto built = app::New(&*cfg, &quiet);
  EXPECT_TRUE(built.has_value());
  Routes out;
  if (!built) return out;
  for (const auto& route : (*built)->Routes()) {
    for (const auto& m : route.Methods) {
      std::string lower;
      for (char c : m)
        lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
      out.emplace(route.Pattern, lower);
    }
  }
  return out;
}

TEST(OpenAPIRoutes, DocumentAndRouterListTheSamePathsAndMethods) {
  const std::string text = readDocument();
  ASSERT_FALSE(text.empty());
  const auto doc = boost::json::parse(text).as_object();
  const Routes in_doc = documented(doc);
  const Routes in_router = served();
  ASSERT_FALSE(in_router.empty());
  for (const auto& [path, method] : in_router) {
    EXPECT_TRUE(in_doc.contains({path, method}))
        << "served, not documented: " << method << " " << path;
  }
  for (const auto& [path, method] : in_doc) {
    EXPECT_TRUE(in_router.contains({path, method}))
        << "documented, not served: " << method << " " << path;
  }
}

TEST(OpenAPIRoutes, CompiledDocumentIsTheFile) {
  EXPECT_EQ(app::OpenAPIDocument(), readDocument());
}

}  // namespace
}  // namespace tolvane
