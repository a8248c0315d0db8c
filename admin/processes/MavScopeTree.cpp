#include "admin/processes/MavScopeTree.h"

#include "config/XoConfigFileLoad.h"
#include "core/XoMutexGuard.h"
#include "core/XoTextUtils.h"
#include "net/XoUri.h"
#include "runtime/XoFileUtils.h"
#include "runtime/XoTimeValue.h"

#include <cstdlib>

namespace {

XoString withoutTrailingSlashes(const XoString& text) {
    XoString out = text;
    out.trimTrailingSlashes();
    return out;
}

int32_t atoiOf(const XoString& text) {
    return static_cast<int32_t>(std::atoi(text.toUtf8().c_str()));
}

XoString textAt(const XoConfigNodePtr& root, const char16_t* path) {
    XoString text;
    readConfigString(findConfigNode(root, XoString(path)), text);
    return text;
}

} // namespace

bool mavIsPlainName(const XoString& name) {
    if (name.isEmpty() || name == XoString(u".") || name == XoString(u"..")) return false;
    for (int i = 0; i < name.length(); ++i)
        if (xoIsSeparator(name.charAt(i))) return false;
    return true;
}

// ---- MavDistribution ----

int32_t MavDistribution::parseScope(const XoString& text) {
    if (text.equalsIgnoreCase(u"inst") || text.equalsIgnoreCase(u"instance")) return kInst;
    if (text.equalsIgnoreCase(u"app") || text.equalsIgnoreCase(u"application")) return kApp;
    if (text.equalsIgnoreCase(u"adaptor")) return kAdaptor;
    return kVHost;
}

int32_t MavDistribution::parseDistribute(const XoString& text) {
    static constexpr struct {
        const char16_t* text;
        int32_t kind;
    } kRows[] = {{u"clients", kClients},  {u"client", kClients},  {u"insts", kInsts},
                 {u"inst", kInsts},       {u"instances", kInsts}, {u"instance", kInsts},
                 {u"apps", kApps},        {u"app", kApps},        {u"applications", kApps},
                 {u"application", kApps}, {u"vhosts", kVHosts},   {u"vhost", kVHosts}};
    for (const auto& row : kRows)
        if (text.equalsIgnoreCase(row.text)) return row.kind;
    return kDefault;
}

// ---- MavCoreInfo ----

MavCoreInfo::MavCoreInfo(const XoString& key_, int32_t state_) : state(state_), key(key_) {
    int gt = key.find(u'>');
    if (gt < 0)
        gt = key.length();
    else
        suffix = key.substr(gt + 1);
    XoString head = key.left(gt);
    int bar = head.find(u'|');
    if (bar < 0)
        bar = head.length();
    else
        instance = head.substr(bar + 1);
    XoString front = head.left(bar);
    int colon = front.find(u':');
    if (colon < 0) {
        vhost = front;
        return;
    }
    vhost = front.left(colon);
    application = front.substr(colon + 1);
}

// ---- loadAppConfig ----

XoConfigNodePtr loadAppConfig(const XoString& conf, const XoString& adaptor, const XoString& vhost,
                              const XoString& application) {
    if (!mavIsPlainName(adaptor) || !mavIsPlainName(vhost)) return nullptr;
    if (!application.isEmpty() && !mavIsPlainName(application)) return nullptr;
    XoString vhostDir = xoJoinedPath(xoJoinedPath(conf, adaptor), vhost);
    XoConfigNodePtr base =
        XoConfigNode::load(xoJoinedPath(vhostDir, XoString(u"Application.xml")), true);
    if (!base || application.isEmpty()) return base;

    XoConfigNodePtr host = xoLoadConfigFile(xoJoinedPath(vhostDir, XoString(u"Vhost.xml")), true);
    XoString mode = textAt(host, u"Proxy/Mode");
    if (mode.isEmpty()) mode = XoString(u"local");
    XoString appFolder;
    std::vector<XoString> pieces;
    xoSplitToVector(textAt(host, u"AppsDir"), pieces, u';', false);
    for (XoString piece : pieces) {
        piece.trim();
        if (piece.isEmpty()) continue;
        xoNormalizeSeparators(piece);
        XoString candidate = xoJoinedPath(piece, application);
        if (xoIsDirectory(candidate)) {
            appFolder = candidate;
            break;
        }
    }
    if (!mode.equalsIgnoreCase(u"local")) return base;
    if (appFolder.isEmpty()) {
        appFolder = xoJoinedPath(vhostDir, application);
        if (!xoIsDirectory(appFolder)) return nullptr;
    }
    XoConfigNodePtr own =
        XoConfigNode::load(xoJoinedPath(appFolder, XoString(u"Application.xml")), false);
    if (!own) return base;
    return XoConfigNode::merge(base, own, false);
}

