// The platform mode fixed at start: Messenger or Instagram, and the words that follow from it.
#pragma once

#include <string_view>

namespace mx {

struct Mode {
  bool instagram = false;

  std::string_view appName() const { return instagram ? "instagram" : "messenger"; }
  std::string_view keyPrefix() const { return instagram ? "ig:" : "fb:"; }
  std::string_view serviceWord() const { return instagram ? "Instagram" : "Messenger"; }
  std::string_view siteWord() const { return instagram ? "Instagram" : "Facebook"; }
  std::string_view webDomain() const { return instagram ? "instagram.com" : "messenger.com"; }
};

}  // namespace mx
