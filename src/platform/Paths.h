#pragma once
// Path helpers. Paths are UTF-8 with "/" delimiters; a folder carries no final "/" unless a
// function's name says so, except the root "/" itself, which is never shortened to "".
#include <string>
#include <string_view>

namespace quorvel::platform {

// The running program (the target of /proc/self/exe) and its folder.
std::string ProgramPath();
std::string ProgramFolder();
// Lets tests pretend the program lives elsewhere; an empty path restores the real one.
void SetProgramPathForTesting(std::string path);

// Configured paths may be written with "\" delimiters; on this system they mean "/".
std::string ToNativePath(std::string_view text);

// "" stays "" (never turned into the root folder by accident).
std::string IncludeTrailingDelimiter(std::string_view path);
// Removes every final "/", but keeps "/" for the root.
std::string ExcludeTrailingDelimiter(std::string_view path);

// Absolute (relative paths against the current directory, or against base) and lexically
// normalised ("." and ".." steps removed, no symlinks resolved). "" for an empty path.
std::string MakeAbsolute(std::string_view path);
std::string MakeAbsoluteTo(std::string_view path, std::string_view base);

// Absolute, normalised, without final delimiter; "" when the path does not exist.
std::string LongPath(std::string_view path);

// FileExists: anything that is not a folder (following symlinks); DirectoryExists: a folder.
bool FileExists(std::string_view path);
bool DirectoryExists(std::string_view path);
// True when this user may read and write the file at path.
bool FileWritable(const std::string& path);
// Creates the folder with every missing parent; true when the folder exists afterwards.
bool ForceDirectories(std::string_view path);

// "/a/b/c.txt" -> "c.txt" and "/a/b"; "/c" -> "c" and "/"; "c" -> "c" and "".
std::string FileNameOf(std::string_view path);
std::string FolderOf(std::string_view path);

}  // namespace quorvel::platform
