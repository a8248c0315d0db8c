#include "core/XoReportSeam.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<std::string> seen;

void toRoute(const XoReportRecord& r) {
    seen.push_back("route " + std::to_string(r.id));
}
void toSink(const XoReportRecord& r) {
    seen.push_back("sink " + std::to_string(r.id));
}

} // namespace

// Records go to the installed sink, else along the route, else nowhere; installing either
// hands back the one it replaces.
TEST(XoReportSeam, SinkTakesPrecedenceOverTheRoute) {
    const XoReportSink previousSink = xoSetReportSink(nullptr);
    const XoReportSink previousRoute = xoSetReportRoute(&toRoute);
    seen.clear();
    XoReportRecord record;
    record.id = 1;
    xoReportEvent(record);
    EXPECT_EQ(xoSetReportSink(&toSink), nullptr);
    EXPECT_EQ(xoReportSink(), &toSink);
    record.id = 2;
    xoReportEvent(record);
    EXPECT_EQ(xoSetReportSink(nullptr), &toSink);
    record.id = 3;
    xoReportEvent(record);
    EXPECT_EQ(xoSetReportRoute(nullptr), &toRoute);
    record.id = 4;
    xoReportEvent(record); // dropped
    EXPECT_EQ(seen, (std::vector<std::string>{"route 1", "sink 2", "route 3"}));
    xoSetReportRoute(previousRoute);
    xoSetReportSink(previousSink);
}
