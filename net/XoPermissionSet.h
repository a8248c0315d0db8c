#pragma once
#include "config/XoConfigNode.h"
#include "core/XoString.h"
#include "core/XoUtf8String.h"

#include <vector>

// An Allow list, a Deny list and an Order, read from a configuration element's children
// "Allow", "Deny" and "Order". isAllowed answers by plain text equality (ignoring case);
// the address rules of the same lists are isAddressAllowed's (XoCommBridge.h).
//
// Filled when the owner is configured and only read afterwards: no lock of its own.
class XoPermissionSet {
public:
    // Both lists empty, order "DA".
    XoPermissionSet();
    virtual ~XoPermissionSet();

    // Reads the node's children "Allow" and "Deny" (missing or empty: no entries added)
    // and "Order" (missing or empty: "Deny,Allow").
    void configure(const XoConfigNodePtr& node);

    // Comma-separated entries, trimmed and lower-cased, empty ones skipped; "all" replaces
    // the list and ends the parsing. Calls accumulate. A non-empty allow list gets the local
    // host name (the Localhost setting or "localhost") appended.
    void setAllow(const XoString& text);
    void setDeny(const XoString& text);
    // "Deny,Allow" sets "DA", "Allow,Deny" sets "AD" (ignoring case and blanks around the
    // parts); anything else keeps the order.
    void setOrder(const XoString& text);

    bool hasRules() const { return !allow.empty() || !deny.empty(); }
    const std::vector<XoString>& getAllow() const { return allow; }
    const std::vector<XoString>& getDeny() const { return deny; }
    const XoString& getOrder() const { return order; }

    // An entry of list is "all" or equals text, ignoring case.
    virtual bool matches(const XoString& text, const std::vector<XoString>& list) const;

    // Empty lists allow everything. "DA": refused when denied and not allowed. "AD":
    // refused unless allowed and not denied. Any other order refuses (after a report).
    bool isAllowed(const XoString& text) const;
    bool isAllowed(const XoUtf8String& text) const;

    // The list and order parsing on their own, shared with listeners that keep the same
    // settings without this class. parseOrder answers whether text was a valid order.
    static void parseList(const XoString& text, std::vector<XoString>& list);
    static bool parseOrder(const XoString& text, XoString& order);

private:
    std::vector<XoString> allow;
    std::vector<XoString> deny;
    XoString order;
};

// Inline so that only the callers of configure, which read configuration anyway, link
// the configuration library.
inline void XoPermissionSet::configure(const XoConfigNodePtr& node) {
    XoString allowText;
    readConfigString(getConfigChild(node, XoString(u"Allow")), allowText);
    setAllow(allowText);
    XoString denyText;
    readConfigString(getConfigChild(node, XoString(u"Deny")), denyText);
    setDeny(denyText);
    XoString orderText(u"Deny,Allow");
    readConfigString(getConfigChild(node, XoString(u"Order")), orderText);
    setOrder(orderText);
}
