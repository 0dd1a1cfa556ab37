#include <windows.h>

#include <algorithm>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "base/child_process.h"

namespace mx {
namespace {

std::wstring widen(std::string_view utf8) {
  if (utf8.empty()) return {};
  int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

// Appends arg so that the C runtime's command-line parsing gives it back unchanged: quoted
// when it is empty or has blanks or quotes; backslashes are doubled only where they come
// before a quote (their own or the closing one).
void appendArgument(std::wstring& line, const std::wstring& arg) {
  line += L' ';
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      line.append(backslashes * 2 + 1, L'\\');
    } else {
      line.append(backslashes, L'\\');
    }
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

std::wstring parentVariable(const wchar_t* name) {
  DWORD n = ::GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return {};
  std::wstring value(n, L'\0');
  n = ::GetEnvironmentVariableW(name, value.data(), n);
  value.resize(n);
  return value;
}

// Windows wants the block sorted by name, ignoring case.
struct NameLess {
  bool operator()(const std::wstring& a, const std::wstring& b) const {
    return ::CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(),
                                  static_cast<int>(b.size()), TRUE) == CSTR_LESS_THAN;
  }
};

// "name=value\0" for each variable, then "\0". SystemRoot (Winsock fails to start without it)
// and PATH come from this process when env doesn't give them.
std::wstring environmentBlock(const std::map<std::string, std::string>& env) {
  std::map<std::wstring, std::wstring, NameLess> vars;
  for (const auto& [k, v] : env) vars[widen(k)] = widen(v);
  for (const wchar_t* inherited : {L"SystemRoot", L"PATH"}) {
    if (vars.count(inherited)) continue;
    std::wstring value = parentVariable(inherited);
    if (!value.empty()) vars[inherited] = value;
  }
  std::wstring block;
  for (const auto& [k, v] : vars) {
    block += k + L'=' + v;
    block += L'\0';
  }
  block += L'\0';
  return block;
}

// Handles become inheritable only while one child is being created, so no other child
// started meanwhile by this process gets them (which would keep its pipes open).
Mutex& spawnMutex() {
  static Mutex m;
  return m;
}

void closeHandle(HANDLE& h) {
  if (h && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  h = nullptr;
}

}  // namespace

struct ChildProcess::Impl {
  HANDLE process = nullptr;
  DWORD id = 0;
  HANDLE stdinWrite = nullptr;
  std::optional<int> status;
  std::thread reader;
};

ChildProcess::ChildProcess(const std::filesystem::path& bin, const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env)
    : impl_(std::make_unique<Impl>()) {
  const std::wstring program = std::filesystem::absolute(bin).make_preferred().native();
  std::wstring commandLine = L'"' + program + L'"';
  for (const auto& a : args) appendArgument(commandLine, widen(a));
  std::wstring block = environmentBlock(env);

  HANDLE inRead = nullptr, inWrite = nullptr, errRead = nullptr, errWrite = nullptr;
  if (!::CreatePipe(&inRead, &inWrite, nullptr, 0)) throw std::runtime_error("CreatePipe failed");
  if (!::CreatePipe(&errRead, &errWrite, nullptr, 0)) {
    closeHandle(inRead);
    closeHandle(inWrite);
    throw std::runtime_error("CreatePipe failed");
  }
  PROCESS_INFORMATION pi{};
  BOOL started = FALSE;
  DWORD startError = 0;
  {
    MutexLock l(spawnMutex());
    HANDLE out = nullptr;
    HANDLE parentOut = ::GetStdHandle(STD_OUTPUT_HANDLE);
    if (!parentOut || parentOut == INVALID_HANDLE_VALUE ||
        !::DuplicateHandle(::GetCurrentProcess(), parentOut, ::GetCurrentProcess(), &out, 0, TRUE,
                           DUPLICATE_SAME_ACCESS)) {
      SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
      out = ::CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                          OPEN_EXISTING, 0, nullptr);
    }
    ::SetHandleInformation(inRead, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    ::SetHandleInformation(errWrite, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = inRead;
    si.hStdOutput = out;
    si.hStdError = errWrite;
    started = ::CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                               CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW, block.data(), nullptr,
                               &si, &pi);
    startError = ::GetLastError();
    // The child has its copies now (or there is no child); this process's go.
    closeHandle(out);
    closeHandle(inRead);
    closeHandle(errWrite);
  }
  if (!started) {
    closeHandle(inWrite);
    closeHandle(errRead);
    throw std::runtime_error("CreateProcess failed with error " + std::to_string(startError));
  }
  ::CloseHandle(pi.hThread);
  impl_->process = pi.hProcess;
  impl_->id = pi.dwProcessId;
  impl_->stdinWrite = inWrite;
  impl_->reader = std::thread([this, errRead] {
    char buf[4096];
    DWORD n = 0;
    // Ends when every writer is gone: FALSE with ERROR_BROKEN_PIPE, or (under Wine) 0 bytes.
    while (::ReadFile(errRead, buf, sizeof buf, &n, nullptr) && n > 0) appendStderr(buf, n);
    ::CloseHandle(errRead);
  });
}

ChildProcess::~ChildProcess() {
  if (!impl_->status) {
    kill();
    wait(std::chrono::seconds(10));
  }
  closeStdin();
  if (impl_->reader.joinable()) impl_->reader.join();
  closeHandle(impl_->process);
}

int ChildProcess::pid() const { return static_cast<int>(impl_->id); }

void ChildProcess::requestStop() { closeStdin(); }

bool ChildProcess::interrupt() { return false; }

void ChildProcess::kill() {
  if (!impl_->status) ::TerminateProcess(impl_->process, kKilledExitCode);
}

void ChildProcess::closeStdin() { closeHandle(impl_->stdinWrite); }

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
  Impl& d = *impl_;
  if (!d.status) {
    auto ms = std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 0, INFINITE - 1);
    if (::WaitForSingleObject(d.process, static_cast<DWORD>(ms)) != WAIT_OBJECT_0) {
      return std::nullopt;
    }
    DWORD code = 0;
    ::GetExitCodeProcess(d.process, &code);
    d.status = static_cast<int>(code);
  }
  // Whatever the child wrote before it ended is read once its end of the pipe is closed.
  if (d.reader.joinable()) d.reader.join();
  return d.status;
}

std::filesystem::path currentExecutable() {
  std::wstring path(MAX_PATH, L'\0');
  while (true) {
    DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return {};
    if (n < path.size()) return std::filesystem::path(path.substr(0, n));
    path.resize(path.size() * 2);  // cut short: try again with more room
  }
}

}  // namespace mx
