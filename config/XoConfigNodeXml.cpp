// Reading configuration trees from XML with Expat, and writing them back.

#include "config/XoAtomicFile.h"
#include "config/XoConfigBuffer.h"
#include "config/XoConfigFileWarnings.h"
#include "config/XoConfigNode.h"
#include "core/XoException.h"
#include "runtime/XoFileUtils.h"

#include <expat.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// ---- Reader ----

// State shared by the handlers of one parse.
struct ParseState {
    // Owns the tree while it grows: the first element is kept here and later ones hang below it,
    // which keeps the raw pointers in open valid from one handler call to the next.
    XoConfigNodePtr root;
    std::vector<XoConfigNode*> open; // innermost last
    std::string text;                // character data since the start tag or last end tag
    bool hasText = false;            // some of it is not blank
    bool cdata = false;              // a CDATA section was seen since the last end tag
    // Comments wait here for the next tag: a start tag takes them as comments before its element,
    // an end tag as comments after the content of the element it closes. Those that follow the
    // root's end tag find no taker.
    std::vector<XoString> pendingComments;
    bool allowDotDot = true;

    XML_Parser parser = nullptr;
    bool abandoned = false;
    XoString failure;
    // Where the event that abandoned the parse began.
    XML_Size failureLine = 0;
    XML_Size failureColumn = 0;

    // The first reason stays, together with its position, which must be read while Expat still
    // stands on the event. XML_StopParser makes the running XML_Parse return an error, but Expat
    // may still call a handler after it, so abandoned is tested before the state is changed.
    void abandon(const XoString& why) {
        if (abandoned) return;
        abandoned = true;
        failure = why;
        failureLine = XML_GetCurrentLineNumber(parser);
        failureColumn = XML_GetCurrentColumnNumber(parser);
        XML_StopParser(parser, XML_FALSE);
    }
};

XoString fromUtf8(const XML_Char* text) {
    return xoConfigFromUtf8(text, std::strlen(text));
}

bool isBlank(const char* s, int len) {
    for (int i = 0; i < len; ++i) {
        switch (s[i]) {
        case ' ':
        case '\t':
        case '\n':
        case '\v':
        case '\f':
        case '\r':
            break;
        default:
            return false;
        }
    }
    return true;
}

void XMLCALL onStart(void* data, const XML_Char* name, const XML_Char** attributes) {
    auto* s = static_cast<ParseState*>(data);
    if (!s || s->abandoned) return;
    // An exception must not unwind through Expat's C frames, so those caught here become an
    // abandoned parse.
    try {
        // An end tag resets hasText, so text before the first child or between two children stops
        // the parse, while text after the last child is left to onEnd.
        if (s->hasText) return s->abandon(u"text before a child element");
        // Tested before the push, so kXoConfigMaxDepth elements may be open at once and the next
        // start tag is refused. The limit also bounds the recursion of write, checkWritable and
        // toXml over a loaded tree.
        if (s->open.size() >= static_cast<size_t>(kXoConfigMaxDepth))
            return s->abandon(u"elements nested too deeply");
        XoConfigNodePtr node(new XoConfigNode(fromUtf8(name)));
        // Nothing is open for the root alone: Expat itself rejects a second top-level element, so
        // root is not overwritten.
        if (s->open.empty())
            s->root = node;
        else
            s->open.back()->addChild(node.get());
        // Names and values alternate in one array that ends with a null name.
        for (int i = 0; attributes[i]; i += 2)
            node->setAttribute(fromUtf8(attributes[i]), fromUtf8(attributes[i + 1]));
        for (const XoString& c : s->pendingComments)
            node->addCommentBefore(c);
        s->pendingComments.clear();
        s->open.push_back(node.get());
        s->text.clear();
        // A section seen in the parent before this child must not mark the child's own value as
        // CDATA.
        s->cdata = false;
    } catch (const std::exception&) {
        s->abandon(u"out of memory");
    } catch (const XoThrowable&) {
        s->abandon(u"an attribute value is too long");
    }
}

