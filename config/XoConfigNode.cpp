/*
 * Holds the configuration tree in memory: copying, text and attribute storage, child ownership,
 * merging of two trees, path look-ups and typed reads. Text enters through setValue and
 * setAttribute, which keep both the given form and the one with symbols substituted; the look-ups
 * and typed readers return the substituted one. A parent holds one reference per entry in its
 * child list, while a child's pointer to its parent is plain, so code that attaches or detaches
 * nodes must keep list, reference, parent and depth in step. The static merge edits a copy of the
 * base through the same addChild and removeChild calls.
 */
#include "config/XoConfigNode.h"

#include "config/XoConfigBuffer.h"
#include "config/XoConfigSymbols.h"
#include "core/XoTextUtils.h"

#include <algorithm>
#include <climits>

namespace {

const char16_t kNameAttribute[] = u"name";

} // namespace

// ---- Life ----

XoConfigNode::XoConfigNode(const XoString& elementName)
    : name(elementName), parent(nullptr), depth(0), changed(false), removing(false),
      changeCallback(nullptr), changeContext(nullptr) {}

XoConfigNode::XoConfigNode(const XoConfigNode& other)
    : XoObject(), parent(nullptr), depth(0), changed(false), removing(false),
      changeCallback(nullptr), changeContext(nullptr) {
    copyFrom(other);
}

XoConfigNode& XoConfigNode::operator=(const XoConfigNode& other) {
    if (this == &other) return *this;
    // Copy first: other may live inside this subtree, which reset() releases.
    XoConfigNodePtr source(new XoConfigNode(other));
    XoConfigNode* keptParent = parent;
    int32_t keptDepth = depth;
    reset();
    // The node stays where it is in its parent's child list.
    parent = keptParent;
    depth = keptDepth;
    name = source->name;
    value = source->value;
    attributes = source->attributes;
    commentsBefore = source->commentsBefore;
    commentsAfter = source->commentsAfter;
    changeCallback = source->changeCallback;
    changeContext = source->changeContext;
    children.swap(source->children);
    // The swapped children still point at the temporary as their parent and count depth from its
    // 0; both must be put right before it is destroyed. For a node at depth 2 they get depth 3.
    for (XoConfigNode* c : children) {
        c->parent = this;
        c->setDepth(depth + 1);
    }
    return *this;
}

XoConfigNode::~XoConfigNode() {
    removeAllChildren();
}

XoConfigNode* XoConfigNode::copy() const {
    return new XoConfigNode(*this);
}

// Recurses through copy() for each child, and addChild sets the parent, depth and reference of the
// new nodes. reset() must come before the copied fields, since it clears the attributes and the
// callback.
void XoConfigNode::copyFrom(const XoConfigNode& other) {
    name = other.name;
    reset();
    commentsBefore = other.commentsBefore;
    commentsAfter = other.commentsAfter;
    changeCallback = other.changeCallback;
    changeContext = other.changeContext;
    attributes = other.attributes;
    if (other.children.empty()) {
        value = other.value;
    } else {
        for (const XoConfigNode* c : other.children)
            addChild(c->copy());
    }
}

void XoConfigNode::setDepth(int32_t d) {
    depth = d;
    for (XoConfigNode* c : children)
        c->setDepth(d + 1);
}

// ---- Text ----

XoString XoConfigNode::getValue(bool xmlForm) const {
    if (!xmlForm) return value.value;
    return value.cdata ? wrapCData(value.value) : escapeXml(value.value);
}

// The text is trimmed. With cdata it is stored as CDATA text; a plain text that starts
// with "<![CDATA[" must end with its last "]]>" and parse as element content, and then
// its inner text is stored as CDATA text; any other text is stored as it is.
bool XoConfigNode::setValue(const XoString& text, bool cdata, bool allowDotDot) {
    if (!children.empty()) removeAllChildren();
    XoString t = text;
    t.trim();
    if (cdata) return storeValue(t, true, allowDotDot);
    static const char16_t open[] = u"<![CDATA[";
    const int openLength = 9;
    if (t.length() >= openLength && t.left(openLength) == open) {
        int close = t.rfind(u"]]>");
        // For "<![CDATA[a]]>" the length is 13 and close is 10, so 10 + 3 matches the length and
        // the inner text is the one character at 9. A missing end is refused by the first test.
        if (close < openLength || close + 3 != t.length()) return false;
        XoString inner = t.substr(openLength, close - openLength);
        XoString wrapped = XoString(u"<tag>") + text + u"</tag>";
        // The tree is thrown away; parsing only proves that the text is well-formed element
        // content.
        if (!parse(wrapped)) return false;
        return storeValue(inner, true, allowDotDot);
    }
    return storeValue(t, false, allowDotDot);
}

