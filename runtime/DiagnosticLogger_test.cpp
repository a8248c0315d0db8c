/*
 * Checks how the logger spreads a message over the event log, sinks, standard error and the file
 * logger. Capturing doubles stand in for the outlet, the sinks and the file logger, so a test
 * sends a message and then reads back what each destination received. Except for the
 * process-logger test, each test works on an NTEventLogger of its own, with its own sinks. Console
 * echo and the message catalogue are shared by the whole process, so a test that turns echo on has
 * to turn it off again.
 */
#include "runtime/DiagnosticLogger.h"

#include "core/XoMessageIds.h"
#include "runtime/DiagnosticCapture_test.h"
#include "runtime/XoMessageCatalogue.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using diagtest::CapturingFileLogger;
using diagtest::CapturingOutlet;
using diagtest::CapturingSink;

namespace {

// An id that the catalogue has no text for.
constexpr uint32_t kUncatalogued = 0xc0000fff;

// kText's text is its one insert, so the text of a message is its argument.
InformationMessage textMessage(const char16_t* text) {
    // The type is 1 here, so a level other than 1 seen at a sink must come from the log or logTo
    // call.
    return InformationMessage(zym::msgcat::kRuntime, zym::msg::kText, text);
}

// Turns echo on for one scope. The destructor also runs when a failed ASSERT leaves the test
// early, so the static flag does not leak into later tests. It sets false rather than restoring
// the earlier value, so nested use would end echo at the inner scope.
struct EchoOn {
    EchoOn() { DiagnosticLogger::setConsoleEcho(true); }
    ~EchoOn() { DiagnosticLogger::setConsoleEcho(false); }
};

} // namespace

TEST(DiagnosticLogger, EventTypeComesFromTheMessageTypeAlone) {
    // Each case is checked twice, once on eventTypeOf directly and once through report, to show
    // that report uses the same mapping.
    struct Case {
        int32_t type;
        uint16_t eventType;
    };
    // 7 and -1 lie on either side of the known types 0 to 3 and both fall to event type 0.
    const Case cases[] = {{0, 8}, {1, 4}, {2, 2}, {3, 1}, {7, 0}, {-1, 0}};
    CapturingOutlet outlet;
    NTEventLogger logger(&outlet);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        EXPECT_EQ(NTEventLogger::eventTypeOf(c.type), c.eventType);
        // An error-severity id raised as a warning is still a warning.
        logger.report(DiagnosticMessage(c.type, 0x30000 + zym::msgcat::kAdministration,
                                        zym::msg::kNeedsServerAdmin, u"cmd"));
        // An ASSERT, because back() on an empty vector is undefined.
        ASSERT_FALSE(outlet.events().empty());
        const diagtest::Event e = outlet.events().back();
        EXPECT_EQ(e.eventType, c.eventType);
        // report was given 0x30000 plus the category; the two extra bits lie above bit 15 and must
        // be gone here.
        EXPECT_EQ(e.category, zym::msgcat::kAdministration); // low 16 bits
        EXPECT_EQ(e.id, zym::msg::kNeedsServerAdmin);
        EXPECT_EQ(e.args, std::vector<std::string>{"cmd"});
    }
}

