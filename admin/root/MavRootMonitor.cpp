// The root's monitor events and upkeep: the sampled figures, the low-memory and
// process-size warnings, and the garbage collection of pools and strings.
#include "admin/root/MavRoot.h"

#include "core/XoMessageIds.h"
#include "core/XoStringPool.h"
#include "runtime/DiagnosticLogger.h"
#include "runtime/DiagnosticMessage.h"
#include "runtime/XoSystemInfo.h"

#include <cstdint>

// Registers the periodic upkeep with the monitor and carries it out when the monitor calls back.
// createMonitor reads the intervals and size limits, and onMonitorEvent turns each event type into
// one upkeep call, so the type numbers in the two must agree. Event 0 refreshes the load figures
// that checkMemoryLoad and stringPoolGC later decide on. The two warning checks remember that they
// have warned, so a lasting condition is reported once and its end once.
void MavRoot::createMonitor() {
    monitor = std::make_unique<MavMonitor>();
    monitor->addEvent(0, 0, this);
    // The thread, memory and string settings are multiplied by 60, so the default of 20 becomes an
    // interval of 1200; the socket and process-size settings are passed on as they are.
    const int32_t threadGc = getResourceLimitInt(nullptr, XoString(u"ThreadPoolGC"), 20) * 60;
    const int32_t memGc = getResourceLimitInt(nullptr, XoString(u"MemPoolGC"), 1) * 60;
    const int32_t stringGc = getResourceLimitInt(nullptr, XoString(u"StringGC"), 60) * 60;
    const int32_t socketGc = getResourceLimitInt(nullptr, XoString(u"SocketGC"), 60);
    const int32_t vmInterval =
        getResourceLimitInt(nullptr, XoString(u"ProcVMSizeMonitorInterval"), 60);
    // Megabytes into signed 32-bit byte counts; values that do not fit count as not
    // positive and give the defaults.
    auto toBytes = [](int32_t mb, int32_t fallback) {
        // The product is formed in 64 bits so that the range test sees the true value: 2047 fits,
        // while 2048 gives 2147483648, one above INT32_MAX, and takes the fallback.
        const int64_t bytes = static_cast<int64_t>(mb) * 1048576;
        return bytes > 0 && bytes <= INT32_MAX ? static_cast<int32_t>(bytes) : fallback;
    };
    vmSizeWarnBytes =
        toBytes(getResourceLimitInt(nullptr, XoString(u"ProcVMSizeWarn"), 1800), 0x70800000);
    vmSizeNominalBytes =
        toBytes(getResourceLimitInt(nullptr, XoString(u"ProcVMSizeNominal"), 1600), 0x64000000);
    monitor->addEvent(1, threadGc, this);
    monitor->addEvent(4, memGc, this);
    monitor->addEvent(3, stringGc, this);
    monitor->addEvent(2, socketGc, this);
    monitor->addEvent(6, vmInterval, this);
}

// Only stores the figures; no warning is raised or withdrawn until checkMemoryLoad runs.
void MavRoot::setFigures(const Figures& f) {
    cpuUsage = f.cpuUsage;
    processMemoryPercent = f.processMemoryPercent;
    memoryLoad = f.memoryLoad;
}

void MavRoot::onMonitorEvent(int32_t type, uint32_t, uint32_t) {
    switch (type) {
    case 0:
        // Pressure is cleared before each sample, and the figures are stored before
        // checkMemoryLoad, which reads the new load and may set it again.
        memoryPressure = false;
        cpuUsage = static_cast<int32_t>(XoSysUtil::getCPUUsage());
        processMemoryPercent = static_cast<int32_t>(XoSysUtil::getProcessMemoryPercent());
        memoryLoad = static_cast<int32_t>(XoSysUtil::getMemoryLoad());
        checkMemoryLoad();
        break;
    case 1:
        threadPoolGC();
        break;
    case 2:
        socketGC();
        break;
    case 3:
        stringPoolGC();
        break;
    case 4:
        trimPools();
        break;
    case 6:
        checkProcessVMSize();
        break;
    default:
        break;
    }
}

void MavRoot::checkMemoryLoad() {
    // One read of the atomic keeps the tested value and the reported value the same.
    const int32_t load = memoryLoad;
    // The load must exceed the threshold: at 90, a load of 90 is still normal and 91 warns.
    // Pressure is set only by the sample that starts the episode.
    if (load > memoryLoadThreshold) {
        if (lowMemoryWarned) return;
        memoryPressure = true;
        lowMemoryWarned = true;
        DiagnosticLogger::getLogger()->report(
            WarningMessage(zym::msgcat::kRuntime, zym::msg::kLowMemory, XoString::fromInt(load)));
    } else if (lowMemoryWarned) {
        lowMemoryWarned = false;
        DiagnosticLogger::getLogger()->report(InformationMessage(
            zym::msgcat::kRuntime, zym::msg::kMemoryNormal, XoString::fromInt(load)));
    }
}

// Two limits keep the warning from flapping. With the defaults it starts above 1800 MB and ends
// below 1600 MB, so 1700 MB changes nothing either way. createMonitor must have set the limits
// first, since with both at zero any usage would warn.
void MavRoot::checkProcessVMSize() {
    const uint64_t usage = pagefileUsage();
    if (usage > static_cast<uint64_t>(static_cast<int64_t>(vmSizeWarnBytes))) {
        if (vmSizeWarned) return;
        vmSizeWarned = true;
        DiagnosticLogger::getLogger()->report(
            WarningMessage(zym::msgcat::kRuntime, zym::msg::kVmSizeHigh,
                           XoString::fromInt(vmSizeWarnBytes / 1048576)));
    } else if (vmSizeWarned &&
               usage < static_cast<uint64_t>(static_cast<int64_t>(vmSizeNominalBytes))) {
        vmSizeWarned = false;
        DiagnosticLogger::getLogger()->report(
            InformationMessage(zym::msgcat::kRuntime, zym::msg::kVmSizeNormal,
                               XoString::fromInt(vmSizeNominalBytes / 1048576)));
    }
}

void MavRoot::stringPoolGC() {
    // Strings are collected only while a root is running, and then only under memory pressure or
    // when the last sampled CPU usage is below 10.
    if (getRunningCount() != 0 && (memoryPressure || cpuUsage < 10)) xoStringPoolGC();
}

void MavRoot::collectGarbage() {
    threadPoolGC();
    socketGC();
    trimPools();
    // This call keeps its own conditions, so even an explicit collection may leave the strings
    // alone on a busy processor.
    stringPoolGC();
}
