/*
 * Converts text between UTF-8 and UTF-16 for the wide Windows API, and turns system error codes
 * into message text.
 */
#include "win32_text.h"

#include <fmt/format.h>

namespace veltrano::platform {

std::wstring widen(std::string_view text) {
  // Empty input returns early, because a zero-length conversion fails instead of returning
  // nothing.
  if (text.empty()) return {};
  // The first call only measures the output; the second fills a string of exactly that size.
  int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view text) {
  if (text.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::string systemErrorText(DWORD code) {
  wchar_t* text = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  // "error N" is the fallback when the system has no message for the code.
  std::string message = n != 0 && text != nullptr ? narrow(std::wstring_view(text, n)) : fmt::format("error {}", code);
  // The system allocated the buffer, so it is released with LocalFree.
  if (text != nullptr) LocalFree(text);
  // Trims trailing line breaks, spaces and full stops: "Access is denied.\r\n" becomes "Access is
  // denied".
  while (!message.empty() &&
         (message.back() == '\n' || message.back() == '\r' || message.back() == '.' || message.back() == ' ')) {
    message.pop_back();
  }
  return message;
}

}  // namespace veltrano::platform