bool XoConfigNode::storeValue(const XoString& text, bool cdata, bool allowDotDot) {
    XoString substituted = substituteSymbols(text);
    // The check runs on the substituted text, so a symbol that expands to a path with ".." is
    // refused as well, and it comes before the first assignment so that the earlier value
    // survives.
    if (!allowDotDot && substituted.find(u"..") >= 0) return false;
    value.value = substituted;
    value.raw = text;
    value.cdata = cdata;
    return true;
}

// ---- Attributes ----

XoString XoConfigNode::getAttribute(const XoString& attributeName) const {
    auto it = attributes.find(attributeName);
    return it == attributes.end() ? XoString() : it->second.value;
}

bool XoConfigNode::findAttribute(const XoString& attributeName, XoString& out) const {
    auto it = attributes.find(attributeName);
    if (it == attributes.end()) return false;
    out = it->second.value;
    return true;
}

bool XoConfigNode::setAttribute(const XoString& attributeName, const XoString& text) {
    XoConfigAttribute& a = attributes[attributeName];
    a.value = substituteSymbols(text);
    a.raw = text;
    return true;
}

bool XoConfigNode::removeAttribute(const XoString& attributeName) {
    return attributes.erase(attributeName) > 0;
}

void XoConfigNode::copyAttributesFrom(const XoConfigNode& other) {
    for (const auto& [key, attribute] : other.attributes)
        attributes[key] = attribute;
}

// ---- Children ----

XoConfigNodePtr XoConfigNode::getChild(const XoString& childName, bool create) {
    for (XoConfigNode* c : children)
        if (c->name == childName) return XoConfigNodePtr(c);
    if (!create) return XoConfigNodePtr();
    XoConfigNodePtr made(new XoConfigNode(childName));
    addChild(made.get());
    return made;
}

XoConfigNodePtr XoConfigNode::getChildByName(const XoString& element, const XoString& nameValue,
                                             bool create) {
    for (XoConfigNode* c : children) {
        if (!(c->name == element)) continue;
        if (nameValue.isEmpty() || c->getAttribute(kNameAttribute) == nameValue)
            return XoConfigNodePtr(c);
    }
    if (!create) return XoConfigNodePtr();
    XoConfigNodePtr made(new XoConfigNode(element));
    if (!nameValue.isEmpty()) made->setAttribute(kNameAttribute, nameValue);
    addChild(made.get());
    return made;
}

std::vector<XoConfigNode*> XoConfigNode::getChildren(const XoString& childName) const {
    std::vector<XoConfigNode*> found;
    for (XoConfigNode* c : children)
        if (c->name == childName) found.push_back(c);
    return found;
}

bool XoConfigNode::addChild(XoConfigNode* child, int32_t index) {
    if (!child) return false;
    for (const XoConfigNode* n = this; n; n = n->parent)
        if (n == child) return false; // would make a cycle
    // A node has either text or children. The list is still empty here, so setValue clears the
    // text without removing anything.
    if (children.empty()) setValue(XoString(), false, true);
    child->setDepth(depth + 1);
    child->parent = this;
    // The list owns this reference; removeChild and removeAllChildren give it back.
    child->addRef();
    if (index >= 0 && static_cast<size_t>(index) < children.size())
        children.insert(children.begin() + index, child);
    else
        children.push_back(child);
    return true;
}

bool XoConfigNode::removeChild(XoConfigNode* child) {
    auto it = std::find(children.begin(), children.end(), child);
    if (it == children.end()) return false;
    children.erase(it);
    // The child may since have been added elsewhere, and then its parent pointer belongs to that
    // other list and must stay.
    if (child->parent == this) {
        child->parent = nullptr;
        child->depth = 0;
    }
    child->release();
    return true;
}

void XoConfigNode::removeAllChildren() {
    // The list is emptied before the first release, so a destructor that runs during the loop
    // cannot reach half-released entries through this node.
    std::vector<XoConfigNode*> gone;
    gone.swap(children);
    for (XoConfigNode* c : gone) {
        if (c->parent == this) c->parent = nullptr;
        c->release();
    }
}

