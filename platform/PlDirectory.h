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
