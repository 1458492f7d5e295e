#include "embedded_assets.h"

#include <gtest/gtest.h>

namespace veltrano::shell {
namespace {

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
    EXPECT_GT(asset->body.size(), 100u) << c.request;
    EXPECT_TRUE(asset->body.starts_with(c.start)) << c.request;
  }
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
    EXPECT_EQ(findAsset(asset.path), &asset);
  }
}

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
