// Windows half of kcFileIO: write, flush, ReplaceFileW or MoveFileExW.
#include <string>

#include "kcFileIO.h"
#include "kcTools.h"

#include "WinSupport.h"

namespace {

[[noreturn]] void RaiseFileError(const std::string& aWhat, const std::string& aPath, DWORD aErr) {
  throw EInOutError(aWhat + " \"" + aPath + "\": " + kcwin::ErrorText(aErr));
}

bool IsSharingConflict(DWORD aErr) {
  return aErr == ERROR_SHARING_VIOLATION || aErr == ERROR_LOCK_VIOLATION || aErr == ERROR_ACCESS_DENIED;
}

}  // namespace

const char* NativeLineBreak() { return "\r\n"; }

bool LoadFileBytes(const std::string& aPath, std::string& aBytes) {
  aBytes.clear();
  // Sharing delete as well lets a writer replace the file while we read it.
  kcwin::THandle h(CreateFileW(kcwin::Widen(aPath).c_str(), GENERIC_READ,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
  if (h.Get() == INVALID_HANDLE_VALUE) {
    const DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return false;
    RaiseFileError("Cannot open file", aPath, err);
  }
  char buf[65536];
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(h.Get(), buf, sizeof buf, &got, nullptr)) RaiseFileError("Cannot read file", aPath, GetLastError());
    if (got == 0) break;
    aBytes.append(buf, got);
  }
  return true;
}

void WriteNewFileDurable(const std::string& aPath, std::string_view aBytes) {
  kcwin::THandle h(
      CreateFileW(kcwin::Widen(aPath).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (h.Get() == INVALID_HANDLE_VALUE) RaiseFileError("Cannot create file", aPath, GetLastError());
  while (!aBytes.empty()) {
    const DWORD chunk = aBytes.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(aBytes.size());
    DWORD done = 0;
    if (!::WriteFile(h.Get(), aBytes.data(), chunk, &done, nullptr))
      RaiseFileError("Cannot write file", aPath, GetLastError());
    aBytes.remove_prefix(done);
  }
  if (!FlushFileBuffers(h.Get())) RaiseFileError("Cannot write file", aPath, GetLastError());
}

void ReplaceFileAtomic(const std::string& aSource, const std::string& aTarget) {
  const std::wstring source = kcwin::Widen(aSource);
  const std::wstring target = kcwin::Widen(aTarget);
  // A reader in another program that did not open the file with delete
  // sharing blocks the replace for a moment; try a few times before giving up.
  // An existing file is replaced with ReplaceFileW, which keeps its security
  // descriptor (an administrator's ACL), attributes and creation time; a
  // rename would give the new file the folder's inherited rights. A new file
  // is simply moved into place.
  DWORD err = ERROR_SUCCESS;
  for (int attempt = 0; attempt < 20; ++attempt) {
    const DWORD attrs = GetFileAttributesW(target.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY)) {
      if (ReplaceFileW(target.c_str(), source.c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr))
        return;
      err = GetLastError();
      // Gone between the check and the call: moving the new file in will do.
      if (err == ERROR_FILE_NOT_FOUND) continue;
    } else {
      if (MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return;
      err = GetLastError();
    }
    // ERROR_UNABLE_TO_REMOVE_REPLACED and ERROR_UNABLE_TO_MOVE_REPLACEMENT
    // leave both files as they were: a reader holds the target.
    if (!IsSharingConflict(err) && err != ERROR_UNABLE_TO_REMOVE_REPLACED && err != ERROR_UNABLE_TO_MOVE_REPLACEMENT)
      break;
    Sleep(25);
  }
  RaiseFileError("Cannot replace file", aTarget, err);
}

TProcessFileLock::TProcessFileLock(const std::string& aPath) {
  HANDLE h = CreateFileW(kcwin::Widen(aPath).c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return;
  OVERLAPPED whole{};
  if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole)) {
    CloseHandle(h);
    return;
  }
  zHandle = reinterpret_cast<intptr_t>(h);
}

TProcessFileLock::~TProcessFileLock() { Release(); }

TProcessFileLock& TProcessFileLock::operator=(TProcessFileLock&& aOther) noexcept {
  if (this != &aOther) {
    Release();
    zHandle = aOther.zHandle;
    aOther.zHandle = -1;
  }
  return *this;
}

void TProcessFileLock::Release() {
  if (zHandle == -1) return;
  HANDLE h = reinterpret_cast<HANDLE>(zHandle);
  OVERLAPPED whole{};
  UnlockFileEx(h, 0, MAXDWORD, MAXDWORD, &whole);
  CloseHandle(h);
  zHandle = -1;
}
