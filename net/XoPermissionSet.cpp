/*
 * Turns comma-separated Allow and Deny texts and an Order text into lists and a two-letter code,
 * and decides from them whether a name is admitted. The setters fill the state through the static
 * parsers, and both isAllowed overloads end in one decision that tests the lists through the
 * virtual matches.
 */
#include "net/XoPermissionSet.h"

#include "core/XoAssert.h"
#include "core/XoTextUtils.h"
#include "net/XoNetworkEnv.h"

XoPermissionSet::XoPermissionSet() : order(u"DA") {}

XoPermissionSet::~XoPermissionSet() = default;

void XoPermissionSet::parseList(const XoString& text, std::vector<XoString>& list) {
    std::vector<XoString> pieces;
    xoSplitToVector(text, pieces, u',', true);
    for (XoString& piece : pieces) {
        piece.trim();
        if (piece.isEmpty()) continue;
        piece.toLower();
        // "all" also drops entries from earlier calls: "x, ALL ,y" leaves just "all".
        if (piece == u"all") {
            list.clear();
            list.push_back(piece);
            return;
        }
        list.push_back(piece);
    }
}

bool XoPermissionSet::parseOrder(const XoString& text, XoString& order) {
    // Only the first comma splits, so "Allow,Deny,Deny" has the second part "Deny,Deny" and is
    // rejected with order untouched.
    int comma = text.find(u',');
    if (comma < 0) return false;
    XoString first = text.left(comma);
    XoString second = text.substr(comma + 1);
    first.trim();
    second.trim();
    if (first.equalsIgnoreCase(u"deny") && second.equalsIgnoreCase(u"allow")) {
        order = u"DA";
        return true;
    }
    if (first.equalsIgnoreCase(u"allow") && second.equalsIgnoreCase(u"deny")) {
        order = u"AD";
        return true;
    }
    return false;
}

void XoPermissionSet::setAllow(const XoString& text) {
    parseList(text, allow);
    // An empty list must stay empty: a lone local host name would end the allow-everything case in
    // isAllowed and, under "AD", refuse every other name.
    if (!allow.empty()) {
        XoString local = xoNetworkEnv().getLocalhostName();
        local.toLower();
        allow.push_back(local);
    }
}

void XoPermissionSet::setDeny(const XoString& text) {
    parseList(text, deny);
}

void XoPermissionSet::setOrder(const XoString& text) {
    parseOrder(text, order);
}

bool XoPermissionSet::matches(const XoString& text, const std::vector<XoString>& list) const {
    for (const XoString& entry : list)
        if (entry.equalsIgnoreCase(u"all") || entry.equalsIgnoreCase(text)) return true;
    return false;
}

bool XoPermissionSet::isAllowed(const XoString& text) const {
    if (allow.empty() && deny.empty()) return true;
    // The orders differ for a name on both lists or on neither: "DA" admits it, "AD" refuses it.
    if (order.equalsIgnoreCase(u"DA")) return !(matches(text, deny) && !matches(text, allow));
    if (order.equalsIgnoreCase(u"AD")) return matches(text, allow) && !matches(text, deny);
    // Only setOrder writes the order, so this is a fault: refuse rather than let all in.
    XO_CHECK(false);
    return false;
}

bool XoPermissionSet::isAllowed(const XoUtf8String& text) const {
    return isAllowed(XoString(text.c_str(), text.length()));
}
