/*
 * Produces the cross-domain policy as zero-terminated bytes, from the configured file or else from
 * the built-in text. The built-in policy goes in first, so each early return leaves a complete
 * answer, and it is cleared once the file has opened and proved not to be empty. The file is then
 * copied block by block.
 */
#include "admin/front/http/XoCrossDomainPolicy.h"

#include <cstdio>
#include <cstring>

const char kBuiltInCrossDomainPolicy[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n"
    "<cross-domain-policy>\n"
    "    <allow-access-from domain=\"*\"/>\n"
    "    <site-control permitted-cross-domain-policies=\"master-only\"/>\n"
    "</cross-domain-policy>\n";
// The size counts the closing zero, 187 + 1, and the insert below copies that zero too.
static_assert(sizeof kBuiltInCrossDomainPolicy == 188);

void readCrossDomainPolicy(const XoConfigNodePtr& adminServer, std::vector<char>& bytes) {
    bytes.insert(bytes.end(), kBuiltInCrossDomainPolicy,
                 kBuiltInCrossDomainPolicy + sizeof kBuiltInCrossDomainPolicy);
    if (!adminServer) return;
    XoConfigNodePtr node = getConfigChild(adminServer, XoString(u"CrossDomainPath"));
    if (!node) return;
    XoString path;
    readConfigString(node, path);
    if (path.isEmpty()) return;
    FILE* file = std::fopen(path.toUtf8().c_str(), "rb");
    if (!file) return;
    if (std::fseek(file, 0, SEEK_END) != 0 || std::ftell(file) <= 0 ||
        std::fseek(file, 0, SEEK_SET) != 0) {
        std::fclose(file);
        return;
    }
    bytes.clear();
    char block[1024];
    bool carriedCr = false; // a CR at the end of the previous block
    size_t total = 0;
    for (;;) {
        size_t n = std::fread(block, 1, sizeof block, file);
        if (n == 0) break;
        for (size_t i = 0; i < n && total < kMaxCrossDomainPolicyBytes; ++i) {
            char c = block[i];
            // A CR is held back until the next byte shows whether it belongs to a pair: CR LF
            // gives LF, while CR CR LF gives CR LF, because the first CR is not followed by LF.
            if (carriedCr) {
                carriedCr = false;
                if (c != '\n') {
                    bytes.push_back('\r');
                    ++total;
                }
            }
            if (c == '\r') {
                carriedCr = true;
                continue;
            }
            bytes.push_back(c);
            ++total;
        }
        if (total >= kMaxCrossDomainPolicyBytes) break;
    }
    if (carriedCr && total < kMaxCrossDomainPolicyBytes) bytes.push_back('\r');
    bytes.push_back('\0');
    std::fclose(file);
}
