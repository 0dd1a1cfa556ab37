// Windows implementations of the platform file functions.
#include <windows.h>
// After windows.h:
#include <sddl.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/win32.h"

namespace mx {

namespace fs = std::filesystem;

namespace {

Error winError(std::string_view what, const fs::path& p, DWORD code) {
  return Error(std::string(what) + " " + pathToUtf8(p) + ": " + win::errorText(code));
}

// The counterpart of mode 0700: a protected access list that lets the current user and the
// system in, and nobody else, inherited by every file and folder created inside. Without it
// a folder takes whatever its parent grants (often every user of the machine outside the
// user's own profile).
class OwnerOnlyAccess {
 public:
  OwnerOnlyAccess() {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return;
    DWORD len = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &len);
    std::vector<BYTE> user(len);
    wchar_t* sid = nullptr;
    if (len > 0 && ::GetTokenInformation(token, TokenUser, user.data(), len, &len) &&
        ::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, &sid)) {
      std::wstring sddl = L"D:P(A;OICI;FA;;;" + std::wstring(sid) + L")(A;OICI;FA;;;SY)";
      if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                                  &sd_, nullptr)) {
        sd_ = nullptr;
      }
      ::LocalFree(sid);
    }
    ::CloseHandle(token);
  }
  ~OwnerOnlyAccess() {
    if (sd_ != nullptr) ::LocalFree(sd_);
  }
  OwnerOnlyAccess(const OwnerOnlyAccess&) = delete;
  OwnerOnlyAccess& operator=(const OwnerOnlyAccess&) = delete;

  // Null when the descriptor could not be made: the folder then inherits its parent's access.
  SECURITY_ATTRIBUTES* attributes() {
    if (sd_ == nullptr) return nullptr;
    attrs_ = SECURITY_ATTRIBUTES{sizeof(SECURITY_ATTRIBUTES), sd_, FALSE};
    return &attrs_;
  }

 private:
  PSECURITY_DESCRIPTOR sd_ = nullptr;
  SECURITY_ATTRIBUTES attrs_{};
};

bool notFound(DWORD code) { return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND; }

// Another program (a virus scanner, a backup or indexing tool) holding a file open without
// sharing it blocks a rename or an open for a moment, and so does a replacement under way.
bool transientlyBlocked(DWORD code) {
  return code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION ||
         code == ERROR_LOCK_VIOLATION;
}
constexpr int kBlockedAttempts = 20;  // about a second in all
constexpr std::chrono::milliseconds kBlockedPause(50);

}  // namespace

bool reservedFileName(std::string_view name) {
  std::string base(name.substr(0, name.find('.')));
  while (!base.empty() && base.back() == ' ') base.pop_back();
  std::transform(base.begin(), base.end(), base.begin(),
                 [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; });
  if (base == "CON" || base == "PRN" || base == "AUX" || base == "NUL" || base == "CONIN$" ||
      base == "CONOUT$") {
    return true;
  }
  return base.size() == 4 && (base.starts_with("COM") || base.starts_with("LPT")) &&
         base[3] >= '0' && base[3] <= '9';
}

bool fileNamesIgnoreCase() { return true; }

Outcome makeOwnerOnlyDir(const fs::path& dir) {
  static OwnerOnlyAccess access;
  if (!::CreateDirectoryW(dir.c_str(), access.attributes())) {
    DWORD code = ::GetLastError();
    if (code != ERROR_ALREADY_EXISTS) return winError("mkdir", dir, code);
  }
  return Outcome();
}

Outcome writeFileSynced(const fs::path& file, std::string_view bytes) {
  // The file takes its folder's access list, which makeDirs made owner-only.
  HANDLE h = ::CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return winError("open", file, ::GetLastError());
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(left, size_t{1} << 30));
    DWORD wrote = 0;
    if (!::WriteFile(h, p, chunk, &wrote, nullptr)) {
      Error e = winError("write", file, ::GetLastError());
      ::CloseHandle(h);
      return e;
    }
    p += wrote;
    left -= wrote;
  }
  if (!::FlushFileBuffers(h)) {
    Error e = winError("flush", file, ::GetLastError());
    ::CloseHandle(h);
    return e;
  }
  if (!::CloseHandle(h)) return winError("close", file, ::GetLastError());
  return Outcome();
}

