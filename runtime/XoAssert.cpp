#include "runtime/XoAssert.h"

#include "runtime/XoReportSeam.h"

#include <cstdio>
#include <cstring>

void xoReportAssert(const char* file, int line) {
    const char* name = file ? file : "";
#ifdef ZYM_SOURCE_ROOT
    if (const char* hit = std::strstr(name, ZYM_SOURCE_ROOT)) name = hit + std::strlen(ZYM_SOURCE_ROOT);
#endif
    char digits[16];
    std::snprintf(digits, sizeof digits, "%d", line);
    XoReportRecord r;
    r.type = 3;
    r.category = 258;
    r.id = 0xc00004ffu;
    r.args[0] = name;
    r.args[1] = digits;
    r.argc = 2;
    r.eventLog = false;
    xoReportEvent(r);
}
