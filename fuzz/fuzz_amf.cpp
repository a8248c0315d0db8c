// Decodes arbitrary bytes as AMF0 values, as AMF3 values and as command and data message
// bodies (types 15, 17, 18, 20), in throwing and non-throwing streams; whatever decoded is
// encoded again (AMF0 and AMF3 object encodings) and the result decoded once more. Bytes
// that this codec wrote must always decode.

#include "core/XoAmfSerializer.h"
#include "core/XoCommand.h"
#include "core/XoDataArray.h"
#include "core/XoException.h"
#include "core/XoMessage.h"
#include "core/XoReportSeam.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

void quiet(const XoReportRecord&) {}

// Bytes written by the codec that it cannot read back are a fault of the writer.
[[noreturn]] void writerFault(const char* what) {
    std::fprintf(stderr, "re-encoded bytes did not decode: %s\n", what);
    std::abort();
}

std::vector<XoAmfValue> decodeValues(const uint8_t* data, size_t size, bool throwing, bool amf3) {
    std::vector<XoAmfValue> values;
    XoCSerializer r(data, static_cast<int>(size), throwing);
    while (r.remaining() > 0 && !r.hasError() && values.size() < 4096) {
        XoAmfValue v;
        if (amf3)
            r.serializeAmf3(v);
        else
            r.readValue(v, false);
        values.push_back(std::move(v));
    }
    return values;
}

void reencodeValues(const std::vector<XoAmfValue>& values, bool amf3) {
    for (int encoding : {0, 3}) {
        XoCSerializer w;
        w.setObjectEncoding(encoding);
        for (const XoAmfValue& v : values) {
            if (amf3) {
                XoAmfValue copy(v);
                w.serializeAmf3(copy);
            } else {
                w.writeValue(v, false);
            }
        }
        try {
            decodeValues(w.getBuffer(), size_t(w.getPosition()), true, amf3);
        } catch (const XoBreakConnection&) {
            writerFault(amf3 ? "amf3 values" : "amf0 values");
        }
    }
}

void decodeCommand(int type, const uint8_t* data, size_t size, bool throwing) {
    XoCommand c(type, data, static_cast<int>(size), throwing);
    for (int encoding : {0, 3}) {
        XoCommand copy(c);
        copy.setObjectEncoding(encoding);
        bool command = type == 17 || type == 20;
        XoMessagePtr m = command ? copy.toMessage() : copy.toDataMessage();
        try {
            XoCommand again(zym::SingleMessagePtr(m.get()), true);
            if (again.getArgCount() != c.getArgCount()) writerFault("argument count");
        } catch (const XoBreakConnection&) {
            writerFault("command");
        }
    }
}

template <class F> void refusedIsFine(F&& f) {
    try {
        f();
    } catch (const XoBreakConnection&) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool installed = (xoSetReportSink(&quiet), true);
    (void)installed;
    if (size > 1 << 20) return 0;
    for (bool throwing : {true, false}) {
        for (bool amf3 : {false, true})
            refusedIsFine([&] { reencodeValues(decodeValues(data, size, throwing, amf3), amf3); });
        for (int type : {15, 17, 18, 20})
            refusedIsFine([&] { decodeCommand(type, data, size, throwing); });
    }
    refusedIsFine([&] {
        XoCSerializer r(data, static_cast<int>(size), false);
        while (r.remaining() > 0 && !r.hasError())
            r.skipAmf0Value();
    });
    return 0;
}
