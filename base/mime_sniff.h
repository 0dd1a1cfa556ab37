// Content sniffing: the media type of a file from its first bytes, for files whose type isn't
// known from their name.
#pragma once

#include <string>
#include <string_view>

namespace mx {

// The media type of data found by the WHATWG MIME Sniffing rules for a resource of unknown
// type (HTML, XML and PDF included), over at most its first 512 bytes. Data that matches no
// signature is "text/plain" when those bytes hold no binary control bytes (empty data too),
// else "application/octet-stream". The type's essence only, never a charset parameter.
std::string sniffMime(std::string_view data);

}  // namespace mx