// Turns the gathered text into the value of the innermost open element. Start and end tags both
// clear the text, so what a parent receives here is what followed its last child.
void XMLCALL onEnd(void* data, const XML_Char*) {
    auto* s = static_cast<ParseState*>(data);
    if (!s || s->abandoned || s->open.empty()) return;
    try {
        XoConfigNode* node = s->open.back();
        bool ok = true;
        // An empty CDATA section still makes a CDATA value, so that it survives a save.
        if (s->hasText || (s->cdata && !node->hasChildren()))
            ok = node->setValue(xoConfigFromUtf8(s->text), s->cdata, s->allowDotDot);
        // Comments waiting at the end of a refused element are not attached, even when it is a
        // root that stays. They are still cleared below, or they would move on to the next tag.
        if (ok)
            for (const XoString& c : s->pendingComments)
                node->addCommentAfter(c);
        s->pendingComments.clear();
        // The pop comes before removeChild, which may release the node and would then leave a
        // dangling pointer in open.
        s->open.pop_back();
        // A refused text drops the element with its subtree; a root stays, without text.
        if (!ok && !s->open.empty()) s->open.back()->removeChild(node);
        s->text.clear();
        s->hasText = false;
        s->cdata = false;
    } catch (const std::exception&) {
        s->abandon(u"out of memory");
    } catch (const XoThrowable&) {
        s->abandon(u"a value is too long");
    }
}

// Blank chunks count only between pieces of text on one line (around references and
// CDATA sections): line breaks, and the blanks between elements, are dropped. Expat
// reports every line break as a chunk of its own.
void XMLCALL onText(void* data, const XML_Char* chunk, int len) {
    auto* s = static_cast<ParseState*>(data);
    if (!s || s->abandoned || len <= 0) return;
    bool blank = isBlank(chunk, len);
    // For "line1", a line break and "   line2", Expat delivers three chunks: the break is dropped
    // and the last chunk is not blank, so the text becomes "line1   line2". A lone blank between
    // two references is kept because hasText is already true; blanks before the first text are
    // dropped.
    if (blank && (!s->hasText || std::memchr(chunk, '\n', static_cast<size_t>(len)) ||
                  std::memchr(chunk, '\r', static_cast<size_t>(len))))
        return;
    // Counted in UTF-8 bytes and before the append, so the text does not grow past the limit. The
    // sum is 64 bits wide to keep it from overflowing.
    if (static_cast<int64_t>(s->text.size()) + len > kXoConfigMaxTextSize)
        return s->abandon(u"an element's text is too long");
    try {
        s->text.append(chunk, static_cast<size_t>(len));
    } catch (const std::exception&) {
        return s->abandon(u"out of memory");
    }
    if (!blank) s->hasText = true;
}

void XMLCALL onCdataStart(void* data) {
    auto* s = static_cast<ParseState*>(data);
    // Set at the start of the section because an empty one brings no text chunk at all. One flag
    // covers the whole text, so plain text next to a section is stored as CDATA together with it.
    if (s && !s->abandoned) s->cdata = true;
}

void XMLCALL onCdataEnd(void*) {}

void XMLCALL onComment(void* data, const XML_Char* text) {
    auto* s = static_cast<ParseState*>(data);
    if (!s || s->abandoned) return;
    try {
        s->pendingComments.push_back(fromUtf8(text));
    } catch (...) {
        s->abandon(u"out of memory");
    }
}

// Entity declarations could expand a small file into a huge tree; configuration files
// have no use for them.
void XMLCALL onEntityDeclaration(void* data, const XML_Char*, int, const XML_Char*, int,
                                 const XML_Char*, const XML_Char*, const XML_Char*,
                                 const XML_Char*) {
    // Stopping at the declaration means that no reference to the entity gets expanded. A DOCTYPE
    // without entity declarations passes.
    auto* s = static_cast<ParseState*>(data);
    if (s) s->abandon(u"entity declarations are not accepted");
}

