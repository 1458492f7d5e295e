// Text as Windows' wide-character calls take it. main()'s arguments are in the ANSI code page, not
// UTF-8: an interface alias from the command line, such as a localised "Wireless Network
// Connection", is converted from it (CP_ACP). The engine names its Wintun adapter from UTF-8, so the
// adapter is looked up by the same conversion (CP_UTF8).
#pragma once

#include <windows.h>

#include <string>

namespace veltrano::tun2socks {

inline std::wstring widen(const std::string& text, UINT code_page) {
  const int size = ::MultiByteToWideChar(code_page, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  ::MultiByteToWideChar(code_page, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
  return wide;
}

}  // namespace veltrano::tun2socks
