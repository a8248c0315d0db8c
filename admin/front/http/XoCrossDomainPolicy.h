#pragma once
#include "config/XoConfigNode.h"

#include <vector>

// The built-in policy: every domain may connect (187 characters, LF line ends).
extern const char kBuiltInCrossDomainPolicy[];

// Fills bytes with the cross-domain policy followed by one 0 byte: the file that
// CrossDomainPath of the AdminServer node names (CR LF read as LF, at most
// kMaxCrossDomainPolicyBytes of it), else the built-in policy. A missing element, an
// empty path and a missing, unreadable or empty file leave the built-in policy.
void readCrossDomainPolicy(const XoConfigNodePtr& adminServer, std::vector<char>& bytes);

inline constexpr size_t kMaxCrossDomainPolicyBytes = 1 << 20;
