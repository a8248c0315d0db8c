// The AMF0 codec against librtmp's C encoder and decoder.
#include "tools/sounder/engine/Amf0Stream.h"

#include <gtest/gtest.h>
#include <librtmp/amf.h>

#include <cstring>
#include <string>
#include <vector>

using namespace sounder;

namespace {

// Borrows the string's bytes without copying, so the string must outlive the AVal. The cast is
// there because AVal holds a plain char pointer.
AVal aval(const std::string& s) {
    return AVal{const_cast<char*>(s.data()), static_cast<int>(s.size())};
}

// The value starts zeroed and the caller fills the union member that fits the type. The name is
// borrowed through aval, which is why the names that get written are static strings.
AMFObjectProperty property(const std::string& name, AMFDataType type) {
    AMFObjectProperty p{};
    p.p_name = aval(name);
    p.p_type = type;
    return p;
}

TEST(LibrtmpAmf0, DecodesWhatAmfEncodeWrites) {
    static const std::string kName = "name", kNumber = "number", kFlag = "flag", kText = "text",
                             kNothing = "nothing", kInner = "inner", kArray = "array",
                             kList = "list", kLong = "long", kDeep = "deep";
    // Longer than the 65535 bytes a 16-bit length can state, so this text has to travel as an AMF0
    // long string with a 32-bit length.
    std::string longText(70000, 'L');
    std::string hello = "héllo wörld";

    // Built from the innermost object outwards: an AMFObject is only a count and a pointer, so
    // each array must stay alive until the encoding is done.
    AMFObjectProperty deep[1] = {property(kDeep, AMF_NUMBER)};
    deep[0].p_vu.p_number = -0.5;
    AMFObjectProperty inner[2] = {property(kText, AMF_STRING), property(kInner, AMF_OBJECT)};
    inner[0].p_vu.p_aval = aval(hello);
    inner[1].p_vu.p_object = AMFObject{1, deep};
    AMFObjectProperty array[2] = {property(kNumber, AMF_NUMBER), property(kFlag, AMF_BOOLEAN)};
    array[0].p_vu.p_number = 1e300;
    // librtmp keeps a boolean in the number member; anything but 0 is written as true.
    array[1].p_vu.p_number = 1;
    AMFObjectProperty list[3] = {property("", AMF_NUMBER), property("", AMF_STRING),
                                 property("", AMF_NULL)};
    list[0].p_vu.p_number = 42;
    list[1].p_vu.p_aval = aval(kName);
    // No named null (librtmp writes a null property without its name) and no undefined
    // (librtmp refuses to write it).
    AMFObjectProperty top[8] = {property(kNumber, AMF_NUMBER),     property(kFlag, AMF_BOOLEAN),
                                property(kText, AMF_STRING),       property(kNothing, AMF_STRING),
                                property(kInner, AMF_OBJECT),      property(kArray, AMF_ECMA_ARRAY),
                                property(kList, AMF_STRICT_ARRAY), property(kLong, AMF_STRING)};
    top[0].p_vu.p_number = 3.25;
    top[1].p_vu.p_number = 0;
    top[2].p_vu.p_aval = aval(kName);
    // A string property without text is written as an empty string, so it must come back with
    // length 0.
    top[3].p_vu.p_aval = AVal{nullptr, 0};
    top[4].p_vu.p_object = AMFObject{2, inner};
    top[5].p_vu.p_object = AMFObject{2, array};
    top[6].p_vu.p_object = AMFObject{3, list};
    top[7].p_vu.p_aval = aval(longText);
    AMFObject object{8, top};

    std::vector<char> buffer(200000);
    // Returns the position after the last byte written, or null when the buffer is too small.
    // 200000 bytes leave ample room around the 70000 character text.
    char* end = AMF_Encode(&object, buffer.data(), buffer.data() + buffer.size());
    ASSERT_NE(end, nullptr);
    size_t size = static_cast<size_t>(end - buffer.data());
    const auto* bytes = reinterpret_cast<const uint8_t*>(buffer.data());

    Amf0Stream in(bytes, size);
    Amf0Value value;
    EXPECT_EQ(in.serialize(value), 3);
    EXPECT_FALSE(in.error());
    // Nothing may be left over: a misread length or a missed end marker inside a nested object
    // would leave the position elsewhere.
    EXPECT_EQ(in.position(), size);
    const Amf0Object* o = value.container();
    ASSERT_NE(o, nullptr);
    ASSERT_EQ(o->count(), 8u);
    EXPECT_STREQ(o->nameAt(0), "number");
    EXPECT_EQ(o->valueAt(0)->number(), 3.25);
    EXPECT_EQ(o->valueAt(1)->kind(), Amf0Value::Boolean);
    EXPECT_FALSE(o->valueAt(1)->boolean());
    EXPECT_STREQ(o->valueAt(2)->stringText(), "name");
    EXPECT_EQ(o->valueAt(3)->stringLength(), 0);
    const Amf0Object* in1 = o->valueAt(4)->container();
    ASSERT_NE(in1, nullptr);
    EXPECT_EQ(o->valueAt(4)->kind(), Amf0Value::Object);
    EXPECT_EQ(std::string(in1->valueAt(0)->stringText()), hello);
    ASSERT_NE(in1->valueAt(1)->container(), nullptr);
    EXPECT_EQ(in1->valueAt(1)->container()->find("deep")->number(), -0.5);
    EXPECT_EQ(o->valueAt(5)->kind(), Amf0Value::EcmaArray);
    EXPECT_EQ(o->valueAt(5)->container()->find("number")->number(), 1e300);
    EXPECT_TRUE(o->valueAt(5)->container()->find("flag")->boolean());
    EXPECT_EQ(o->valueAt(6)->kind(), Amf0Value::StrictArray);
    const Amf0Object* l = o->valueAt(6)->container();
    ASSERT_EQ(l->count(), 3u);
    // Elements of a strict array carry no names on the wire, so they can be checked by index only.
    EXPECT_EQ(l->valueAt(0)->number(), 42);
    EXPECT_STREQ(l->valueAt(1)->stringText(), "name");
    EXPECT_EQ(l->valueAt(2)->kind(), Amf0Value::Null);
    EXPECT_EQ(o->valueAt(7)->stringLength(), 70000);

    // Written again by our encoder, the bytes are librtmp's except the ECMA array's count,
    // which we write as 0 and librtmp as the number of entries.
    Amf0Stream out;
    out.serializeTop(value, true);
    std::vector<uint8_t> ours(out.data(), out.data() + out.length());
    std::vector<uint8_t> theirs(bytes, bytes + size);
    // Fatal on a mismatch, because the loop below indexes both vectors by the size of ours.
    ASSERT_EQ(ours.size(), theirs.size());
    size_t differing = 0;
    for (size_t i = 0; i < ours.size(); ++i)
        if (ours[i] != theirs[i]) ++differing;
    EXPECT_EQ(differing, 1u); // the low byte of the count: 2 against 0
}

// The opposite direction: a command laid out as a string, a number and an object one after the
// other, with no object around them.
TEST(LibrtmpAmf0, LibrtmpDecodesWhatWeWrite) {
    Amf0Stream out;
    out.writeStringValue("connect");
    out.writeNumberValue(1);
    auto o = std::make_shared<Amf0Object>();
    Amf0Value v;
    v.setString("live");
    o->append("app", v);
    v.setNumber(3575);
    o->append("audioCodecs", v);
    v.setBoolean(true);
    o->append("fpad", v);
    Amf0Value object;
    object.setContainer(o, Amf0Value::Object);
    out.serialize(object);
    AMFObject decoded;
    // FALSE tells librtmp that the top-level values have no names, so it stores them as three
    // unnamed properties. The return value is the number of bytes used, which must be all of them.
    int n = AMF_Decode(&decoded, reinterpret_cast<const char*>(out.data()),
                       static_cast<int>(out.length()), FALSE);
    EXPECT_EQ(n, static_cast<int>(out.length()));
    ASSERT_EQ(decoded.o_num, 3);
    AVal s;
    // A null name selects by index; further down, a name with index -1 selects by name. The text
    // points into our output buffer, so that has to outlive the checks.
    AMFProp_GetString(AMF_GetProp(&decoded, nullptr, 0), &s);
    EXPECT_EQ(std::string(s.av_val, static_cast<size_t>(s.av_len)), "connect");
    EXPECT_EQ(AMFProp_GetNumber(AMF_GetProp(&decoded, nullptr, 1)), 1);
    AMFObject inner;
    // Copies only the count and the pointer, so the inner object shares its properties with the
    // decoded one. Only the outer one is reset at the end; resetting both would free the
    // properties twice.
    AMFProp_GetObject(AMF_GetProp(&decoded, nullptr, 2), &inner);
    static const std::string kApp = "app", kFpad = "fpad";
    AVal app = aval(kApp);
    AMFProp_GetString(AMF_GetProp(&inner, &app, -1), &s);
    EXPECT_EQ(std::string(s.av_val, static_cast<size_t>(s.av_len)), "live");
    AVal fpad = aval(kFpad);
    // The last property written, so finding it also shows that the number before it was read at
    // its right size.
    EXPECT_TRUE(AMFProp_GetBoolean(AMF_GetProp(&inner, &fpad, -1)));
    AMF_Reset(&decoded);
}

} // namespace
