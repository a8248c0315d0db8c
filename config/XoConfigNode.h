#pragma once
#include "core/XoObject.h"
#include "core/XoPtr.h"
#include "core/XoString.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

class XoConfigBuffer;
class XoConfigNode;

using XoConfigNodePtr = XoPtr<XoConfigNode>;

// The text of an element: the substituted value that readers get, whether it is (to be)
// a CDATA section, and the text as given, which the indented writer saves so that
// ${...} references survive a save.
struct XoConfigValue {
    XoString value;
    bool cdata = false;
    XoString raw;
};

// An attribute: the text as given and its substituted value.
struct XoConfigAttribute {
    XoString raw;
    XoString value;
};

using XoConfigChangeCallback = void (*)(void* context);

// Limits of what the reader accepts from a file or a text.
constexpr int64_t kXoConfigMaxFileSize = 16 * 1024 * 1024; // bytes of XML
constexpr int64_t kXoConfigMaxTextSize = 8 * 1024 * 1024;  // bytes of one element's text
constexpr int32_t kXoConfigMaxDepth = 256;                 // nesting of elements

// One element of an XML configuration file: name, text (raw and substituted),
// attributes ordered by name, children in document order and the comments before the
// element and before its end tag. Every value and attribute passes through
// substituteSymbols when stored. A node with children has no text.
//
// A new node has reference count 0: wrap it in an XoConfigNodePtr or add it to a parent,
// which then holds one reference. A node has no lock: one thread edits a tree at a time;
// trees that are only read may be shared.
class XoConfigNode : public XoObject {
public:
    explicit XoConfigNode(const XoString& name);
    // Deep copies: the copy shares no node with its source and has no parent.
    XoConfigNode(const XoConfigNode& other);
    XoConfigNode& operator=(const XoConfigNode& other);
    ~XoConfigNode() override;
    XoConfigNode* copy() const;

    XoString getName() const { return name; }
    // Null for a root, and for a node that was removed from its parent.
    XoConfigNode* getParent() const { return parent; }
    int32_t getDepth() const { return depth; }

    // ---- Text ----

    // The substituted text; with xmlForm, escaped for XML or wrapped as a CDATA section.
    XoString getValue(bool xmlForm = false) const;
    XoString getRawValue() const { return value.raw; }
    bool isCData() const { return value.cdata; }
    // Removes the children, trims text and stores it (see the .cpp for the CDATA rules).
    // False, with the earlier text kept, for a malformed CDATA wrapper or, without
    // allowDotDot, a substituted text that holds "..".
    bool setValue(const XoString& text, bool cdata = false, bool allowDotDot = true);

    // ---- Attributes ----

    XoString getAttribute(const XoString& name) const; // empty when absent
    bool findAttribute(const XoString& name, XoString& out) const;
    bool setAttribute(const XoString& name, const XoString& text);
    bool removeAttribute(const XoString& name);
    const std::map<XoString, XoConfigAttribute>& getAttributes() const { return attributes; }
    // Adds or replaces every attribute of other (raw and substituted text).
    void copyAttributesFrom(const XoConfigNode& other);

    // ---- Children ----

    // The first child of that element name (exact); with create, a new one is appended.
    XoConfigNodePtr getChild(const XoString& name, bool create = false);
    // The first child of that element name whose "name" attribute equals nameValue
    // (exact, substituted); an empty nameValue matches the first child of that name.
    // With create, a new child (with the "name" attribute when nameValue is not empty).
    XoConfigNodePtr getChildByName(const XoString& element, const XoString& nameValue,
                                   bool create = false);
    // Plain pointers, valid while this node keeps them.
    std::vector<XoConfigNode*> getChildren(const XoString& name) const;
    const std::vector<XoConfigNode*>& getAllChildren() const { return children; }
    bool hasChildren() const { return !children.empty(); }

    // Appends child, or inserts it before position index when 0 <= index < count. Adding
    // the first child clears the text. A null child, this node and its ancestors are
    // refused (false).
    bool addChild(XoConfigNode* child, int32_t index = -1);
    // Removes the first entry that is child and releases it; false when it is none.
    bool removeChild(XoConfigNode* child);
    void removeAllChildren();
    // Unattached, childless and without attributes; name, text and comments stay.
    void reset();

    // False when this node or an ancestor has override="no" (any case).
    bool isOverridable() const;

    // ---- Comments ----

    void addCommentBefore(const XoString& text) { commentsBefore.push_back(text); }
    void addCommentAfter(const XoString& text) { commentsAfter.push_back(text); }
    const std::vector<XoString>& getCommentsBefore() const { return commentsBefore; }
    const std::vector<XoString>& getCommentsAfter() const { return commentsAfter; }

    // ---- Change notification (setConfigValue) ----

    void setChangeCallback(XoConfigChangeCallback function, void* context);
    bool isChanged() const { return changed; }
    bool isRemoving() const { return removing; }

    // ---- Merging ----

    // A new tree: base with overlay merged in (override mode, or add-only). Null when base
    // is null or the root names differ (ignoring case); a copy of base when overlay is
    // null. Neither input changes.
    static XoConfigNodePtr merge(const XoConfigNodePtr& base, const XoConfigNodePtr& overlay,
                                 bool addOnly);
    // Recursive in-place merge of other into this node; false when the names differ.
    bool mergeInto(const XoConfigNode& other);

    // ---- XML ----

