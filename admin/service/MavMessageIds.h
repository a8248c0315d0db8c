#pragma once
#include <cstdint>

// Message ids and categories that the service host reports (texts in runtime/messages.txt).
namespace mav {

constexpr uint32_t kCatServiceHost = 257;
constexpr uint32_t kCatRuntime = 258;
constexpr uint32_t kCatAdministration = 267;

// Categories of a failed IPC queue registration, by process kind.
constexpr uint32_t kCatIpcKind1 = 278;
constexpr uint32_t kCatIpcKind2 = 280;
constexpr uint32_t kCatIpcKind3 = 279;
constexpr uint32_t kCatIpcKind6 = 275;

constexpr uint32_t kMsgServerStarted = 0x400003f3u;     // no inserts
constexpr uint32_t kMsgServerStopped = 0x400003f4u;     // one empty insert
constexpr uint32_t kMsgServerRunning = 0x40000457u;     // configuration path
constexpr uint32_t kMsgText = 0x40000495u;              // the text
constexpr uint32_t kMsgLowMemory = 0x80000493u;         // memory load
constexpr uint32_t kMsgMemoryNormal = 0x40000494u;      // memory load
constexpr uint32_t kMsgVmSizeHigh = 0x80000581u;        // megabytes
constexpr uint32_t kMsgVmSizeNormal = 0x40000582u;      // megabytes
constexpr uint32_t kMsgServiceCallFailed = 0xc00003f1u; // function, error text
constexpr uint32_t kMsgBadCronText = 0xc000044fu;       // cron text
constexpr uint32_t kMsgRunFailed = 0xc0000462u;         // one empty insert
constexpr uint32_t kMsgNoConfigPath = 0xc0000475u;      // no inserts
constexpr uint32_t kMsgIpcRegistration = 0xc000053bu;   // no inserts
constexpr uint32_t kMsgIpcQueueFailed = 0xc000053cu;    // pid, text, reason

} // namespace mav