// One parse: feed the bytes, then take the tree.
class Reader {
public:
    // Expat keeps the address of state, so a Reader must stay where it was built; deleting the
    // copies ensures that and also prevents a second XML_ParserFree. Without a parser the handlers
    // stay unset and the first feed reports the failure.
    explicit Reader(bool allowDotDot) : parser(XML_ParserCreate(nullptr)) {
        state.allowDotDot = allowDotDot;
        state.parser = parser;
        if (!parser) return;
        XML_SetUserData(parser, &state);
        XML_SetElementHandler(parser, onStart, onEnd);
        XML_SetCharacterDataHandler(parser, onText);
        XML_SetCdataSectionHandler(parser, onCdataStart, onCdataEnd);
        XML_SetCommentHandler(parser, onComment);
        XML_SetEntityDeclHandler(parser, onEntityDeclaration);
    }
    ~Reader() {
        if (parser) XML_ParserFree(parser);
    }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    // last marks the end of the document: an element left open is then an error.
    bool feed(const char* bytes, size_t count, bool last) {
        // Expat cannot go on after an error, so a failed Reader takes no more input and keeps its
        // reason.
        if (failed) return false;
        if (!parser) return fail(u"cannot create the XML parser");
        if (XML_Parse(parser, bytes, static_cast<int>(count), last ? XML_TRUE : XML_FALSE) ==
            XML_STATUS_OK)
            return true;
        // Expat knows an abandoned parse merely as aborted, so reason and position come from the
        // state. Its columns count from 0, hence the 1 added in both messages.
        if (state.abandoned) {
            XoString where;
            where.format(u"line %lu, column %lu: ", static_cast<unsigned long>(state.failureLine),
                         static_cast<unsigned long>(state.failureColumn) + 1);
            return fail(where + state.failure);
        }
        XoString message;
        message.format(u"line %lu, column %lu: %s",
                       static_cast<unsigned long>(XML_GetCurrentLineNumber(parser)),
                       static_cast<unsigned long>(XML_GetCurrentColumnNumber(parser)) + 1,
                       XML_ErrorString(XML_GetErrorCode(parser)));
        return fail(message);
    }

    // The first reason wins over later ones. The result is false so that feed can return it
    // directly.
    bool fail(const XoString& why) {
        if (!failed) reason = why;
        failed = true;
        return false;
    }

    // A failed parse does not hand out its partial tree. The open list is emptied first because
    // releasing root may free the nodes it points to. On success the error text is cleared, so
    // callers can tell the outcome from either result.
    XoConfigNodePtr take(XoString* error) {
        if (!failed && !state.root) fail(u"no element found");
        if (failed) {
            state.open.clear();
            state.root = nullptr;
            if (error) *error = reason;
            return XoConfigNodePtr();
        }
        if (error) error->clear();
        return state.root;
    }

private:
    XML_Parser parser;
    ParseState state;
    bool failed = false;
    XoString reason;
};

// ---- Writer checks ----

bool isNameStart(char16_t u) {
    return (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') || u == u'_' || u == u':' ||
           (u >= 0xC0 && u != 0xD7 && u != 0xF7 && (u < 0xD800 || u > 0xDFFF) && u < 0xFFFE);
}

bool isValidName(const XoString& name) {
    int n = name.length();
    if (n == 0 || !isNameStart(name.charAt(0))) return false;
    for (int i = 1; i < n; ++i) {
        char16_t u = name.charAt(i);
        if (!isNameStart(u) && !(u >= u'0' && u <= u'9') && u != u'-' && u != u'.' && u != 0xB7)
            return false;
    }
    return true;
}

// XML forbids two hyphens in a row inside a comment, and a final hyphen would join those of the
// closing mark. Empty text is accepted before charAt could be asked for index -1.
bool isValidComment(const XoString& text) {
    return text.find(u"--") < 0 && (text.isEmpty() || text.charAt(text.length() - 1) != u'-');
}

bool commentsWritable(const std::vector<XoString>& comments) {
    for (const XoString& c : comments)
        if (!isValidComment(c)) return false;
    return true;
}

} // namespace

// ---- Reading ----

