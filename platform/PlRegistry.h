#pragma once
#include <cstdint>
#include <string>
#include <vector>

// The registry: text values kept by key path ("Software\Maker\Product\1\name") and value
// name, both compared ignoring ASCII case, in the file "registry" under the state folder.
// One value a line: key, name, type and data separated by tabs, each field with "\",
// tab, CR and LF written as "\\", "\t", "\r" and "\n". Writers take an exclusive flock on
// "registry.lock", readers a shared one; a change is written to a temporary file, flushed
// and renamed over the old one. The folder is made with mode 0700, the files with 0600.
// The file is read as hostile: it is bounded in size and malformed lines are skipped.

constexpr uint32_t kPlRegSz = 1;
constexpr uint32_t kPlRegExpandSz = 2;
// Largest registry file read or written.
constexpr size_t kPlRegistryMaxFile = 1u << 20;

// The state folder: the one set by plSetStateDirectory, else the variable ZYM_STATE_DIR,
// else $XDG_STATE_HOME/zym, else $HOME/.local/state/zym, else /var/lib/zym.
std::string plStateDirectory();
// An empty path goes back to the default.
void plSetStateDirectory(const std::string& path);

// The value's data and type; false when the key or the value does not exist or the file
// cannot be read.
bool plRegistryRead(const std::string& key, const std::string& name, std::string& data,
                    uint32_t& type);
// Creates or replaces the value (and so its key); false when it could not be stored.
bool plRegistryWrite(const std::string& key, const std::string& name, uint32_t type,
                     const std::string& data);
// Removes the key with its values and every key below it; false when there was none or
// the file could not be rewritten.
bool plRegistryDeleteKey(const std::string& key);
// The names of the keys right below key, in the order the file first names them; false
// when key does not exist (no value at or below it) or the file cannot be read.
bool plRegistryListSubkeys(const std::string& key, std::vector<std::string>& subkeys);
