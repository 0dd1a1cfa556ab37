/*
 * Turns a Windows error code into one line of UTF-8: the system allocates the wide message, a
 * first conversion measures it and a second fills the string.
 */
#include <windows.h>

#include "base/win32.h"

namespace mx::win {

std::string errorText(unsigned long code) {
  wchar_t* buf = nullptr;
  DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n > 0 && buf != nullptr) {
    int len =
        ::WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
    text.resize(static_cast<size_t>(len > 0 ? len : 0));
    if (len > 0) {
      ::WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), text.data(), len, nullptr,
                            nullptr);
    }
  }
  if (buf != nullptr) ::LocalFree(buf);
  // System messages usually end in a full stop and a line break, which would split the line before
  // the appended code.
  while (!text.empty() &&
         (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
    text.pop_back();
  }
  // A code without a system message still gives text: 99999 would read "error (error 99999)".
  if (text.empty()) text = "error";
  return text + " (error " + std::to_string(code) + ")";
}

}  // namespace mx::win
