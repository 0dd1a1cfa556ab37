// The unusable session.json cases that account_files_test.cpp and each system's own file fill in.
#pragma once

#include <filesystem>
#include <functional>

namespace mx {

struct UnusableSessionFile {
  const char* name;
  std::function<void(const std::filesystem::path&)> make;
  const char* reason;  // a part of the warning
};

// Makes c as an account's session.json and creates the account: it has no session, one
// warning names the file and the reason, and the file is left as it was.
void expectUnusableSessionFile(const UnusableSessionFile& c);

}  // namespace mx
