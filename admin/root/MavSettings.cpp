/*
 * Reads typed settings from configuration nodes and lists the folders that hold adaptors or
 * virtual hosts. Each value goes through one lookup, which asks the process root when there is one
 * and otherwise reads the node's own child; the readers then differ in how strictly they take the
 * text. Thread settings are parsed loosely and filtered key by key, then corrected together, while
 * readIntSetting takes whole decimal numbers within a range or falls back to the default. The
 * caller's variables serve as both defaults and results.
 */
#include "admin/root/MavSettings.h"

#include "net/INetRoot.h"
#include "platform/PlDirectory.h"
#include "runtime/XoFileUtils.h"
#include "runtime/XoSystemInfo.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace {

bool lookup(const XoConfigNodePtr& node, const XoString& key, XoString& out) {
    if (INetRoot* root = xoNetRoot()) return root->readResourceSetting(node, key, out);
    // Clearing first keeps an older text in out from passing as the answer. An empty value counts
    // as missing.
    out.clear();
    readConfigString(getConfigChild(node, key), out);
    return !out.isEmpty();
}

// Reads key as atoi does and hands the value to accept, which stores it when it is
// acceptable.
template <class Accept>
void readKey(const XoConfigNodePtr& node, const char16_t* key, Accept accept) {
    XoString text;
    // When the key is missing, accept is not called and the target keeps its value.
    if (lookup(node, XoString(key), text)) accept(text.toInt());
}

} // namespace

int32_t perProcessor(int32_t n, int32_t cpus) {
    // -3 with 4 processors gives 12; 0 and positive counts pass unchanged.
    return n < 0 ? -n * cpus : n;
}

// Key                     read when                          accepted
// MinIOThreads            always                             any but 0
// MaxIOThreads            always                             any but 0
// PollThreads             pollThreads given                  any but 0
// NumCRThreads            crThreads on entry not 0           any but 0
// MinConnectionThreads    minConnThreads on entry not 0      any but 0
// MaxConnectionThreads    as MinConnectionThreads            any but 0
// MaxConnectionQueueSize  as MinConnectionThreads            any but -1
// ThreadPoolGC            as MinConnectionThreads            above 0 (minutes)
// SocketTableSize         always                             0 or above
// SocketOverflowBuckets   always                             above 0
void readIOThreadSettings(const XoConfigNodePtr& node, int32_t& minIoThreads, int32_t& maxIoThreads,
                          int32_t& crThreads, int32_t& minConnThreads, int32_t& maxConnThreads,
                          int32_t& connQueueLimit, int32_t& gcPeriod, int32_t& socketTableSize,
                          int32_t& overflowBuckets, int32_t* pollThreads) {
    if (node) {
        // The inner lambda refers to the caller's variable itself, so an accepted value lands
        // there directly, and 0 leaves the default in place.
        auto nonZero = [](int32_t& target) {
            return [&target](int32_t v) {
                if (v != 0) target = v;
            };
        };
        readKey(node, u"MinIOThreads", nonZero(minIoThreads));
        readKey(node, u"MaxIOThreads", nonZero(maxIoThreads));
        if (pollThreads) readKey(node, u"PollThreads", nonZero(*pollThreads));
        if (crThreads != 0) readKey(node, u"NumCRThreads", nonZero(crThreads));
        // The value on entry decides for the whole group, so it is tested before the first key can
        // change it. A caller that passes 0 gets none of these keys read, whatever the
        // configuration says.
        if (minConnThreads != 0) {
            readKey(node, u"MinConnectionThreads", nonZero(minConnThreads));
            readKey(node, u"MaxConnectionThreads", nonZero(maxConnThreads));
            readKey(node, u"MaxConnectionQueueSize", [&](int32_t v) {
                if (v != -1) connQueueLimit = v;
            });
            readKey(node, u"ThreadPoolGC", [&](int32_t v) {
                if (v > 0) gcPeriod = v;
            });
        }
        readKey(node, u"SocketTableSize", [&](int32_t v) {
            if (v >= 0) socketTableSize = v;
        });
        readKey(node, u"SocketOverflowBuckets", [&](int32_t v) {
            if (v > 0) overflowBuckets = v;
        });
    }
    // This comes after the reads so that negative defaults and negative configured counts are both
    // converted.
    for (int32_t* v : {&minIoThreads, &maxIoThreads, &crThreads, &minConnThreads, &maxConnThreads})
        *v = perProcessor(*v, static_cast<int32_t>(XoSysUtil::getCPUCount()));
    // Counts can be compared just after the conversion: -2 is below 16, but with 12 processors it
    // means 24 and is lowered to 16.
    if (minIoThreads > maxIoThreads) minIoThreads = maxIoThreads;
    if (minConnThreads > maxConnThreads) minConnThreads = maxConnThreads;
    // Minutes to milliseconds; periods beyond the 32-bit range stay at the largest value.
    const int64_t ms = static_cast<int64_t>(gcPeriod) * 60000;
    // 35791 minutes still fit, while 35792 would be 2147520000 ms and become 2147483647. The
    // variable now holds milliseconds, so passing it in again would multiply it a second time.
    gcPeriod = ms > INT32_MAX ? INT32_MAX : ms < INT32_MIN ? INT32_MIN : static_cast<int32_t>(ms);
}

