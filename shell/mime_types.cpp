/*
 * Picks a MIME type from the extension of a path's last segment, matched case-insensitively
 * against a fixed table; a name with no dot or with an unlisted extension gets
 * application/octet-stream.
 */
#include <algorithm>
#include <cctype>
#include <string>

#include "embedded_assets.h"

namespace veltrano::shell {

std::string_view mimeTypeFor(std::string_view path) {
  struct Entry {
    std::string_view extension;
    std::string_view type;
  };
  static constexpr Entry kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".wasm", "application/wasm"},
  };
  auto slash = path.find_last_of('/');
  // Only the text after the last '/' counts, so "/dir.d/noext" has no extension.
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.find_last_of('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  // The extension keeps its dot: "b.HTML" gives ".HTML", which lowers to ".html".
  std::string extension(name.substr(dot));
  // Passing bytes as unsigned char keeps tolower defined for values above 127.
  std::transform(extension.begin(), extension.end(), extension.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const Entry& entry : kTypes) {
    // Linear scan; the table holds each extension once, so at most one entry matches.
    if (entry.extension == extension) return entry.type;
  }
  return "application/octet-stream";
}

}  // namespace veltrano::shell
