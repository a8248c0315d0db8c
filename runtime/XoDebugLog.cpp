/*
 * Opens the log in append mode, writes one line and closes it again on each call, so no file
 * handle is kept between entries.
 */
#include "runtime/XoDebugLog.h"

#include "core/XoTextUtils.h"
#include "platform/PlThread.h"
#include "runtime/XoFileUtils.h"
#include "runtime/XoTimeValue.h"

void xoWriteDebugLog(const XoString& text) {
    FILE* file = xoFOpen(XoString(kXoDebugLogPath), u"a");
    if (!file) return;
    const XoString stamp = zym::util::XoTimeValue(xoNow()).format(u"%Y-%m-%d %X >");
    xoFprintf(file, u"%8.8d %S %S\n", static_cast<int>(plCurrentProcessId()), stamp.c_str(),
              text.c_str());
    xoFClose(file);
}
