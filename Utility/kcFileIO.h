#pragma once
// Whole-file reads and crash-safe whole-file writes, and the conversion of
// UTF-8 path texts to std::filesystem paths.

#include <filesystem>
#include <string>
#include <string_view>

// A path from a UTF-8 text and back (std::filesystem would take a narrow
// string in the code page on Windows).
std::filesystem::path PathFromUtf8(std::string_view aPath);
std::string PathToUtf8(const std::filesystem::path& aPath);

// The line break of text files written on this platform.
const char* NativeLineBreak();

// Reads the whole file into aBytes. False (aBytes empty) when there is no file
// at aPath; raises EKCError when there is one that cannot be read.
bool LoadFileBytes(const std::string& aPath, std::string& aBytes);

// Replaces the file at aPath with aBytes so that a reader or a crash sees the
// old content or the new, never a part: the bytes go to a temporary file in
// the same folder, reach the disk, and the temporary file then takes the
// target's place in one step. Raises EKCError when it cannot be done; the
// target is then left as it was.
void SaveFileAtomic(const std::string& aPath, std::string_view aBytes);

// Platform halves used by SaveFileAtomic.
// Creates aPath (which must not exist), writes aBytes and flushes them to disk.
void WriteNewFileDurable(const std::string& aPath, std::string_view aBytes);
// Moves aSource onto aTarget in one step, replacing aTarget when it exists.
void ReplaceFileAtomic(const std::string& aSource, const std::string& aTarget);