// ---- MavScopeTree ----

MavScopeTree::MavScopeTree(const XoString& adaptor, bool scopeOff, const XoString& conf)
    : XoThreadOnlyMutex(true), adaptorName(adaptor), confFolder(conf), adaptorScopeOff(scopeOff),
      timeZoneOffset(xoTimeZoneOffset()), clock(&xoNow) {}

MavScopeTree::~MavScopeTree() = default;

void MavScopeTree::setClock(Clock c) {
    XoMutexGuard g(*this);
    clock = c ? c : &xoNow;
}

bool MavScopeTree::getDistribution(const XoString& vhost, const XoString& application,
                                   MavDistribution& out) {
    XoString cacheKey = vhost;
    cacheKey += u':';
    cacheKey += application;
    auto it = cache.find(cacheKey);
    if (it != cache.end()) {
        out = it->second;
        return true;
    }
    MavDistribution d;
    if (application.equalsIgnoreCase(u"registry")) {
        d.scope = MavDistribution::kApp;
        cache[cacheKey] = d;
        out = d;
        return true;
    }
    XoConfigNodePtr config =
        loadAppConfig(confFolder, adaptorName,
                      vhost.isEmpty() ? XoString(u"_defaultVHost_") : vhost, application);
    if (!config) return false;
    XoConfigNodePtr process = getConfigChild(config, XoString(u"Process"));
    d.scope = MavDistribution::parseScope(textAt(process, u"Scope"));
    if (adaptorScopeOff && d.scope == MavDistribution::kAdaptor) d.scope = MavDistribution::kVHost;
    d.distribute = MavDistribution::parseDistribute(textAt(process, u"Distribute"));
    if (d.distribute >= d.scope) d.distribute = MavDistribution::kDefault;
    d.numprocs = 3;
    if (XoConfigNodePtr distribute = getConfigChild(process, XoString(u"Distribute"))) {
        const auto& attributes = distribute->getAttributes();
        for (const auto& [name, attribute] : attributes) {
            if (name.equalsIgnoreCase(u"numprocs")) {
                d.numprocs = atoiOf(distribute->getAttribute(name));
                break;
            }
        }
    }
    d.rollover = atoiOf(textAt(process, u"LifeTime/RollOver"));
    if (d.distribute != MavDistribution::kClients && d.scope == MavDistribution::kInst &&
        d.numprocs > 1)
        d.numprocs = 1;
    cache[cacheKey] = d;
    out = d;
    return true;
}

XoString MavScopeTree::buildProcessKey(const MavDistribution& d, const XoString& vhost,
                                       const XoString& application, const XoString& instance,
                                       const XoString& suffix) {
    XoString key;
    switch (d.scope) {
    case MavDistribution::kInst:
        key = vhost;
        key += u':';
        key += application;
        key += u'|';
        key += instance;
        key += u'>';
        break;
    case MavDistribution::kApp:
        key = vhost;
        key += u':';
        key += application;
        key += u"|>";
        break;
    case MavDistribution::kAdaptor:
        key = XoString(u":|>");
        break;
    default:
        key = vhost;
        key += u":|>";
        break;
    }
    key += suffix;
    return key;
}

bool MavScopeTree::vhostExists(const XoString& vhost) {
    if (!mavIsPlainName(adaptorName) || !mavIsPlainName(vhost)) return false;
    XoString file = xoJoinedPath(xoJoinedPath(xoJoinedPath(confFolder, adaptorName), vhost),
                                 XoString(u"Vhost.xml"));
    return xoIsRegularFile(file);
}

