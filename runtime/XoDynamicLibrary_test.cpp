/*
 * Calls a function found by name in the C library, then checks that a load that fails leaves no
 * module and a non-empty error text.
 */
#include "runtime/XoDynamicLibrary.h"

#include <gtest/gtest.h>

#include <cstddef>

TEST(XoDynamicLibrary, LoadsFromTheSystemFoldersAndFindsFunctions) {
    XoDynamicLibrary lib;
    EXPECT_EQ(lib.getSymbol(XoString(u"strlen")), nullptr); // nothing loaded
    EXPECT_TRUE(lib.getLastError().isEmpty());

    ASSERT_TRUE(lib.load(XoString(u"libc.so.6"), false));
    using Length = size_t (*)(const char*);
    auto length = reinterpret_cast<Length>(lib.getSymbol(XoString(u"strlen")));
    ASSERT_NE(length, nullptr);
    EXPECT_EQ(length("four"), 4u);
    EXPECT_TRUE(lib.getLastError().isEmpty());

    // A failed look-up sets the error text, with the name in it, but the library stays loaded.
    EXPECT_EQ(lib.getSymbol(XoString(u"zym_no_such_function")), nullptr);
    EXPECT_GE(lib.getLastError().find(u"zym_no_such_function"), 0);

    EXPECT_TRUE(lib.unload());
    // The second call finds nothing loaded and still returns true.
    EXPECT_TRUE(lib.unload());
    EXPECT_FALSE(lib.isLoaded());
}

TEST(XoDynamicLibrary, FailuresKeepTheSystemText) {
    struct Case {
        const char16_t* name;
        bool fullPath;
    };
    // The last two names point at a library that exists, but without fullPath the separator alone
    // gets them refused.
    const Case cases[] = {
        {u"libzym-missing.so.9", false},
        {u"/no/such/dir/libzym.so", true},
        {u"sub/libc.so.6", false},
        {u"../libc.so.6", false},
    };
    for (const Case& c : cases) {
        XoDynamicLibrary lib;
        EXPECT_FALSE(lib.load(XoString(c.name), c.fullPath));
        EXPECT_FALSE(lib.isLoaded());
        EXPECT_FALSE(lib.getLastError().isEmpty());
    }
}
