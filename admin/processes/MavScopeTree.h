#pragma once
#include "config/XoConfigNode.h"
#include "core/XoObject.h"
#include "core/XoPtr.h"
#include "core/XoString.h"
#include "core/XoThreadOnlyMutex.h"

#include <cstdint>
#include <map>
#include <vector>

// A name that may become one element of a path: not empty, no separator, not "." or "..".
bool mavIsPlainName(const XoString& name);

// The distribution settings of one application.
struct MavDistribution {
    enum Scope : int32_t { kInst = 2, kApp = 3, kVHost = 4, kAdaptor = 5 };
    enum Kind : int32_t { kDefault = 0, kClients = 1, kInsts = 2, kApps = 3, kVHosts = 4 };

    int32_t scope = kVHost;
    int32_t distribute = kDefault;
    int32_t numprocs = 0;
    int32_t roundRobin = 0;
    int32_t rollover = 0;

    static int32_t parseScope(const XoString& text);
    static int32_t parseDistribute(const XoString& text);
};

// One process record of a scope tree: the scope parts of a process key, its state and the
// sessions registered under it (a ZymPIDMap shared by every copy of the record).
class MavCoreInfo {
public:
    enum State : int32_t {
        kNoSettingsApp = -2,
        kNoSettings = -1,
        kUnknownVHost = 0,
        kStored = 1,
        kFromKey = 2
    };

    MavCoreInfo() = default;
    // The parts read from a key text.
    MavCoreInfo(const XoString& key, int32_t state);
    virtual ~MavCoreInfo() = default;

    XoString vhost;
    XoString application;
    XoString instance;
    XoString suffix;
    int32_t state = kUnknownVHost;
    XoObjectPtr processMap;
    XoString key;
};

// The effective Application.xml of an application below the configuration folder conf:
// the virtual host's file, with a local application's own file merged over it. Null
// when nothing can be read or a name is not a plain name.
XoConfigNodePtr loadAppConfig(const XoString& conf, const XoString& adaptor, const XoString& vhost,
                              const XoString& application);

// The process records of one adaptor's server processes by process key, and the cached
// distribution settings of the applications, from which process keys and the process
// suffix of an application instance follow. Its own (re-entrant) lock guards both maps.
class MavScopeTree : public XoThreadOnlyMutex {
public:
    using Clock = double (*)();

    MavScopeTree(const XoString& adaptorName, bool adaptorScopeOff, const XoString& confFolder);
    ~MavScopeTree() override;

    // The caller holds the lock.
    bool getDistribution(const XoString& vhost, const XoString& application, MavDistribution& out);
    MavCoreInfo find(const XoString& vhost, const XoString& application, const XoString& instance,
                     const XoString& suffix);
    // The stored record under key; false when there is none.
    bool findStored(const XoString& key, MavCoreInfo& out);
    void store(const MavCoreInfo& record);
    void remove(const MavCoreInfo& record);
    int collect(const XoString& vhost, const XoString& application, const XoString& instance,
                std::vector<MavCoreInfo>& out);
    XoString& getProcessKey(XoString& out, const XoString& vhost, const XoString& application,
                            const XoString& instance);
    static XoString buildProcessKey(const MavDistribution& distribution, const XoString& vhost,
                                    const XoString& application, const XoString& instance,
                                    const XoString& suffix);
    // <conf>/<adaptor>/<vhost>/Vhost.xml exists.
    bool vhostExists(const XoString& vhost);

    const XoString& getAdaptorName() const { return adaptorName; }
    size_t getRecordCount();
    // Tests: the clock of the rollover generation (seconds since 1970) and the time-zone
    // offset taken at construction.
    void setClock(Clock clock);
    void setTimeZoneOffset(int32_t seconds) { timeZoneOffset = seconds; }

private:
    XoString adaptorName;
    XoString confFolder;
    std::map<XoString, MavCoreInfo, XoStringLessNoCase> records;
    std::map<XoString, MavDistribution, XoStringLessNoCase> cache;
    bool adaptorScopeOff;
    int32_t timeZoneOffset;
    Clock clock;
};
