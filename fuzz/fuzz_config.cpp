// libFuzzer target: arbitrary bytes as a configuration document. A tree that parses is
// written with the indented writer (the form that save stores), the text is parsed again
// and the two trees must be the same: names, attributes, texts with their CDATA form and
// comments. A written tree that does not read back, or reads back different, is a fault.

#include "config/XoConfigBuffer.h"
#include "config/XoConfigNode.h"
#include "core/XoReportSeam.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

void quiet(const XoReportRecord&) {}

[[noreturn]] void roundTripFault(const XoConfigNode& node, const char* what,
                                 const std::string& written) {
    std::fprintf(stderr, "round trip changed %s of <%s>; written text:\n%s\n", what,
                 xoConfigToUtf8(node.getName()).c_str(), written.c_str());
    std::abort();
}

void compare(const XoConfigNode& a, const XoConfigNode& b, const std::string& written) {
    if (a.getName() != b.getName()) roundTripFault(a, "the name", written);
    if (a.getRawValue() != b.getRawValue() || a.getValue() != b.getValue())
        roundTripFault(a, "the text", written);
    if (a.isCData() != b.isCData()) roundTripFault(a, "the CDATA form", written);
    const auto& attributesA = a.getAttributes();
    const auto& attributesB = b.getAttributes();
    if (attributesA.size() != attributesB.size()) roundTripFault(a, "the attributes", written);
    for (auto itA = attributesA.begin(), itB = attributesB.begin(); itA != attributesA.end();
         ++itA, ++itB)
        if (itA->first != itB->first || itA->second.raw != itB->second.raw ||
            itA->second.value != itB->second.value)
            roundTripFault(a, "an attribute", written);
    if (a.getCommentsBefore() != b.getCommentsBefore() ||
        a.getCommentsAfter() != b.getCommentsAfter())
        roundTripFault(a, "the comments", written);
    const auto& childrenA = a.getAllChildren();
    const auto& childrenB = b.getAllChildren();
    if (childrenA.size() != childrenB.size()) roundTripFault(a, "the children", written);
    for (size_t i = 0; i < childrenA.size(); ++i)
        compare(*childrenA[i], *childrenB[i], written);
}

std::string written(const XoConfigNode& root) {
    XoConfigBuffer buffer(4096);
    root.write(buffer, 0);
    return std::string(buffer.data(), static_cast<size_t>(buffer.length()));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool installed = (xoSetReportSink(&quiet), true);
    (void)installed;
    if (size > 1 << 20) return 0;
    XoConfigNodePtr first =
        XoConfigNode::parse(xoConfigFromUtf8(reinterpret_cast<const char*>(data), size));
    if (!first) return 0;
    std::string text = written(*first);
    XoString error;
    XoConfigNodePtr second = XoConfigNode::parse(xoConfigFromUtf8(text), &error);
    if (!second) {
        std::fprintf(stderr, "written text does not read back (%s):\n%s\n",
                     xoConfigToUtf8(error).c_str(), text.c_str());
        std::abort();
    }
    compare(*first, *second, text);
    // Written twice, the text is the same.
    if (written(*second) != text) roundTripFault(*second, "the written text", text);
    return 0;
}
