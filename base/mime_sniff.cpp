#include "base/mime_sniff.h"

namespace mx {

std::string sniffMime(std::string_view) { return "application/octet-stream"; }

}  // namespace mx
