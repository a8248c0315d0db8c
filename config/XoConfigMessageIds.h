#pragma once
#include <cstdint>

// Message ids and categories reported by the server configuration and statistics layer.

constexpr uint32_t kXoCategoryRuntime = 258;

// The server configuration file does not exist; argument: its path.
constexpr uint32_t kXoMsgConfigFileMissing = 0xc0000460u;
// A configuration file exists but does not load; argument: its file name.
constexpr uint32_t kXoMsgConfigFileInvalid = 0xc0000461u;
