#pragma once
#include <string>

// The system's text for an error number, without a trailing line break; empty
// when the system has none.
std::string plErrorText(int code);
