// The files and folders of the accounts on disk, named in one place. The data directory holds
// the accounts' folder, and that one folder per account: its session, its chats and its media
// cache.
#pragma once

#include <filesystem>
#include <string>

namespace mx::files {

inline std::filesystem::path accountsDir(const std::filesystem::path& dataDir) {
  return dataDir / "acc";
}
inline std::filesystem::path accountDir(const std::filesystem::path& dataDir,
                                        const std::string& id) {
  return accountsDir(dataDir) / id;
}
inline std::filesystem::path sessionFile(const std::filesystem::path& accDir) {
  return accDir / "session.json";
}
inline std::filesystem::path storeFile(const std::filesystem::path& accDir) {
  return accDir / "store.json";
}
// The E2EE key store and the side files its write-ahead journal keeps beside it.
inline std::filesystem::path keyStoreFile(const std::filesystem::path& accDir) {
  return accDir / "e2ee.db";
}
inline std::filesystem::path keyStoreSideFile(const std::filesystem::path& accDir,
                                              const char* suffix) {
  return accDir / (std::string("e2ee.db") + suffix);
}
inline constexpr const char* kKeyStoreSideSuffixes[] = {"-wal", "-shm"};
inline std::filesystem::path mediaDir(const std::filesystem::path& accDir) {
  return accDir / "media";
}

}  // namespace mx::files