int32_t readIntSetting(const XoConfigNodePtr& node, const XoString& key, int32_t defaultValue,
                       int32_t minimum, int32_t maximum) {
    XoString text;
    if (!lookup(node, key, text)) return defaultValue;
    const XoUtf8String utf8 = text.toUtf8();
    const char* s = utf8.c_str();
    const char* p = s;
    // One sign may lead, and a digit must follow, so an empty text and a lone minus both give the
    // default.
    if (*p == '+' || *p == '-') ++p;
    if (*p < '0' || *p > '9') return defaultValue;
    for (; *p; ++p)
        if (*p < '0' || *p > '9') return defaultValue;
    // strtoll sets errno on overflow but does not reset it on success, so an older ERANGE would
    // spoil a good number.
    errno = 0;
    const long long v = std::strtoll(s, nullptr, 10);
    if (errno == ERANGE || v < INT32_MIN || v > INT32_MAX) return defaultValue;
    // A value outside the range gives the default and is not moved to the nearest bound. The
    // default itself is not checked, so it may lie outside, as a buffer size of -1 does.
    if (v < minimum || v > maximum) return defaultValue;
    return static_cast<int32_t>(v);
}

void readSocketSettings(const XoConfigNodePtr& node, int32_t& sendBufferSize,
                        int32_t& receiveBufferSize, uint8_t& diffServ, uint8_t& diffServMask) {
    if (!node) {
        diffServ = 0;
        diffServMask = 0;
        return;
    }
    // The current size is passed as the default, so a missing or bad text leaves it as it was.
    sendBufferSize = readIntSetting(node, XoString(u"SocketSndBuf"), sendBufferSize, 0, INT32_MAX);
    receiveBufferSize =
        readIntSetting(node, XoString(u"SocketRcvBuf"), receiveBufferSize, 0, INT32_MAX);
    // The limit of 255 makes the cast to uint8_t lossless.
    diffServ = static_cast<uint8_t>(readIntSetting(node, XoString(u"DiffServ"), 0, 0, 255));
    diffServMask = static_cast<uint8_t>(readIntSetting(node, XoString(u"DiffServMask"), 0, 0, 255));
}

bool listSubfolders(const XoString& folder, XoList<XoString>& out,
                    const XoList<XoString>* markers) {
    if (folder.isEmpty()) return false;
    std::vector<PlDirectoryEntry> entries;
    int error = 0;
    // An unreadable or empty folder answers false even when out already holds names from an
    // earlier call.
    if (!plListDirectory(folder.toUtf8().c_str(), entries, error) || entries.empty()) return false;
    for (const PlDirectoryEntry& e : entries) {
        if (!e.isDirectory) continue;
        const XoString name(e.name.c_str());
        // An empty marker list means the same as none: each sub-folder is taken.
        if (!markers || markers->size() == 0) {
            out.append(name);
            continue;
        }
        XoString dir;
        xoJoinPath(folder, name, dir, false, false);
        for (const XoString& marker : *markers) {
            XoString path;
            xoJoinPath(dir, marker, path, false, false);
            // The loop goes on after a match, so a folder with two of the markers is added twice.
            if (xoFileExists(path)) out.append(name);
        }
    }
    return out.size() != 0;
}

bool listAdaptors(const XoString& folder, XoList<XoString>& out) {
    XoList<XoString> markers;
    markers.append(XoString(u"Adaptor.xml"));
    return listSubfolders(folder, out, &markers);
}

bool listVHosts(const XoString& folder, XoList<XoString>& out) {
    XoList<XoString> markers;
    // A host counts whether it is enabled or disabled. A folder that holds both files appears
    // twice in the list.
    markers.append(XoString(u"Vhost.xml"));
    markers.append(XoString(u"Vhost.xml.disabled"));
    return listSubfolders(folder, out, &markers);
}