void XoConfigNode::reset() {
    parent = nullptr;
    depth = 0;
    changed = false;
    removing = false;
    changeCallback = nullptr;
    changeContext = nullptr;
    attributes.clear();
    removeAllChildren();
}

bool XoConfigNode::isOverridable() const {
    // One override="no" on the way to the root protects everything beneath it; a nearer
    // override="yes" does not lift it.
    for (const XoConfigNode* n = this; n; n = n->parent) {
        XoString flag;
        if (n->findAttribute(u"override", flag) && flag.equalsIgnoreCase(u"no")) return false;
    }
    return true;
}

void XoConfigNode::setChangeCallback(XoConfigChangeCallback function, void* context) {
    changeCallback = function;
    changeContext = context;
}

// ---- Merging ----

namespace {

// Overlay leaves that replace the same-named leaves of one result node.
using LevelList = std::vector<const XoConfigNode*>;

// Works in two passes: the matches are removed first, then the copies are added. With two overlay
// leaves Port, a single pass would let the second remove the copy of the first; here both end up
// in the target. The name attributes are compared without regard to case, and a match is removed
// with its whole subtree.
void applyLevel(XoConfigNode* target, const LevelList& list) {
    for (const XoConfigNode* m : list) {
        XoString element = m->getName();
        XoString nameValue = m->getAttribute(kNameAttribute);
        // Collected first, because removeChild changes the list that is being walked.
        std::vector<XoConfigNode*> doomed;
        for (XoConfigNode* c : target->getAllChildren())
            if (c->getName() == element &&
                c->getAttribute(kNameAttribute).equalsIgnoreCase(nameValue))
                doomed.push_back(c);
        for (XoConfigNode* c : doomed)
            target->removeChild(c);
    }
    for (const XoConfigNode* m : list)
        target->addChild(m->copy());
}

// Merges one overlay node below parent, which belongs to the result tree. A node with children
// whose counterpart exists is entered recursively; in override mode a node without children is
// queued in parentLevel, and the caller applies the queue after the last sibling. The queue holds
// plain pointers into the overlay, which must stay alive until then.
void mergeNode(XoConfigNode* parent, LevelList& parentLevel, const XoConfigNode* node,
               bool addOnly) {
    XoConfigNodePtr counterpart =
        parent->getChildByName(node->getName(), node->getAttribute(kNameAttribute), false);
    if (node->hasChildren() && counterpart) {
        LevelList level;
        for (const XoConfigNode* child : node->getAllChildren())
            mergeNode(counterpart.get(), level, child, addOnly);
        applyLevel(counterpart.get(), level);
        counterpart->copyAttributesFrom(*node);
    } else if (!addOnly) {
        // The counterpart's own flag counts as well as those of its ancestors; a new node has no
        // place in the result yet, so the parent decides.
        const XoConfigNode* decider = counterpart ? counterpart.get() : parent;
        if (!decider->isOverridable()) return;
        // A new branch goes in at once. A leaf waits in the queue, even when its counterpart has
        // children, and then replaces that whole branch.
        if (!counterpart && node->hasChildren())
            parent->addChild(node->copy());
        else
            parentLevel.push_back(node);
    } else if (!counterpart) {
        parent->addChild(node->copy());
    }
}

} // namespace

XoConfigNodePtr XoConfigNode::merge(const XoConfigNodePtr& base, const XoConfigNodePtr& overlay,
                                    bool addOnly) {
    if (!base) return XoConfigNodePtr();
    if (!overlay) return XoConfigNodePtr(base->copy());
    if (!base->name.equalsIgnoreCase(overlay->name)) return XoConfigNodePtr();
    XoConfigNodePtr result(base->copy());
    LevelList level;
    for (const XoConfigNode* child : overlay->children)
        mergeNode(result.get(), level, child, addOnly);
    applyLevel(result.get(), level);
    return result;
}

// Children are matched by element name alone, so two User elements in other both go into the first
// User here. Where both sides have a leaf, the text here stays unless the other leaf is protected;
// names that are missing here are added as copies.
bool XoConfigNode::mergeInto(const XoConfigNode& other) {
    if (!(name == other.name)) return false;
    // A protected node replaces this one whole instead of being merged, which needs a parent to
    // hold the copy; a root returns false.
    if (!other.isOverridable()) {
        if (!parent) return false;
        XoConfigNode* owner = parent;
        auto it = std::find(owner->children.begin(), owner->children.end(), this);
        int32_t index = static_cast<int32_t>(it - owner->children.begin());
        // The copy takes this node's position and pushes it one place on: with this node at 2, the
        // copy is at 2 and this one at 3 until removeChild.
        owner->addChild(other.copy(), index);
        owner->removeChild(this); // may delete this node
        return true;
    }
    std::vector<XoConfigNode*> theirs = other.children;
    for (const XoConfigNode* c : theirs) {
        XoConfigNodePtr mine = getChild(c->name);
        if (mine)
            mine->mergeInto(*c);
        else
            addChild(c->copy());
    }
    return true;
}

