#pragma once
#include <string>
#include <vector>

// One entry of a folder ("." and ".." are not listed).
struct PlDirectoryEntry {
    std::string name;
    bool isDirectory = false; // symbolic links count as what they point to
};

// The entries of the folder, in the order the system gives them. False (error set)
// when the folder cannot be read.
bool plListDirectory(const std::string& path, std::vector<PlDirectoryEntry>& out, int& error);

// The path with every symbolic link and "." or ".." resolved. False (error set) when
// the path does not exist.
bool plRealPath(const std::string& path, std::string& out, int& error);

// Empties the folder base/components[0]/.../components[n-1] and keeps the folder itself.
// base may be reached through symbolic links; no component below it may be one, and
// nothing inside is followed: a link is removed, never its target. Folders nested deeper
// than maxDepth below the emptied one, and folders of another file system, are not
// entered and fail the call. False (error set) when a component is missing (ENOENT), is a
// link (ELOOP) or no folder (ENOTDIR), or something could not be removed; what could be
// removed is gone then.
bool plEmptyDirectoryBeneath(const std::string& base, const std::vector<std::string>& components,
                             int maxDepth, int& error);