XoConfigNodePtr XoConfigNode::parse(const XoString& text, XoString* error) {
    if (text.isEmpty()) {
        if (error) *error = u"empty text";
        return XoConfigNodePtr();
    }
    std::string bytes = xoConfigToUtf8(text);
    // Text parsed from memory may hold ".." in its values; the choice exists for files alone.
    Reader reader(true);
    // The limit applies to the UTF-8 bytes, which can outnumber the characters of the text.
    if (static_cast<int64_t>(bytes.size()) > kXoConfigMaxFileSize)
        reader.fail(u"the text is too long");
    else
        reader.feed(bytes.data(), bytes.size(), true);
    return reader.take(error);
}

XoConfigNodePtr XoConfigNode::load(const XoString& path, bool allowDotDot, XoString* error) {
    XoString file = path;
    xoNormalizeSeparators(file);
    if (file.isEmpty()) {
        if (error) *error = u"no path given";
        return XoConfigNodePtr();
    }
    if (!xoFileExists(file)) {
        if (error) *error = u"no such file";
        return XoConfigNodePtr();
    }
    FILE* f = xoFOpen(file, u"rb");
    if (!f) {
        if (error) *error = XoString(u"cannot be opened: ") + XoString(std::strerror(errno));
        return XoConfigNodePtr();
    }
    XoConfigFileWarnings::Scope scope(file);
    Reader reader(allowDotDot);
    char block[8192];
    int64_t total = 0;
    bool first = true;
    for (;;) {
        size_t got = xoFRead(block, 1, sizeof block, f);
        if (got > 0) {
            const unsigned char* bytes = reinterpret_cast<const unsigned char*>(block);
            // A copy, because skipping a byte order mark may shorten it while got is still needed
            // for the total and for the short-read test. The mark is looked for in the first block
            // alone.
            size_t count = got;
            if (first) xoSkipUtf8BomInBuffer(bytes, count);
            first = false;
            total += static_cast<int64_t>(got);
            if (total > kXoConfigMaxFileSize) {
                reader.fail(u"the file is too large");
                break;
            }
            if (!reader.feed(reinterpret_cast<const char*>(bytes), count, false)) break;
        }
        // A short read means the end of the file or an error, and ferror tells which. A file of
        // exactly 16384 bytes fills two blocks and ends with a third read of 0 bytes. The empty
        // last feed tells Expat that the input is over, which turns an unclosed element into an
        // error.
        if (got < sizeof block) {
            if (std::ferror(f))
                reader.fail(XoString(u"read error: ") + XoString(std::strerror(errno)));
            else
                reader.feed(nullptr, 0, true);
            break;
        }
    }
    xoFClose(f);
    return reader.take(error);
}

// ---- Writing ----

void XoConfigNode::write(XoConfigBuffer& buffer, int32_t level) const {
    buffer.writeComments(commentsBefore, level, true);
    buffer.writeIndent(level);
    buffer.append("<");
    buffer.appendString(name);
    for (const auto& [key, attribute] : attributes) {
        buffer.append(" ");
        buffer.appendString(key);
        buffer.append("=\"");
        // The raw text is written, not the value, so a reference such as ${ROOT} returns to the
        // file unresolved.
        buffer.appendString(escapeXml(attribute.raw, true));
        buffer.append("\"");
    }
    buffer.append(">");
    // The line breaks and indents put between children are dropped again by onText, so the layout
    // does not pile up over repeated saves. An element without children keeps its text and
    // trailing comments on one line.
    if (!children.empty()) {
        buffer.append("\n");
        for (const XoConfigNode* c : children)
            c->write(buffer, level + 1);
        if (!commentsAfter.empty()) {
            buffer.append("\n");
            buffer.writeComments(commentsAfter, level + 1, true);
        }
        buffer.writeIndent(level);
    } else {
        buffer.appendString(value.cdata ? wrapCData(value.raw) : escapeXml(value.raw));
        buffer.writeComments(commentsAfter, 0, false);
    }
    buffer.append("</");
    buffer.appendString(name);
    buffer.append(">\n");
}

