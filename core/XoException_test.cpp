/*
 * Checks that copies keep text and id, and that the three types, caught as XoThrowable, can be
 * told apart by dynamic_cast.
 */
#include "core/XoException.h"

#include "core/XoMessageIds.h"

#include <gtest/gtest.h>

namespace {

TEST(XoException, TextsAndIds) {
    XoException empty;
    XoException copy(empty);
    EXPECT_TRUE(empty.message.isEmpty());
    EXPECT_TRUE(copy.message.isEmpty());

    XoException described(XoString(u"bad value"));
    XoException described2(described);
    EXPECT_EQ(described2.message, XoString(u"bad value"));

    XoBreakConnection b(zym::msg::kConnectionDropped);
    XoBreakConnection b2(b);
    EXPECT_EQ(b2.messageId, zym::msg::kConnectionDropped);
    EXPECT_TRUE(b2.message.isEmpty());
}

TEST(XoException, CaughtThroughTheRoot) {
    // The auto parameter keeps the concrete type, so throw copies the whole object instead of
    // slicing it to a base.
    auto caughtAs = [](auto thrown) -> const char* {
        try {
            throw thrown;
        } catch (const XoThrowable& t) {
            // Derived types are tested before XoException, since a cast to that base succeeds for
            // them too and would report "exception".
            if (auto* b = dynamic_cast<const XoBreakConnection*>(&t))
                return b->messageId == zym::msg::kConnectionDropped ? "break" : "break?";
            if (dynamic_cast<const XoOutOfMemory*>(&t)) return "memory";
            if (dynamic_cast<const XoException*>(&t)) return "exception";
            return "throwable";
        }
        return "none";
    };
    EXPECT_STREQ(caughtAs(XoOutOfMemory()), "memory");
    EXPECT_STREQ(caughtAs(XoBreakConnection(zym::msg::kConnectionDropped)), "break");
    EXPECT_STREQ(caughtAs(XoException()), "exception");
}

} // namespace
