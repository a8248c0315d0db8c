#pragma once

// Non-fatal check: logs error 0xc00004ff (category 258) with the source file and line
// through the report seam (xoReportEvent; never to the event log); the code after the
// check runs on.
// A file name inside the source tree is reported relative to the tree's root.
void xoReportAssert(const char* file, int line);

#define XO_CHECK(cond) ((cond) ? (void)0 : xoReportAssert(__FILE__, __LINE__))
