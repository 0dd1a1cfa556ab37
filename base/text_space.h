// Unicode white space in UTF-8 text.
#pragma once

#include <cstdint>
#include <string_view>

namespace mx {

// The code points Unicode counts as white space.
bool isUnicodeSpace(int32_t c);
// s without surrounding white space. Bytes that are not UTF-8 count as text, never as space.
std::string_view trimSpace(std::string_view s);

}  // namespace mx
