#include "runtime/XoGlobals.h"

#include <gtest/gtest.h>

TEST(XoGlobals, NameConstants) {
    const XoProcessGlobals& g = xoGlobals();
    EXPECT_EQ(g.distributionNames[5], u"5 (unknown)");
    EXPECT_EQ(g.scopeLevelNames[0], u"0 (unknown)");
    EXPECT_EQ(g.scopeLevelNames[1], u"1 (unknown)");
    EXPECT_EQ(g.optionKeys[kOptNoLimit], u"MAV_NOLIMIT");
    EXPECT_EQ(g.optionNames[kOptNoLimit], u"-nolimit");
    EXPECT_EQ(g.serverConfigKeys[kMaxFiberThreads], u"MaxFIberThreads");
    EXPECT_EQ(g.serverConfigKeys[kProcVMSizeMonitorInterval], u"ProcVMSizeMonitorInterval");
    EXPECT_EQ(g.reservedNames[kMavRegistryQueue], u"__MAV_REGISTRY__");
    EXPECT_EQ(g.configFiles[kSubstitutionXml], u"Substitution.xml");
    EXPECT_EQ(g.scopeSeparators[kSepAll], u":|>");
}
