/*
 * Checks that the front-end build is embedded and served by request path with the right MIME type,
 * and that each embedded asset is found again under its own path. It also checks that the page
 * carries a Content-Security-Policy ahead of any script and keeps every script in a file of its
 * own. Small tables check contentPolicyOf and mimeTypeFor.
 */
#include "embedded_assets.h"

#include <gtest/gtest.h>

#include "content_policy.h"

namespace veltrano::shell {
namespace {

// The root request resolves to the page itself, so "/" and "/index.html" must yield the same path,
// type and opening.
TEST(EmbeddedAssetsTest, TheFrontEndBuildIsEmbeddedWithItsTypes) {
  struct Case {
    std::string_view request;
    std::string_view path;
    std::string_view type;
    std::string_view start;  // how the body begins
  } cases[] = {
      {"/", "/index.html", "text/html; charset=utf-8", "<!doctype html>"},
      {"/index.html", "/index.html", "text/html; charset=utf-8", "<!doctype html>"},
      {"/assets/index.js", "/assets/index.js", "text/javascript; charset=utf-8", ""},
      {"/assets/index.css", "/assets/index.css", "text/css; charset=utf-8", ""},
  };
  for (const auto& c : cases) {
    const Asset* asset = findAsset(c.request);
    ASSERT_NE(asset, nullptr) << c.request;
    EXPECT_EQ(asset->path, c.path);
    EXPECT_EQ(asset->mimeType, c.type);
    // More than 100 bytes, so an empty or truncated file in the build fails here.
    EXPECT_GT(asset->body.size(), 100u) << c.request;
    // starts_with("") is always true, so only the HTML's opening is really checked; the script and
    // style sheet only need to exist.
    EXPECT_TRUE(asset->body.starts_with(c.start)) << c.request;
  }
  // None of these may fall back to the page: not empty input, a directory with or without its
  // slash, near-miss names, a dot-dot path or a bridge path.
  for (std::string_view missing : {"", "/assets", "/assets/", "/login", "/index.htm", "/../index.html", "/bridge/call"}) {
    EXPECT_EQ(findAsset(missing), nullptr) << missing;
  }
  // The page refers to its script and style sheet by these paths.
  std::string_view html = findAsset("/")->body;
  EXPECT_NE(html.find("/assets/index.js"), std::string_view::npos);
  EXPECT_NE(html.find("/assets/index.css"), std::string_view::npos);
}

TEST(EmbeddedAssetsTest, EverythingTheBuildEmittedIsServedWithAKnownType) {
  for (const Asset& asset : embeddedAssets()) {
    EXPECT_NE(asset.mimeType, "application/octet-stream") << asset.path;
    // The lookup must return the address of this very table entry, so each embedded path is
    // reachable and names one entry.
    EXPECT_EQ(findAsset(asset.path), &asset);
  }
}

// The page's policy holds in every shell; the page keeps to it: every script is a file of its own.
TEST(EmbeddedAssetsTest, ThePageCarriesItsPolicyAndNoInlineScript) {
  std::string_view policy = contentSecurityPolicy();
  EXPECT_TRUE(policy.starts_with("default-src 'self'; script-src 'self'; style-src 'self'; connect-src 'self' "))
      << policy;
  EXPECT_EQ(policy.find("unsafe"), std::string_view::npos) << policy;
  std::string_view html = findAsset("/")->body;
  // find returns npos when absent; with a policy but no script the check still passes, which is
  // why the script count below must be positive.
  EXPECT_LT(html.find("Content-Security-Policy"), html.find("<script")) << "the policy comes before any script";
  std::size_t scripts = 0;
  for (std::size_t at = html.find("<script"); at != std::string_view::npos; at = html.find("<script", at + 1)) {
    // The tag runs from "<script" up to, but not including, the next '>'.
    std::string_view tag = html.substr(at, html.find('>', at) - at);
    EXPECT_NE(tag.find(" src=\"/assets/"), std::string_view::npos) << tag;
    // The text just after '>' must begin with "</script>" (position 0), so the element has no
    // body.
    EXPECT_EQ(html.substr(html.find('>', at) + 1).find("</script>"), 0u) << "a script element with a body";
    ++scripts;
  }
  EXPECT_GT(scripts, 0u);
}

// Only a meta element with http-equiv counts; empty content, an unclosed attribute value, a name=
// attribute and no meta at all all yield an empty policy.
TEST(ContentPolicyTest, ReadFromThePage) {
  struct Case {
    std::string_view html, policy;
  } cases[] = {
      {R"(<head><meta http-equiv="Content-Security-Policy" content="default-src 'self'" /><meta charset="UTF-8" />)",
       "default-src 'self'"},
      {R"(<meta http-equiv="Content-Security-Policy" content="">)", ""},
      {R"(<meta http-equiv="Content-Security-Policy" content="default-src 'self')", ""},
      {R"(<meta name="Content-Security-Policy" content="default-src *">)", ""},
      {"<head></head>", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(contentPolicyOf(c.html), c.policy) << c.html;
}

// The extension is matched without regard to case (".HTML"), and a dot in a directory name
// ("/dir.d/noext") is no extension.
TEST(MimeTypesTest, ByExtension) {
  struct Case {
    std::string_view path, type;
  } cases[] = {
      {"/a/b.HTML", "text/html; charset=utf-8"}, {"/x.svg", "image/svg+xml"}, {"/f.woff2", "font/woff2"},
      {"/i.png", "image/png"}, {"/m.json", "application/json"}, {"/noext", "application/octet-stream"},
      {"/dir.d/noext", "application/octet-stream"}, {"/x.unknown", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(mimeTypeFor(c.path), c.type) << c.path;
}

}  // namespace
}  // namespace veltrano::shell