// ---- Free helpers ----

XoConfigNodePtr getConfigChild(const XoConfigNodePtr& node, const XoString& name) {
    return node ? node->getChild(name) : XoConfigNodePtr();
}

XoConfigNodePtr getConfigChild(XoConfigNode* node, const XoString& name) {
    return node ? node->getChild(name) : XoConfigNodePtr();
}

std::vector<XoConfigNode*> getConfigChildren(const XoConfigNodePtr& node, const XoString& name) {
    return node ? node->getChildren(name) : std::vector<XoConfigNode*>();
}

namespace {

// The node at path below node (findConfigNode syntax); with create, missing elements are
// made on the way.
XoConfigNodePtr followPath(const XoConfigNodePtr& node, const XoString& path, bool create) {
    // Server/User:bob goes to the first child Server and then to its first User whose name
    // attribute is bob.
    std::vector<XoString> parts;
    xoSplitToVector(path, parts, u'/', false);
    XoConfigNodePtr at = node;
    for (const XoString& part : parts) {
        if (!at) break;
        XoString element, nameValue;
        splitConfigKey(part, element, nameValue);
        at = at->getChildByName(element, nameValue, create);
    }
    return at;
}

} // namespace

XoConfigNodePtr findConfigNode(const XoConfigNodePtr& node, const XoString& path) {
    return followPath(node, path, false);
}

XoString getConfigValue(const XoConfigNodePtr& node, const XoString& childName) {
    XoConfigNodePtr child = getConfigChild(node, childName);
    return child ? child->getValue() : XoString();
}

XoString getConfigValue(const XoConfigNodePtr& node, const XoString& childName,
                        const XoString& defaultValue) {
    XoString v = getConfigValue(node, childName);
    return v.isEmpty() ? defaultValue : v;
}

XoString getConfigValue(const XoConfigNodePtr& node, const XoString& childName,
                        const char16_t* defaultValue) {
    XoString v = getConfigValue(node, childName);
    return v.isEmpty() ? XoString(defaultValue) : v;
}

bool getConfigBool(const XoConfigNodePtr& node, const XoString& childName, bool defaultValue) {
    XoString v = getConfigValue(node, childName);
    // A non-empty text other than true, such as yes or 1, gives false and not the default.
    return v.isEmpty() ? defaultValue : parseConfigBool(v);
}

int32_t getConfigInt(const XoConfigNodePtr& node, const XoString& childName, int32_t defaultValue,
                     int32_t min, int32_t max, bool clamp) {
    XoString text = getConfigValue(node, childName);
    if (text.isEmpty()) return defaultValue;
    int32_t v = text.toInt();
    if (v >= min && v <= max) return v;
    // With 1..10 and the text 50, the result is 10 with clamp and the default without; the text 0
    // gives 1 or the default.
    if (!clamp) return defaultValue;
    return v > max ? max : min;
}

bool parseConfigBool(const XoString& text) {
    return text.equalsIgnoreCase(u"true");
}

void splitConfigKey(const XoString& text, XoString& element, XoString& nameValue) {
    // Only the first colon splits: User:a:b gives User and a:b.
    int colon = text.find(u':');
    if (colon < 0) {
        element = text;
        nameValue.clear();
    } else {
        element = text.left(colon);
        nameValue = text.substr(colon + 1);
    }
}

// ---- Typed readers ----

namespace {

// The node's text when it has one.
bool textOf(const XoConfigNode* node, XoString& out) {
    if (!node) return false;
    // Overwrites out even when the text is empty, which is why the readers pass a local string and
    // not their target.
    out = node->getValue();
    return !out.isEmpty();
}

int32_t toInt32(int64_t v) {
    return v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : static_cast<int32_t>(v);
}

// Keeps the bits of a negative 32-bit number; saturates beyond 32 bits.
uint32_t toUInt32(int64_t v) {
    // -1 becomes 4294967295, 5000000000 is cut to 4294967295 too, and -3000000000 is first raised
    // to -2147483648 and becomes 2147483648.
    if (v > static_cast<int64_t>(UINT32_MAX)) return UINT32_MAX;
    return static_cast<uint32_t>(v < INT32_MIN ? INT32_MIN : v);
}

} // namespace

