#pragma once
// File copy and move with the operating system's file copy.

#include <string>

// Copies aSource to aTarget; with aOverwrite false the copy fails when
// aTarget exists. The copy keeps the source's last-write time. True on success.
bool FileCopy(const std::string& aSource, const std::string& aTarget, bool aOverwrite);

// Moves a file by copying it and deleting the source. True when afterwards no
// file is at aSource and one is at aTarget; a failed copy leaves the source.
bool FileMove(const std::string& aSource, const std::string& aTarget, bool aOverwrite);

// Moves a file in one step, replacing a file at aTarget. Unlike FileMove it
// never leaves a copy behind: when the source cannot be taken away, nothing
// changes and aWhy says why. Between file systems the file is copied beside
// the target first and put in place only once the source is gone.
bool FileRename(const std::string& aSource, const std::string& aTarget, std::string& aWhy);

// Platform half: the system's own file copy, as FileCopy describes it.
bool SystemFileCopy(const std::string& aSource, const std::string& aTarget, bool aOverwrite);

// Platform half: the system's rename, replacing aTarget. 0 on success, else
// kcRenameCrossDevice or another failure, with the system's text in aWhy.
inline constexpr int kcRenameCrossDevice = 1;
int SystemFileRename(const std::string& aSource, const std::string& aTarget, std::string& aWhy);
