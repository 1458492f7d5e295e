#pragma once
// The page's Content-Security-Policy is written by its build into index.html, as the first element
// of its head (every web view obeys it there); the browser shell also sends it as a header.

#include <string_view>

namespace veltrano::shell {

// The policy of the page's `<meta http-equiv="Content-Security-Policy" content="...">`, which the
// build writes unescaped; empty when the page has none.
std::string_view contentPolicyOf(std::string_view html);

}  // namespace veltrano::shell