bool hasConfigValue(const XoConfigNodePtr& node) {
    return node && !node->getValue().isEmpty();
}

bool readConfigString(const XoConfigNodePtr& node, XoString& target) {
    return readNodeString(node.get(), target);
}

bool readNodeString(const XoConfigNode* node, XoString& target) {
    XoString text;
    if (!textOf(node, text)) return false;
    target = text;
    return true;
}

bool readConfigInt(const XoConfigNodePtr& node, int32_t& target) {
    XoString text;
    if (!textOf(node.get(), text)) return false;
    target = toInt32(xoReadInt64(text.c_str()));
    return true;
}

bool readConfigUInt(const XoConfigNodePtr& node, uint32_t& target) {
    XoString text;
    if (!textOf(node.get(), text)) return false;
    target = toUInt32(xoReadInt64(text.c_str()));
    return true;
}

bool readConfigLong(const XoConfigNodePtr& node, int32_t& target) {
    return readConfigInt(node, target);
}

bool readConfigULong(const XoConfigNodePtr& node, uint32_t& target) {
    return readConfigUInt(node, target);
}

bool readConfigInt64(const XoConfigNodePtr& node, int64_t& target) {
    XoString text;
    if (!textOf(node.get(), text)) return false;
    target = xoReadInt64(text.c_str());
    return true;
}

bool readConfigUInt64(const XoConfigNodePtr& node, uint64_t& target) {
    XoString text;
    if (!textOf(node.get(), text)) return false;
    target = static_cast<uint64_t>(xoReadInt64(text.c_str()));
    return true;
}

bool readConfigFloat(const XoConfigNodePtr& node, float& target) {
    XoString text;
    if (!textOf(node.get(), text)) return false;
    target = static_cast<float>(xoReadDouble(text.c_str()));
    return true;
}

bool readConfigDouble(const XoConfigNodePtr& node, double& target) {
    XoString text;
    if (!textOf(node.get(), text)) return false;
    target = xoReadDouble(text.c_str());
    return true;
}

bool readConfigBool(const XoConfigNodePtr& node, bool& target) {
    XoString text;
    if (!textOf(node.get(), text)) return false;
    target = parseConfigBool(text);
    return true;
}

// ---- Editing and files ----

bool setConfigValue(const XoConfigNodePtr& root, const XoString& path, const XoString& text) {
    if (!root) return false;
    XoConfigNodePtr subtree = text.isEmpty() ? XoConfigNodePtr() : XoConfigNode::parse(text);
    XoConfigNodePtr target = followPath(root, path, true);
    if (!target->isOverridable()) return false;
    bool removing = text.isEmpty();
    if (removing) {
        target->removing = true;
        target->setValue(XoString());
    } else if (subtree) {
        target->addChild(subtree.get());
    } else {
        target->setValue(text);
    }
    target->changed = true;
    // The search starts at the parent, so a callback on the target itself is not called, and the
    // first one found ends it. During the call isChanged() and, for a removal, isRemoving() are
    // true on the target, and the element is still in the tree with its text cleared.
    for (XoConfigNode* n = target->parent; n; n = n->parent) {
        if (n->changeCallback) {
            n->changeCallback(n->changeContext);
            break;
        }
    }
    target->changed = false;
    target->removing = false;
    // The element is detached only after the callback has had its turn. target holds a reference
    // throughout, so the node outlives its removal from the list; a target without a parent, such
    // as a root reached by an empty path, stays and is only emptied.
    if (removing) {
        if (target->parent)
            target->parent->removeChild(target.get());
        else
            target->setValue(XoString());
    }
    return true;
}

XoConfigNodePtr mergeConfigFiles(const XoString& basePath, const XoString& overlayPath,
                                 bool addOnly) {
    XoConfigNodePtr base = XoConfigNode::load(basePath, true);
    XoConfigNodePtr overlay = XoConfigNode::load(overlayPath, true);
    // When the overlay does not load, merge returns a copy of the base alone, so a missing overlay
    // file is no failure.
    return XoConfigNode::merge(base, overlay, addOnly);
}