MavCoreInfo MavScopeTree::find(const XoString& vhost_, const XoString& application_,
                               const XoString& instance_, const XoString& suffix) {
    XoString vhost = withoutTrailingSlashes(vhost_);
    XoString application = withoutTrailingSlashes(application_);
    XoString instance = withoutTrailingSlashes(instance_);
    XoMutexGuard g(*this);
    MavDistribution d;
    if (!getDistribution(vhost, application, d)) {
        MavCoreInfo empty;
        empty.state =
            application.isEmpty() ? MavCoreInfo::kNoSettings : MavCoreInfo::kNoSettingsApp;
        return empty;
    }
    XoString key = buildProcessKey(d, vhost, application, instance, suffix);
    auto it = records.find(key);
    if (it != records.end()) return it->second;
    MavCoreInfo made(key, MavCoreInfo::kFromKey);
    if (!made.vhost.isEmpty() && !vhostExists(made.vhost)) made.state = MavCoreInfo::kUnknownVHost;
    return made;
}

bool MavScopeTree::findStored(const XoString& key, MavCoreInfo& out) {
    XoMutexGuard g(*this);
    auto it = records.find(withoutTrailingSlashes(key));
    if (it == records.end()) return false;
    out = it->second;
    return true;
}

void MavScopeTree::store(const MavCoreInfo& record) {
    MavCoreInfo copy = record;
    copy.key.trimTrailingSlashes();
    copy.vhost.trimTrailingSlashes();
    copy.application.trimTrailingSlashes();
    copy.instance.trimTrailingSlashes();
    copy.state = MavCoreInfo::kStored;
    XoMutexGuard g(*this);
    records[copy.key] = copy;
}

void MavScopeTree::remove(const MavCoreInfo& record) {
    XoString key = withoutTrailingSlashes(record.key);
    XoMutexGuard g(*this);
    records.erase(key);
}

int MavScopeTree::collect(const XoString& vhost_, const XoString& application_,
                          const XoString& instance_, std::vector<MavCoreInfo>& out) {
    XoString vhost = withoutTrailingSlashes(vhost_);
    XoString application = withoutTrailingSlashes(application_);
    XoString instance = withoutTrailingSlashes(instance_);
    out.clear();
    XoMutexGuard g(*this);
    for (const auto& [key, r] : records) {
        if (!r.processMap) continue;
        bool serves = vhost.isEmpty() || r.vhost.isEmpty();
        if (!serves && r.vhost.equalsIgnoreCase(vhost)) {
            serves = application.isEmpty() || r.application.isEmpty() ||
                     (r.application.equalsIgnoreCase(application) &&
                      (instance.isEmpty() || r.instance.isEmpty() ||
                       r.instance.equalsIgnoreCase(instance)));
        }
        if (serves) out.push_back(r);
    }
    return static_cast<int>(out.size());
}

XoString& MavScopeTree::getProcessKey(XoString& out, const XoString& vhost,
                                      const XoString& application, const XoString& instance) {
    out.clear();
    XoMutexGuard g(*this);
    XoString cacheKey = vhost;
    cacheKey += u':';
    cacheKey += application;
    auto it = cache.find(cacheKey);
    if (it == cache.end()) {
        MavDistribution ignored;
        if (!getDistribution(vhost, application, ignored)) return out;
        it = cache.find(cacheKey);
        if (it == cache.end()) return out;
    }
    MavDistribution& d = it->second;
    if (d.rollover <= 0 && d.numprocs <= 1) return out;
    out = XoString(u"_");
    if (d.rollover > 0) {
        int64_t now = static_cast<int64_t>(clock()) - timeZoneOffset;
        out = XoString::fromInt64(now / d.rollover);
        out += u'_';
    }
    if (d.numprocs > 1) {
        uint32_t index;
        if (d.distribute == MavDistribution::kClients) {
            index = static_cast<uint32_t>(d.roundRobin) % static_cast<uint32_t>(d.numprocs);
            d.roundRobin = static_cast<int32_t>(static_cast<uint32_t>(d.roundRobin) + 1u);
        } else {
            int32_t effective =
                d.distribute != MavDistribution::kDefault ? d.distribute : d.scope - 1;
            XoString text = vhost;
            if (effective <= MavDistribution::kApps) {
                text += u'|';
                text += application;
            }
            if (effective <= MavDistribution::kInsts) {
                text += u':';
                text += instance;
            }
            index = hashString(text.toUtf8().c_str()) % static_cast<uint32_t>(d.numprocs);
        }
        out += XoString::fromUInt(index);
    }
    return out;
}

size_t MavScopeTree::getRecordCount() {
    XoMutexGuard g(*this);
    return records.size();
}
