/*
 * Gathers the compile-time numbers that the log code has to agree on, without holding any state.
 * MavLogConfig's methods use them unqualified: token kinds steer how file names are built,
 * rotation kinds choose how the next rotation time is found, and the defaults stand in for missing
 * or refused settings. Units differ from one constant to the next, so check them before comparing
 * values.
 */
#pragma once
#include "core/XoMessageIds.h"

#include <cstdint>

// Constants of the file loggers: message ids and categories, table sizes, field and event
// indices, rotation kinds and defaults.
class MavLogConstants {
public:
    // Categories and message ids raised by the loggers.
    static constexpr uint16_t kCategoryRuntime = zym::msgcat::kRuntime;
    static constexpr uint16_t kCategoryNetworkIo = zym::msgcat::kNetworkIo;
    static constexpr uint32_t kIdLogNotice = zym::msg::kText; // open retries, recovery
    static constexpr uint32_t kIdConfigValue =
        zym::msg::kUndefinedConfigValue; // bad file-name pattern
    static constexpr uint32_t kIdThreadNotStarted = zym::msg::kThreadStartFailed;
    static constexpr uint32_t kIdLogBacklog = zym::msg::kLogBacklogStop; // unwritten lines: stop

    // Event indices run from 0 to 39 and field indices from 0 to 53; selecting everything with a
    // star yields exactly these counts.
    static constexpr int32_t kEventCount = 40;
    static constexpr int32_t kFieldCount = 54;

    // The event name seek selects both this index and the next.
    static constexpr int32_t kEventSeekFirst = 13;
    static constexpr int32_t kEventSeek = 14;
    static constexpr int32_t kEventAppStart = 26;
    static constexpr int32_t kEventUnnamed = 30;

    static constexpr int32_t kFieldEvent = 0;
    static constexpr int32_t kFieldCategory = 1;
    static constexpr int32_t kFieldDate = 2;
    static constexpr int32_t kFieldTime = 3;
    static constexpr int32_t kFieldTimeZone = 4;
    static constexpr int32_t kFieldContext = 5;
    static constexpr int32_t kFieldPid = 7;
    static constexpr int32_t kFieldStatus = 15;
    static constexpr int32_t kFieldComment = 42;

    // Rotation kinds.
    static constexpr int32_t kRotateDaily = 0;
    static constexpr int32_t kRotateInterval = 1;
    static constexpr int32_t kRotateCron = 2;

    // File-name token kinds.
    static constexpr int32_t kTokenLiteral = 0;
    static constexpr int32_t kTokenYear = 1;
    static constexpr int32_t kTokenMonth = 2;
    static constexpr int32_t kTokenDay = 3;
    // A negative sequence number prints the pattern's dashes in place of digits.
    static constexpr int32_t kTokenSequence = 4;

    static constexpr int32_t kMaxPatternLength = 250;
    static constexpr int32_t kStateBufferSize = 4096;
    static constexpr int32_t kDefaultMaxQueueSize = 20;
    // Compared with the file size divided by 1024, so 10240 means 10 MiB.
    static constexpr uint64_t kDefaultMaxSizeKb = 10240;
    // One day: 1440 times 60 is 86400 seconds.
    static constexpr uint32_t kDefaultIntervalMinutes = 1440;
    static constexpr uint32_t kDefaultHistory = 5;

    // Log server.
    static constexpr int32_t kDefaultLogServerPort = 1935;
    static constexpr int32_t kDefaultHeaderInterval = 100;
    static constexpr int32_t kServerStream = 1;
    static constexpr int32_t kServerDatagram = 2;

    // Writer.
    static constexpr int32_t kDefaultUpdateInterval = 5000;
    static constexpr int32_t kDefaultRetrySleep = 100;
    static constexpr uint32_t kSweepIntervalMs = 300000;
    static constexpr int32_t kStopWaits = 60;
    static constexpr uint32_t kStopWaitMs = 1000;

protected:
    // Protected, so the class serves as a base and cannot be destroyed through a pointer to it.
    ~MavLogConstants() = default;
};
