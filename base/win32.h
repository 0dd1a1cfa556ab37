// Helpers shared by the Windows implementations in base/ (included only by *_win.cpp files).
#pragma once

#include <string>

namespace mx::win {

// The system's description of a Windows error code, as UTF-8, with the code appended.
std::string errorText(unsigned long code);

}  // namespace mx::win
