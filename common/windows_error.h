// Windows only: the system's description of a GetLastError() code.
#pragma once

#include <string>

namespace tavro {

// "Access is denied. (error 5)"; "Windows error N" when the system has no text for it.
std::string windows_error_text(unsigned long code);

// A NUL-terminated UTF-16 text as UTF-8.
std::string utf8_from_wide(const wchar_t* text);

}  // namespace tavro
