#include "store/msg_text.h"

#include <ostream>

#include "base/fold.h"

namespace mx {

MsgText& MsgText::assign(std::string_view s) {
  // One buffer per thread: a store load folds every stored message.
  thread_local std::string buf;
  buf.clear();
  appendFoldVN(buf, s);
  CompactString text(s);  // s may point into this text
  folded_ = buf == s ? std::string_view() : std::string_view(buf);
  text_ = std::move(text);
  return *this;
}

std::ostream& operator<<(std::ostream& os, const MsgText& s) { return os << s.view(); }

}  // namespace mx