    // A tree from XML text or a file; null for empty text, a missing or unreadable file,
    // XML that is malformed or incomplete, or a document beyond the limits above. error,
    // when given, receives the reason (with the line and column for XML errors).
    static XoConfigNodePtr parse(const XoString& text, XoString* error = nullptr);
    static XoConfigNodePtr load(const XoString& path, bool allowDotDot = true,
                                XoString* error = nullptr);
    // Writes the subtree with the indented writer: to a temporary file in the folder of
    // path, flushed to disk and renamed over path. An empty path writes to standard error.
    // The file gets the permission of the file it replaces, 0644 for a new one, and
    // always 0600 when it is named Users.xml. False, with the old file untouched, when
    // anything fails or the tree cannot be written as XML (an invalid element or
    // attribute name, a comment holding "--").
    bool save(const XoString& path, XoString* error = nullptr) const;
    // As save, with the new file's permission given (0600-style bits).
    bool save(const XoString& path, uint32_t permission, XoString* error = nullptr) const;
    // The indented form: raw texts, comments kept, four blanks per level.
    void write(XoConfigBuffer& buffer, int32_t depth) const;
    // The compact form: substituted texts, no comments, no line breaks.
    XoString toXml() const;
    // The compact form with the texts as stored (references left as written).
    XoString toStoredXml() const;

private:
    friend bool setConfigValue(const XoConfigNodePtr&, const XoString&, const XoString&);

    void copyFrom(const XoConfigNode& other);
    void setDepth(int32_t d);
    bool storeValue(const XoString& text, bool cdata, bool allowDotDot);
    void toXml(std::u16string& out, bool stored) const;
    bool checkWritable(XoString& error) const;

    XoString name;
    XoConfigNode* parent;
    int32_t depth;
    XoConfigValue value;
    std::vector<XoConfigNode*> children;
    std::map<XoString, XoConfigAttribute> attributes;
    std::vector<XoString> commentsBefore;
    std::vector<XoString> commentsAfter;
    bool changed;
    bool removing;
    XoConfigChangeCallback changeCallback;
    void* changeContext;
};

// ---- Look-ups (a null node acts as a node without children or text) ----

XoConfigNodePtr getConfigChild(const XoConfigNodePtr& node, const XoString& name);
XoConfigNodePtr getConfigChild(XoConfigNode* node, const XoString& name);
std::vector<XoConfigNode*> getConfigChildren(const XoConfigNodePtr& node, const XoString& name);
// The node at a slash-separated path below node; each path element is an element name,
// optionally followed by ':' and a "name" attribute value (splitConfigKey). Empty
// elements are skipped; an empty path gives node. Nothing is created.
XoConfigNodePtr findConfigNode(const XoConfigNodePtr& node, const XoString& path);

// The text of the child childName (empty when node or child is missing), or the default
// when that is empty.
XoString getConfigValue(const XoConfigNodePtr& node, const XoString& childName);
XoString getConfigValue(const XoConfigNodePtr& node, const XoString& childName,
                        const XoString& defaultValue);
XoString getConfigValue(const XoConfigNodePtr& node, const XoString& childName,
                        const char16_t* defaultValue);
bool getConfigBool(const XoConfigNodePtr& node, const XoString& childName, bool defaultValue);
// The child's value as a decimal integer; the default when empty. Outside min..max:
// the default, or with clamp the nearer bound.
int32_t getConfigInt(const XoConfigNodePtr& node, const XoString& childName, int32_t defaultValue,
                     int32_t min, int32_t max, bool clamp);
// True only for "true" in any letter case.
bool parseConfigBool(const XoString& text);
// "element:nameValue" into its parts; without ':' nameValue is empty.
void splitConfigKey(const XoString& text, XoString& element, XoString& nameValue);

// ---- Typed readers: the target changes only when the node has a non-empty value ----

bool hasConfigValue(const XoConfigNodePtr& node);
bool readConfigString(const XoConfigNodePtr& node, XoString& target);
bool readNodeString(const XoConfigNode* node, XoString& target);
// Decimal like atoi: leading blanks, a sign and digits up to the first other character
// (none gives 0). Values beyond the type saturate; the unsigned forms keep the bits of a
// negative number (-1 gives the largest value).
bool readConfigInt(const XoConfigNodePtr& node, int32_t& target);
bool readConfigUInt(const XoConfigNodePtr& node, uint32_t& target);
bool readConfigLong(const XoConfigNodePtr& node, int32_t& target);
bool readConfigULong(const XoConfigNodePtr& node, uint32_t& target);
bool readConfigInt64(const XoConfigNodePtr& node, int64_t& target);
bool readConfigUInt64(const XoConfigNodePtr& node, uint64_t& target);
bool readConfigFloat(const XoConfigNodePtr& node, float& target);
bool readConfigDouble(const XoConfigNodePtr& node, double& target);
bool readConfigBool(const XoConfigNodePtr& node, bool& target);

// ---- Editing and files ----

// Sets the text at a path below root (findConfigNode syntax), creating missing elements:
// text that parses as XML is appended as a subtree, other text becomes the value, an
// empty text removes the element. Calls the nearest change callback above the target.
// False for a null root or a protected (override="no") target.
bool setConfigValue(const XoConfigNodePtr& root, const XoString& path, const XoString& text);
// Loads both files (".." allowed) and merges them; null when the base does not load.
XoConfigNodePtr mergeConfigFiles(const XoString& basePath, const XoString& overlayPath,
                                 bool addOnly);