// Runs before anything is written, so a tree with a bad name or comment leaves the old file alone.
// It goes depth first and stops at the first offender, which error then describes.
bool XoConfigNode::checkWritable(XoString& error) const {
    if (!isValidName(name)) {
        error = XoString(u"invalid element name: ") + name;
        return false;
    }
    for (const auto& entry : attributes) {
        if (!isValidName(entry.first)) {
            error = XoString(u"invalid attribute name: ") + entry.first;
            return false;
        }
    }
    if (!commentsWritable(commentsBefore) || !commentsWritable(commentsAfter)) {
        error = XoString(u"a comment of element ") + name + u" holds \"--\" or ends in \"-\"";
        return false;
    }
    for (const XoConfigNode* c : children)
        if (!c->checkWritable(error)) return false;
    return true;
}

bool XoConfigNode::save(const XoString& path, XoString* error) const {
    XoString file = path;
    xoNormalizeSeparators(file);
    uint32_t permission = 0644;
    XoFileStat status;
    // An existing file hands its permission bits on to its replacement; the mask removes the file
    // type. The name test follows, so Users.xml gets 0600 even where the old file had 0644.
    if (!file.isEmpty() && xoStat(file, status) == 0) permission = status.mode & 0777;
    if (xoLeafName(file).equalsIgnoreCase(u"Users.xml")) permission = 0600; // accounts
    return save(file, permission, error);
}

bool XoConfigNode::save(const XoString& path, uint32_t permission, XoString* error) const {
    XoString why;
    if (!checkWritable(why)) {
        if (error) *error = why;
        return false;
    }
    try {
        // The whole document is built in memory before the file is touched, so a failure while
        // building it leaves the old content in place.
        XoConfigBuffer buffer(16384);
        write(buffer, 0);
        if (path.isEmpty()) {
            size_t length = static_cast<size_t>(buffer.length());
            // The flush runs even after a short write, and both must succeed.
            bool ok = std::fwrite(buffer.data(), 1, length, stderr) == length;
            return std::fflush(stderr) == 0 && ok;
        }
        XoString file = path;
        xoNormalizeSeparators(file);
        return xoReplaceFile(file, buffer.data(), static_cast<size_t>(buffer.length()), permission,
                             error);
    } catch (const std::exception&) {
        if (error) *error = u"out of memory";
    } catch (const XoThrowable&) {
        if (error) *error = u"the document is too large";
    }
    return false;
}

// Builds the compact form, without indents, line breaks or comments. With stored set it uses the
// raw texts, otherwise the resolved ones. getValue(true) already returns XML text, escaped or
// wrapped as CDATA, so it is added as it is.
void XoConfigNode::toXml(std::u16string& out, bool stored) const {
    auto add = [&out](const XoString& s) {
        out.append(s.c_str(), static_cast<size_t>(s.length()));
    };
    out += u'<';
    add(name);
    for (const auto& [key, attribute] : attributes) {
        out += u' ';
        add(key);
        out += u"=\"";
        add(escapeXml(stored ? attribute.raw : attribute.value, true));
        out += u'"';
    }
    out += u'>';
    if (!children.empty())
        for (const XoConfigNode* c : children)
            c->toXml(out, stored);
    else if (stored)
        add(value.cdata ? wrapCData(value.raw) : escapeXml(value.raw));
    else
        add(getValue(true));
    out += u"</";
    add(name);
    out += u'>';
}

namespace {

// Throws rather than cutting the text short; toXml and toStoredXml let the exception pass to their
// callers.
XoString compactText(const std::u16string& out) {
    if (out.size() > static_cast<size_t>(XoStringPool::kMaxLength))
        throw XoException(u"configuration subtree too large for text");
    return XoString(out.c_str(), static_cast<int>(out.size()));
}

} // namespace

XoString XoConfigNode::toXml() const {
    std::u16string out;
    toXml(out, false);
    return compactText(out);
}

XoString XoConfigNode::toStoredXml() const {
    std::u16string out;
    toXml(out, true);
    return compactText(out);
}
