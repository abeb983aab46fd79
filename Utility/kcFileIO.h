#pragma once
// Whole-file reads and crash-safe whole-file writes. Paths are UTF-8 texts;
// failures raise EInOutError.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "kcTools.h"

// Paths from and to UTF-8 text: Utf8ToPath and PathToUtf8 of kcTools.

// The line break of text files written on this platform.
const char* NativeLineBreak();

// Reads the whole file into aBytes. False (aBytes empty) when there is no file
// at aPath; raises EInOutError when there is one that cannot be read.
bool LoadFileBytes(const std::string& aPath, std::string& aBytes);

// Replaces the file at aPath with aBytes so that a reader or a crash sees the
// old content or the new, never a part: the bytes go to a temporary file in
// the same folder, reach the disk, and the temporary file then takes the
// target's place in one step. Raises EInOutError when it cannot be done; the
// target is then left as it was.
void SaveFileAtomic(const std::string& aPath, std::string_view aBytes);

// After a successful write, SaveFileAtomic also removes the temporary files of
// the same target that a writer killed before its rename left behind: those
// not written to for kcStaleTempAge (a writer at work renames its own within
// moments).
inline constexpr std::chrono::minutes kcStaleTempAge{2};
void RemoveStaleTempFiles(const std::string& aPath);

// Platform halves used by SaveFileAtomic.
// Creates aPath (which must not exist), writes aBytes and flushes them to disk.
void WriteNewFileDurable(const std::string& aPath, std::string_view aBytes);
// Moves aSource onto aTarget in one step, replacing aTarget when it exists;
// the target keeps its access rights (mode and owner where allowed; on
// Windows its security descriptor and attributes, through ReplaceFileW).
void ReplaceFileAtomic(const std::string& aSource, const std::string& aTarget);

// An exclusive lock on the file at aPath that other processes honour too
// (flock on POSIX, LockFileEx on Windows); the file is created when missing
// and is never written to. Taking it waits until no other holder remains.
// Empty (Held() false) when the file cannot be opened, for example in a
// folder that is read-only for this user: callers then go on unlocked.
class TProcessFileLock {
 public:
  TProcessFileLock() = default;
  explicit TProcessFileLock(const std::string& aPath);
  ~TProcessFileLock();
  TProcessFileLock(TProcessFileLock&& aOther) noexcept : zHandle(aOther.zHandle) { aOther.zHandle = -1; }
  TProcessFileLock& operator=(TProcessFileLock&& aOther) noexcept;
  TProcessFileLock(const TProcessFileLock&) = delete;
  TProcessFileLock& operator=(const TProcessFileLock&) = delete;
  bool Held() const { return zHandle != -1; }

 private:
  void Release();
  intptr_t zHandle = -1;  // a descriptor, or a HANDLE's value
};