TEST(DiagnosticLogger, ReportReachesTheEventLogAndLogNeverDoes) {
    CapturingOutlet outlet;
    CapturingFileLogger files;
    NTEventLogger logger(&outlet);
    logger.setFileLogger(&files);
    XoPtr<CapturingSink> sink(new CapturingSink);
    logger.addSink(sink);

    logger.log(textMessage(u"logged"), 3);
    EXPECT_TRUE(outlet.events().empty());

    logger.report(WarningMessage(zym::msgcat::kRuntime, zym::msg::kText, u"reported"));
    ASSERT_EQ(outlet.events().size(), 1u);

    // Both reach the sinks and the diagnostic file log; report logs at the message type.
    ASSERT_EQ(sink->lines().size(), 2u);
    EXPECT_EQ(sink->lines()[0].text, "logged");
    // The level is the 3 passed to log, although the message itself has type 1.
    EXPECT_EQ(sink->lines()[0].level, 3);
    EXPECT_EQ(sink->lines()[1].text, "reported");
    EXPECT_EQ(sink->lines()[1].level, 2);
    EXPECT_EQ(sink->lines()[1].logName, "");
    const std::vector<diagtest::Line> written = files.lines();
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(written[1].text, "reported");
    EXPECT_EQ(written[1].level, 2);
    EXPECT_EQ(written[1].category, zym::msgcat::kRuntime);
    EXPECT_EQ(written[1].code, 0x0495u);

    // With a log name, report goes on to the named log.
    logger.report(ErrorMessage(zym::msgcat::kNetworkIo, zym::msg::kText, u"named"), u"AuthAdaptor");
    EXPECT_EQ(outlet.events().size(), 2u);
    EXPECT_EQ(files.lines().back().logName, "AuthAdaptor");
    EXPECT_EQ(files.lines().back().level, 3);
    EXPECT_EQ(sink->lines().size(), 2u); // positional sinks take unnamed messages only

    // Without an outlet (no event log) the other outlets still work.
    logger.setEventLogOutlet(nullptr);
    logger.report(ErrorMessage(zym::msgcat::kRuntime, zym::msg::kText, u"quiet"));
    // The logger does not own the outlet, so it can still be read after being taken out. The count
    // stays at the two reports made while it was installed.
    EXPECT_EQ(outlet.events().size(), 2u);
    EXPECT_EQ(sink->lines().back().text, "quiet");
}

TEST(DiagnosticLogger, ConsoleEchoWritesTheTextAndALineFeed) {
    NTEventLogger logger(nullptr);
    XoPtr<CapturingSink> sink(new CapturingSink);
    logger.addSink(sink);
    {
        EchoOn on;
        // Standard error can have only one capture at a time, so each CaptureStderr is paired with
        // a GetCapturedStderr before the next begins.
        testing::internal::CaptureStderr();
        logger.log(textMessage(u"abc"), 1);
        logger.log(ErrorMessage(zym::msgcat::kRuntime, kUncatalogued, u"no text"),
                   3); // empty text: no echo
        // No sink is registered under this name, yet the text is echoed.
        logger.logTo(XoString(u"some/log"), textMessage(u"d\u00e9f"), 1);
        // U+00E9 is expected as its UTF-8 bytes C3 A9. The literal is split before the f because a
        // hex escape takes in every hex digit that follows, so "\xa9f" would be read as one
        // escape.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "abc\nd\xc3\xa9"
                                                          "f\n");
    }
    // The EchoOn scope has ended, so the same kind of call must now write nothing.
    testing::internal::CaptureStderr();
    logger.log(textMessage(u"silent"), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // The message without a text still reached the sink.
    ASSERT_EQ(sink->lines().size(), 3u);
    // The three lines come from the three log calls; the logTo message passes by a sink added by
    // position. Index 1 is thus the uncatalogued message.
    EXPECT_EQ(sink->lines()[1].text, "");
}

