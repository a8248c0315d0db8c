#include "runtime/XoGlobals.h"

#include "core/XoMessageIds.h"
#include <gtest/gtest.h>

TEST(XoGlobals, NameConstants) {
    const XoProcessGlobals& g = xoGlobals();
    EXPECT_TRUE(g.distributionNames[5] == u"5 (unknown)");
    EXPECT_TRUE(g.scopeLevelNames[0] == u"0 (unknown)");
    EXPECT_TRUE(g.scopeLevelNames[1] == u"1 (unknown)");
    EXPECT_TRUE(g.optionKeys[kOptNoLimit] == u"MAV_NOLIMIT");
    EXPECT_TRUE(g.optionNames[kOptNoLimit] == u"-nolimit");
    EXPECT_TRUE(g.serverConfigKeys[kMaxFiberThreads] == u"MaxFIberThreads");
    EXPECT_TRUE(g.serverConfigKeys[kProcVMSizeMonitorInterval] == u"ProcVMSizeMonitorInterval");
    EXPECT_TRUE(g.reservedNames[kMavRegistryQueue] == u"__MAV_REGISTRY__");
    EXPECT_TRUE(g.configFiles[kSubstitutionXml] == u"Substitution.xml");
    EXPECT_TRUE(g.scopeSeparators[kSepAll] == u":|>");
}
