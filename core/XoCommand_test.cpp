/*
 * Checks the command class against literal wire bytes, in both directions and in both encodings.
 * Expected bodies are written as hex with quoted text and compared through show, while the helpers
 * bodyOf and messageOf move bytes between messages and plain arrays. Most cases build a command,
 * encode it and decode it again; others feed handmade bodies to reach layouts the encoder does not
 * produce. Where a report is expected, a ReportCapture is created before the call that triggers
 * it.
 */
#include "core/XoCommand.h"

#include "core/XoAmfTestSupport_test.h"
#include "core/XoException.h"
#include "core/XoMessage.h"
#include "core/XoMessageIds.h"
#include "core/XoTestSupport_test.h"

#include <gtest/gtest.h>

using namespace amftest;

namespace {

Bytes bodyOf(const XoMessagePtr& m) {
    return Bytes(m->getPayloadData(), m->getPayloadData() + m->getSize());
}

// Stream id and timestamp are not set, since decoding depends only on the type and the body.
XoMessagePtr messageOf(int type, const Bytes& body) {
    XoMessagePtr m;
    m->setType(uint8_t(type));
    m->append(body.data(), uint32_t(body.size()));
    return m;
}

// A typical connect: command object and two string arguments.
XoCommand* makeConnect() {
    XoCommand* c = new XoCommand();
    c->setName("connect");
    c->setTransactionId(XoAmfValue(1));
    c->addObjectProperty("app", XoAmfValue("admin"));
    c->addObjectProperty("objectEncoding", XoAmfValue(0));
    c->addArg(XoAmfValue("user"));
    c->addArg(XoAmfValue("secret"));
    return c;
}

// In AMF0, 02 starts a string with a two-byte length, 00 a number held as an eight-byte double,
// and 03 an object closed by 0000 09. The transaction id 1 is therefore 00 3FF0000000000000, and
// 'objectEncoding' has length 000E, 14.
const char* kConnectBody =
    "02 0007 'connect' 00 3FF0000000000000 "
    "03 0003 'app' 02 0005 'admin' 000E 'objectEncoding' 00 0000000000000000 "
    "0000 09 02 0004 'user' 02 0006 'secret'";

} // namespace

TEST(XoCommand, DefaultResultBytes) {
    XoCommand amf0;
    XoMessagePtr m = amf0.toMessage();
    EXPECT_EQ(m->getType(), 20);
    EXPECT_EQ(m->getStreamId(), 0u);
    EXPECT_EQ(m->getTimestamp(), 0u);
    // The closing 05 is the null command object. It is written even though nothing was set,
    // because the default constructor makes it null rather than undefined.
    EXPECT_EQ(show(bodyOf(m)), show(hex("02 0007 '_result' 00 0000000000000000 05")));

    XoCommand amf3;
    amf3.setObjectEncoding(3);
    XoMessagePtr m3 = amf3.toMessage();
    EXPECT_EQ(m3->getType(), 17);
    EXPECT_EQ(show(bodyOf(m3)), show(hex("00 02 0007 '_result' 00 0000000000000000 05")));

    XoCommand data;
    data.addArg(XoAmfValue(true));
    EXPECT_EQ(data.toDataMessage()->getType(), 18);
    XoCommand data3;
    data3.setObjectEncoding(3);
    XoMessagePtr d3 = data3.toDataMessage();
    EXPECT_EQ(d3->getType(), 15);
    // With no arguments only the 0 byte and the name remain: a data message carries neither
    // transaction id nor command object.
    EXPECT_EQ(show(bodyOf(d3)), show(hex("00 02 0007 '_result'")));
}

TEST(XoCommand, ConnectRoundTrip) {
    std::unique_ptr<XoCommand> c(makeConnect());
    XoMessagePtr m = c->toMessage();
    EXPECT_EQ(show(bodyOf(m)), show(hex(kConnectBody)));

    XoCommand d(zym::SingleMessagePtr(m.get()), true);
    EXPECT_EQ(d.getCommandCode(), XoCommand::kConnect);
    EXPECT_STREQ(d.getName().getString(), "connect");
    EXPECT_EQ(d.getTransactionId().toInt(), 1);
    // The property was stored as "app"; asking for "APP" shows that the lookup ignores case.
    EXPECT_STREQ(d.getCommandObject().getDataArray()->getValue("APP").getString(), "admin");
    ASSERT_EQ(d.getArgCount(), 2);
    EXPECT_STREQ(d.getArg(1).getString(), "secret");
    // Index 2 equals the argument count, the first index that has to give the shared undefined
    // value.
    EXPECT_EQ(d.getArg(2).getType(), XoAmfValue::kUndefined);
    EXPECT_EQ(d.getObjectEncoding(), 0);

    XoCommand copy(d);
    EXPECT_TRUE(copy.isWriter());
    // Getting the original bytes from the copy shows that all four decoded parts were carried over
    // and that writing starts in an empty buffer.
    EXPECT_EQ(show(bodyOf(copy.toMessage())), show(hex(kConnectBody)));
}