TEST(DiagnosticLogger, LogToFindsTheSinkByNameOrByTheApplicationFallback) {
    struct Case {
        const char16_t* registered;
        const char16_t* logName;
        bool reached;
    };
    // For "a/b/c/d/e/f" the prefix up to the fourth "/" is "a/b/c/d/", which gives the key
    // "a/b/c/d/logs/application/?". With fewer than four the prefix is empty and the key is just
    // "logs/application/?". That is why "a/b/c/d/e", which has four, misses a sink registered
    // under the bare key.
    const Case cases[] = {
        {u"AuthAdaptor", u"AuthAdaptor", true},
        {u"a/b/c/d/logs/application/?", u"a/b/c/d/e/f", true},
        {u"a/b/c/d/logs/application/?", u"a/b/c/d/", true},
        {u"a/b/c/d/logs/application/?", u"a/b/c/x/e", false},
        {u"logs/application/?", u"a/b/c", true}, // fewer than four "/"
        {u"logs/application/?", u"plain", true},
        {u"logs/application/?", u"a/b/c/d/e", false},
        {u"other", u"plain", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(XoString(c.logName).toUtf8().c_str());
        NTEventLogger logger(nullptr);
        CapturingFileLogger files;
        logger.setFileLogger(&files);
        XoPtr<CapturingSink> sink(new CapturingSink);
        logger.setSink(XoString(c.registered), sink);
        logger.logTo(XoString(c.logName), textMessage(u"t"), 2);
        // Stops the case before lines()[0] is read from an empty list.
        ASSERT_EQ(sink->lines().size(), c.reached ? 1u : 0u);
        if (c.reached) {
            // The sink is given the name the caller used, not the fallback key it was found under.
            EXPECT_EQ(sink->lines()[0].logName, XoString(c.logName).toUtf8().c_str());
            EXPECT_EQ(sink->lines()[0].level, 2);
        }
        // The file log gets the message whether or not a sink was found.
        ASSERT_EQ(files.lines().size(), 1u);
        EXPECT_EQ(files.lines()[0].logName, XoString(c.logName).toUtf8().c_str());
    }
}

// "x" has no "/", so its fallback key is "logs/application/?" and both sinks could match. Only the
// exact one may receive the message.
TEST(DiagnosticLogger, ExactNameWinsOverTheFallback) {
    NTEventLogger logger(nullptr);
    XoPtr<CapturingSink> exact(new CapturingSink), fallback(new CapturingSink);
    logger.setSink(XoString(u"logs/application/?"), fallback);
    logger.setSink(XoString(u"x"), exact);
    logger.logTo(XoString(u"x"), textMessage(u"t"), 1);
    EXPECT_EQ(exact->lines().size(), 1u);
    EXPECT_EQ(fallback->lines().size(), 0u);
}

TEST(DiagnosticLogger, SinkRegistrationKeepsFlagsAndIndices) {
    NTEventLogger logger(nullptr);
    XoPtr<CapturingSink> a(new CapturingSink), b(new CapturingSink), c(new CapturingSink);

    EXPECT_EQ(logger.setSink(XoString(u"n"), a), nullptr);
    EXPECT_TRUE(a->isRegistered());
    EXPECT_EQ(logger.setSink(XoString(u"n"), b), a); // replaced: its flag stays
    EXPECT_TRUE(a->isRegistered());
    EXPECT_TRUE(b->isRegistered());
    // Removing by a null sink hands back the removed sink and clears its flag; a second removal
    // finds nothing and returns null.
    EXPECT_EQ(logger.setSink(XoString(u"n"), nullptr), b);
    EXPECT_FALSE(b->isRegistered());
    EXPECT_EQ(logger.setSink(XoString(u"n"), nullptr), nullptr);

    EXPECT_EQ(logger.addSink(a), 0);
    // A null sink still takes up index 1, so the next one gets 2.
    EXPECT_EQ(logger.addSink(nullptr), 1);
    EXPECT_EQ(logger.addSink(c), 2);
    EXPECT_TRUE(c->isRegistered());
    // With three entries the valid indices are 0 to 2; 3 and -1 fall just outside and must change
    // nothing.
    logger.removeSink(3);
    logger.removeSink(-1);
    EXPECT_TRUE(c->isRegistered());
    logger.removeSink(0);
    EXPECT_FALSE(a->isRegistered());
    logger.log(textMessage(u"t"), 1);
    EXPECT_EQ(a->lines().size(), 0u);
    EXPECT_EQ(c->lines().size(), 1u); // index 2 still names c
    // The emptied index 0 is not reused; the new entry goes to the end.
    EXPECT_EQ(logger.addSink(a), 3);

    logger.setSink(XoString(u"m"), b);
    logger.removeAllSinks();
    EXPECT_TRUE(b->isRegistered()); // flags are left alone
    logger.log(textMessage(u"t"), 1);
    EXPECT_EQ(c->lines().size(), 1u);
    // The registry is gone for good, so this registers nothing and the logTo below reaches neither
    // a nor b.
    EXPECT_EQ(logger.setSink(XoString(u"m"), a), nullptr);
    logger.logTo(XoString(u"m"), textMessage(u"t"), 1);
    EXPECT_EQ(a->lines().size(), 0u);
    EXPECT_EQ(b->lines().size(), 0u);
}

TEST(DiagnosticLogger, SinkMayLogFromItsWrite) {
    // A sink that logs to its own logger from inside write, with a depth limit that ends the
    // recursion.
    struct Relay : DiagnosticLoggerSink {
        NTEventLogger* logger = nullptr;
        int depth = 0;
        int calls = 0;
        void write(const XoString&, const char16_t*, int32_t) override {
            ++calls;
            // The outer write sees depth 0 and logs, the nested one sees 1 and logs, and the third
            // sees 2 and stops. One message therefore makes three calls, and the decrements bring
            // depth back to 0 for the next message.
            if (depth++ < 2)
                logger->log(InformationMessage(zym::msgcat::kRuntime, zym::msg::kText, u"again"),
                            1);
            --depth;
        }
    };
    NTEventLogger logger(nullptr);
    XoPtr<Relay> relay(new Relay);
    relay->logger = &logger;
    logger.addSink(relay);
    logger.setSink(XoString(u"n"), relay);
    logger.log(textMessage(u"t"), 1);
    EXPECT_EQ(relay->calls, 3);
    // The relay is reached by name first; its nested log calls then reach it by position, which
    // adds three calls again.
    logger.logTo(XoString(u"n"), textMessage(u"t"), 1);
    EXPECT_EQ(relay->calls, 6);
}

TEST(DiagnosticLogger, ForwardsToTheInstalledFileLogger) {
    NTEventLogger logger(nullptr);
    CapturingFileLogger files;
    // The built-in null file logger is reported as a null pointer, so a caller can pass the result
    // back to setFileLogger to restore it.
    EXPECT_EQ(logger.setFileLogger(&files), nullptr);
    logger.setUtc(true);
    EXPECT_TRUE(logger.isUtc());
    EXPECT_EQ(logger.setFileLogger(nullptr), &files);
    // The null file logger answers the defaults and keeps nothing.
    logger.setUtc(true);
    EXPECT_FALSE(logger.isUtc());
    EXPECT_TRUE(logger.isDiagnosticEnabled());
    XoString field(u"a b");
    // Even with force set, the null file logger leaves the text alone and returns false.
    EXPECT_FALSE(logger.quoteField(field, true));
    EXPECT_EQ(field, XoString(u"a b"));
}

TEST(DiagnosticLogger, ProcessLoggerIsCreatedOnce) {
    // Each thread writes only its own element and the array is read after all joins, so it needs
    // no lock.
    NTEventLogger* seen[8] = {};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&seen, i] { seen[i] = DiagnosticLogger::getLogger(); });
    for (std::thread& t : threads)
        t.join();
    ASSERT_NE(seen[0], nullptr);
    for (NTEventLogger* p : seen)
        EXPECT_EQ(p, seen[0]);
}

