// The table of readDataFile cases that fs_test.cpp and each system's own file fill in.
#pragma once

#include <filesystem>

namespace mx {

struct ReadDataFileCase {
  const char* name;
  void (*make)(const std::filesystem::path& p);
  const char* failure;  // empty: read; "missing": no file; else a part of the failure
};

// Makes c at p (after removing whatever is there) and checks what readDataFile(p) gives.
void expectReadDataFile(const std::filesystem::path& p, const ReadDataFileCase& c);

}  // namespace mx