TEST(XoCommand, CommandCodes) {
    const char* names[] = {
        "",           "@getStats",   "closeStream", "connect",      "createStream", "deleteStream",
        "initStream", "loadSegment", "onMCastJoin", "onStatus",     "pause",        "pauseRaw",
        "play",       "play2",       "publish",     "receiveAudio", "receiveVideo", "seek"};
    // The list repeats the table in the same order, so inserting a name must shift the table, the
    // Code enum and this list together.
    for (int i = 0; i < int(std::size(names)); ++i)
        EXPECT_EQ(XoCommand::lookupCode(names[i]), i) << names[i];
    EXPECT_EQ(XoCommand::lookupCode("CONNECT"), 3);
    EXPECT_EQ(XoCommand::lookupCode("PlAy2"), 13);
    EXPECT_EQ(XoCommand::lookupCode("connectx"), 0);
    EXPECT_EQ(XoCommand::lookupCode("_result"), 0);
    // The explicit length 9 keeps the 0 byte and the "x" in the view. A plain C string would end
    // after seven characters and match "connect"; here only "@getStats" has the same length, and
    // its first character differs.
    EXPECT_EQ(XoCommand::lookupCode(std::string_view("connect\0x", 9)), 0);
}

TEST(XoCommand, BodyLayoutsByType) {
    // A command body with only a name.
    XoCommand onlyName(zym::SingleMessagePtr(messageOf(20, hex("02 0004 'play'")).get()), true);
    // The body ends after the name, so the transaction id stays undefined; it is not turned into 0
    // as in a data body.
    EXPECT_EQ(onlyName.getCommandCode(), XoCommand::kPlay);
    EXPECT_EQ(onlyName.getTransactionId().getType(), XoAmfValue::kUndefined);
    EXPECT_EQ(onlyName.getCommandObject().getType(), XoAmfValue::kUndefined);

    // A data body: transaction id 0 and every further value an argument.
    XoCommand data(zym::SingleMessagePtr(messageOf(18, hex("02 0001 'x' 05 01 01")).get()), true);
    // The body holds null (05) and the boolean true (01 01) after the name. Neither is taken for a
    // transaction id, so both become arguments.
    EXPECT_EQ(data.getTransactionId().getType(), XoAmfValue::kNumber);
    EXPECT_EQ(data.getArgCount(), 2);

    // AMF3 bodies skip their 0 byte.
    XoCommand amf3(zym::SingleMessagePtr(messageOf(17, hex("00 02 0001 'x' 00 4000000000000000 05 "
                                                           "11 04 07"))
                                             .get()),
                   true);
    // The values are AMF0 until the marker 11 switches a single value to AMF3, where 04 07 is the
    // integer 7.
    EXPECT_EQ(amf3.getTransactionId().toInt(), 2);
    ASSERT_EQ(amf3.getArgCount(), 1);
    EXPECT_EQ(amf3.getArg(0).toInt(), 7);

    // Unknown types are reported; name and arguments are still read.
    xotest::ReportCapture capture;
    XoCommand shared(zym::SingleMessagePtr(messageOf(16, hex("00 02 0001 's' 05")).get()), true);
    EXPECT_EQ(capture.count(zym::msg::kInternalCheckFailed, "XoCommand", "85"), 1);
    EXPECT_STREQ(shared.getName().getString(), "s");
    // Type 16 is not treated as a command, so the null after the name is read as an argument
    // instead of a transaction id.
    EXPECT_EQ(shared.getArgCount(), 1);

    // Raw bytes: an AMF3 body must start with 0.
    Bytes raw = hex("01 02 0001 'x'");
    XoCommand refused(17, raw.data(), int(raw.size()), true);
    // The first byte is 1, so the constructor returns before decode and even the valid name behind
    // it is not read.
    EXPECT_EQ(refused.getName().getType(), XoAmfValue::kUndefined);
    EXPECT_EQ(refused.getArgCount(), 0);
    raw[0] = 0;
    XoCommand accepted(15, raw.data(), int(raw.size()), true);
    EXPECT_STREQ(accepted.getName().getString(), "x");
}

TEST(XoCommand, IpcBodiesAndReferencesAcrossArguments) {
    XoCommand w;
    w.setName("notify");
    XoAmfValue shared = object({{"k", XoAmfValue(1)}});
    w.addArg(shared);
    w.addArg(shared);
    w.writeNameAndArgs();
    Bytes body = written(w);
    // The second argument is the same container as the first, so it is written as 07 0000, a
    // reference to object 0 of this body, instead of being repeated.
    EXPECT_EQ(show(body), show(hex("02 0006 'notify' 03 0001 'k' 00 3FF0000000000000 0000 09 07 "
                                   "0000")));
    // An IPC body has no leading byte, which is why it is decoded as type 18 and not 15.
    XoCommand r(18, body.data(), int(body.size()), true);
    ASSERT_EQ(r.getArgCount(), 2);
    EXPECT_EQ(r.getArg(1).getDataArray(), r.getArg(0).getDataArray());
    // Once decoded, the reader holds none of its containers: only the two arguments do.
    EXPECT_EQ(r.getArg(0).getDataArray()->getRefCount(), 2);
    // Copying a value shares its container, so the count rises from 2 to 3.
    XoAmfValue kept = r.getArg(0);
    EXPECT_EQ(kept.getDataArray()->getRefCount(), 3);
}

