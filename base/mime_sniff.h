// Content sniffing: the media type of a file from its first bytes, for files whose type isn't
// known from their name.
#pragma once

#include <string>
#include <string_view>

namespace mx {

// The media type of data found by the WHATWG MIME Sniffing rules for a resource of unknown
// type, over at most its first 512 bytes; "application/octet-stream" when nothing matches.
std::string sniffMime(std::string_view data);

}  // namespace mx