TEST(DiagnosticLogger, SystemErrorTextEndsInTheCode) {
    NTEventLogger logger(nullptr);
    EXPECT_EQ(diagtest::utf8(logger.getSystemErrorText(2)), std::string(std::strerror(2)) + " 2");
    // Sets the calling thread's last system error, which getLastErrorText is expected to pick up.
    errno = ENOENT;
    EXPECT_EQ(diagtest::utf8(logger.getLastErrorText()),
              std::string(std::strerror(ENOENT)) + " " + std::to_string(ENOENT));
    const std::string unknown = diagtest::utf8(logger.getSystemErrorText(99999));
    // " 99999" is six characters, so a longer result means that some text stands before the blank
    // even for this number.
    EXPECT_GT(unknown.size(), 6u);
    EXPECT_EQ(unknown.substr(unknown.size() - 6), " 99999");
}

TEST(DiagnosticLogger, MessageFileIsTheShippedCatalogue) {
    NTEventLogger logger(nullptr);
    // Loads the file from the returned path directly, so the test covers the path itself and not
    // the catalogue that messages share.
    NTResourceMap catalogue(logger.getMessageFilePath());
    EXPECT_TRUE(catalogue.isLoaded());
    EXPECT_FALSE(catalogue.text(zym::msg::kInternalCheckFailed).isEmpty());
}