TEST(XoCommand, StatusObjects) {
    struct Case {
        const char* description;
        const char* details;
        std::vector<std::string> names;
    };
    // The first two cases differ only in details: null leaves the property out, while an empty
    // string is still added. An empty description is left out in both.
    const Case cases[] = {
        {"", nullptr, {"level", "code"}},
        {"", "", {"level", "code", "details"}},
        {"why", "more", {"level", "code", "description", "details"}},
    };
    for (const Case& c : cases) {
        XoCommand s;
        s.setName("onStatus");
        s.addStatus(XoUtf8String("status"), XoUtf8String("NetConnection.Connect.Success"),
                    XoUtf8String(c.description), c.details);
        XoDataArray* status = s.getArg(0).getDataArray();
        ASSERT_NE(status, nullptr);
        EXPECT_EQ(s.getArg(0).getType(), XoAmfValue::kObject);
        ASSERT_EQ(status->count(), int(c.names.size()));
        // Comparing by position also fixes the order in which addStatus appends the properties.
        for (size_t i = 0; i < c.names.size(); ++i)
            EXPECT_STREQ(status->getName(unsigned(i)).c_str(), c.names[i].c_str());
    }
}

TEST(XoCommand, PropertyBuilders) {
    XoCommand c;
    c.addArgEcmaProperty("a", XoAmfValue(1));
    EXPECT_EQ(c.getArg(0).getType(), XoAmfValue::kEcmaArray);
    c.addObjectProperty("o", XoAmfValue(2));
    EXPECT_EQ(c.getCommandObject().getType(), XoAmfValue::kObject);

    xotest::ReportCapture capture;
    XoCommand bad;
    // A number has no container to append to, so both builders must report and drop the property.
    // The differing values 250 and 270 show which builder reported.
    bad.addArg(XoAmfValue(5));
    bad.addArgProperty("x", XoAmfValue(1));
    bad.addArgEcmaProperty("x", XoAmfValue(1));
    EXPECT_EQ(capture.count(zym::msg::kInternalCheckFailed, "XoCommand", "250"), 1);
    EXPECT_EQ(capture.count(zym::msg::kInternalCheckFailed, "XoCommand", "270"), 1);
    bad.clearArgs();
    EXPECT_EQ(bad.getArgCount(), 0);
}

// Every prefix of a valid command decodes or is refused cleanly, in both modes.
TEST(XoCommand, TruncationAtEveryByte) {
    std::unique_ptr<XoCommand> amf0(makeConnect());
    std::unique_ptr<XoCommand> amf3(makeConnect());
    amf3->setObjectEncoding(3);
    // Nested containers and a date make the AMF3 body longer and more varied, so cuts also fall
    // inside inner values.
    amf3->addArg(container(XoAmfValue::kEcmaArray,
                           {{"list", container(10, {{"", XoAmfValue(1.5)}, {"", XoAmfValue("s")}})},
                            {"when", XoAmfValue(2.0, 0)}}));
    amf3->addArg(container(17, {{"constructor", XoAmfValue("T")}, {"x", XoAmfValue(1)}}));
    for (XoCommand* c : {amf0.get(), amf3.get()}) {
        XoMessagePtr m = c->toMessage();
        Bytes body = bodyOf(m);
        int type = m->getType();
        xotest::ReportCapture capture;
        // The bounds are inclusive: n = 0 is an empty body, and the last round is the whole
        // command that must decode in full.
        for (size_t n = 0; n <= body.size(); ++n) {
            // The prefix gets its own array, so a read past its end cannot quietly find the
            // remaining valid bytes.
            Bytes prefix(body.begin(), body.begin() + long(n));
            try {
                XoCommand d(type, prefix.data(), int(prefix.size()), true);
                // A cut between two values is no error: the first 10 bytes of the AMF0 body are
                // exactly the string "connect" and decode as a command with only a name. Other
                // cuts have to throw.
                EXPECT_FALSE(d.hasError());
            } catch (const XoBreakConnection& e) {
                EXPECT_EQ(e.messageId, zym::msg::kConnectionDropped);
            }
            // Without throwing, an underrun shows only in the error flag. For shorter prefixes it
            // is enough that construction returns; the result is checked for the full body.
            XoCommand lenient(zym::SingleMessagePtr(messageOf(type, prefix).get()), false);
            if (n == body.size()) {
                EXPECT_FALSE(lenient.hasError());
                EXPECT_EQ(lenient.getArgCount(), c->getArgCount());
            }
        }
    }
}