FileRead readRegularFile(const fs::path& file, size_t maxBytes,
                         const std::function<char*(size_t)>& alloc) {
  FileRead r;
  // Shared for every kind of access, so a reader never stands in the way of a save. Backup
  // semantics let a directory open too, so it is told apart below rather than failing here.
  HANDLE h = INVALID_HANDLE_VALUE;
  DWORD code = 0;
  for (int i = 0; i < kBlockedAttempts; ++i) {
    h = ::CreateFileW(file.c_str(), GENERIC_READ,
                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h != INVALID_HANDLE_VALUE) break;
    // A file being replaced this moment can't be opened until the replacement is done.
    code = ::GetLastError();
    if (!transientlyBlocked(code)) break;
    std::this_thread::sleep_for(kBlockedPause);
  }
  if (h == INVALID_HANDLE_VALUE) {
    if (notFound(code)) {
      r.missing = true;
    } else {
      r.failure = win::errorText(code);
    }
    return r;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  LARGE_INTEGER size{};
  if (::GetFileType(h) != FILE_TYPE_DISK) {
    r.failure = "not a regular file";  // a device (NUL, CON...), a pipe
  } else if (!::GetFileInformationByHandle(h, &info)) {
    r.failure = win::errorText(::GetLastError());
  } else if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    r.failure = "a directory, not a file";
  } else if (!::GetFileSizeEx(h, &size)) {
    r.failure = win::errorText(::GetLastError());
  } else if (static_cast<uint64_t>(size.QuadPart) > maxBytes) {
    r.failure = "larger than " + std::to_string(maxBytes) + " bytes";
  } else {
    size_t total = static_cast<size_t>(size.QuadPart);
    char* p = alloc(total);
    size_t got = 0;
    if (p == nullptr && total > 0) r.failure = "out of memory";
    while (r.failure.empty() && got < total) {
      DWORD n = 0;
      DWORD want = static_cast<DWORD>(std::min<size_t>(total - got, size_t{1} << 30));
      if (!::ReadFile(h, p + got, want, &n, nullptr)) {
        r.failure = win::errorText(::GetLastError());
        break;
      }
      if (n == 0) {
        r.failure = "shrank while being read";
        break;
      }
      got += n;
    }
  }
  ::CloseHandle(h);
  return r;
}

Outcome createOwnerOnlyFile(const fs::path& file) {
  HANDLE h = ::CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return winError("open", file, ::GetLastError());
  ::CloseHandle(h);
  return Outcome();
}

Outcome removeFile(const fs::path& file) {
  if (!::DeleteFileW(file.c_str())) {
    DWORD code = ::GetLastError();
    if (!notFound(code)) return winError("delete", file, code);
  }
  return Outcome();
}

Outcome checkWritableDir(const fs::path& dir) {
  // Access lists decide this on Windows; only trying tells.
  fs::path probe = dir / (L".write-check-" + std::to_wstring(::GetCurrentProcessId()));
  HANDLE h = ::CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (h == INVALID_HANDLE_VALUE) return winError("write to", dir, ::GetLastError());
  ::CloseHandle(h);
  return Outcome();
}

Outcome replaceFile(const fs::path& from, const fs::path& to) {
  // Write-through: the rename is on disk when this returns.
  DWORD code = 0;
  for (int i = 0; i < kBlockedAttempts; ++i) {
    if (::MoveFileExW(from.c_str(), to.c_str(),
                      MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return Outcome();
    }
    code = ::GetLastError();
    if (!transientlyBlocked(code)) break;
    std::this_thread::sleep_for(kBlockedPause);
  }
  return winError("rename", to, code);
}

}  // namespace mx
