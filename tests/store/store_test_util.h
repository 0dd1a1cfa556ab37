// Helpers shared by the store tests.
#pragma once

#include <filesystem>
#include <string>

#include "store/store.h"
#include "tests/support/manual_scheduler.h"
#include "tests/support/temp_dir.h"

namespace mx::test {

// A temporary directory that names the store file in it.
class StoreDir : public TempDir {
 public:
  std::filesystem::path file() const { return path() / "store.json"; }
};

inline Msg textMsg(std::string id, int64_t date, std::string text = "hello") {
  Msg m;
  m.setId(id);
  m.Date = date;
  m.setText(text);
  return m;
}

}  // namespace mx::test
