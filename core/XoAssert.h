#pragma once

// Non-fatal check: logs error kInternalCheckFailed (category kRuntime) with the source file
// and line through the report seam (xoReportEvent; never to the event log); the code after
// the check runs on. The build maps the source tree's root out of file names, so a file
// inside the tree is reported relative to it.
void xoReportAssert(const char* file, int line);

#define XO_CHECK(cond) ((cond) ? (void)0 : xoReportAssert(__FILE__, __LINE__))
