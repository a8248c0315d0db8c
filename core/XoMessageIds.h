/*
 * Keeps diagnostic ids and categories in two macro lists and expands each list twice: once into
 * typed constants, once into a table of names and values. Both results come from the same entry,
 * so a constant and its table row cannot drift apart. The lists take the macro to apply as their
 * parameter X, and they stay defined at the end, so an including file can expand them with a macro
 * of its own. Each list is one logical line: every entry but the last needs its backslash, and
 * comments inside must use the block form, since a line comment would swallow the entries after
 * it.
 */
#pragma once
// Diagnostic message ids and categories by name. Each is named after its text in the
// message catalogue (runtime/messages.txt); the catalogue test checks that every id and
// category listed here has a text there, so an id is added here and in the catalogue
// together.

#include <cstdint>

// X(name, id): the message ids, grouped by the subsystem that raises them.
#define ZYM_MESSAGE_IDS(X)                                                                         \
    /* Any subsystem */                                                                            \
    X(kText, 0x40000495u)                                                                          \
    X(kExceptionCaught, 0xc0000455u)                                                               \
    X(kThreadStartFailed, 0xc00003efu)                                                             \
    X(kInternalCheckFailed, 0xc00004ffu)                                                           \
    /* Processes, shared memory and the message queue */                                           \
    X(kNamedMutexFailed, 0xc00004ccu)                                                              \
    X(kSharedMemoryCreateFailed, 0xc00004cdu)                                                      \
    X(kSharedMemoryMapFailed, 0xc00004ceu)                                                         \
    X(kSharedMemoryNearlyFull, 0x800004cbu)                                                        \
    X(kProcessEndFailed, 0xc00004eeu)                                                              \
    X(kProcessCheckFailed, 0xc00004efu)                                                            \
    X(kQueueRegistrationFailed, 0xc000053bu)                                                       \
    /* Logger and configuration */                                                                 \
    X(kConfigFileMissing, 0xc0000460u)                                                             \
    X(kConfigFileLoadFailed, 0xc0000461u)                                                          \
    X(kConfigFileUnreadable, 0xc00005f0u)                                                          \
    X(kLogBacklogStop, 0xc00004c1u)                                                                \
    X(kUndefinedConfigValue, 0x800004beu)                                                          \
    /* Network: I/O engine, connections, adaptors and listeners */                                 \
    X(kIoEngineError, 0xc00003f0u)                                                                 \
    X(kConnectionDropped, 0xc0000405u)                                                             \
    X(kAdaptorListening, 0x40000496u)                                                              \
    X(kListenerRestarting, 0x40000497u)                                                            \
    X(kIdleListenersDropped, 0xc00003edu)                                                          \
    X(kListenersStillListening, 0xc00003eeu)                                                       \
    X(kNoListeningSocket, 0xc000045au)                                                             \
    X(kAcceptFailed, 0x40000574u)                                                                  \
    X(kAcceptRecovered, 0x40000575u)                                                               \
    X(kAddressRefused, 0x8000040cu)                                                                \
    /* Network: server connector */                                                                \
    X(kConnectFailed, 0xc000040au)                                                                 \
    X(kConnectQueueFull, 0xc00004a9u)                                                              \
    /* Service host */                                                                             \
    X(kServerInitialising, 0x400003f3u)                                                            \
    X(kServerStopped, 0x400003f4u)                                                                 \
    X(kServerRunning, 0x40000457u)                                                                 \
    X(kLowMemory, 0x80000493u)                                                                     \
    X(kMemoryNormal, 0x40000494u)                                                                  \
    X(kVmSizeHigh, 0x80000581u)                                                                    \
    X(kVmSizeNormal, 0x40000582u)                                                                  \
    X(kServiceCallFailed, 0xc00003f1u)                                                             \
    X(kBadCronText, 0xc000044fu)                                                                   \
    X(kRunFailed, 0xc0000462u)                                                                     \
    X(kNoConfigPath, 0xc0000475u)                                                                  \
    X(kIpcQueueFailed, 0xc000053cu)                                                                \
    X(kAdaptorStartFailed, 0xc00003eau)                                                            \
    X(kAdaptorStopFailed, 0xc00003ebu)                                                             \
    X(kListenerOpenFailed, 0xc00003f5u)                                                            \
    X(kNoAdminListener, 0xc000045fu)                                                               \
    /* Administration */                                                                           \
    X(kNeedsServerAdmin, 0xc000045eu)                                                              \
    X(kCommandSucceeded, 0x40000474u)                                                              \
    X(kCommandFailed, 0xc0000424u)                                                                 \
    X(kCommandTimedOut, 0xc0000507u)                                                               \
    X(kServerAdminExists, 0xc00004c0u)                                                             \
    X(kCoreStopped, 0xc000051bu)                                                                   \
    X(kServicesNotUnique, 0xc00004f0u)                                                             \
    X(kProxyCacheRefused, 0x800005a0u)                                                             \
    /* Administration front ends: login and the RTMP session */                                    \
    X(kConnectAccepted, 0x40000452u)                                                               \
    X(kAdminAddressRefused, 0xc0000418u)                                                           \
    X(kServiceControlFailed, 0xc0000419u)                                                          \
    X(kServiceControlCode, 0xc0000421u)                                                            \
    X(kBadCommandArgument, 0xc0000425u)                                                            \
    X(kLoginFailed, 0xc0000429u)                                                                   \
    X(kInvalidArgument, 0xc0000478u)                                                               \
    X(kCommandNotAccepted, 0xc000047du)                                                            \
    X(kLoginRefused, 0xc000048du)                                                                  \
    X(kLocalCommandFailed, 0xc0000490u)                                                            \
    X(kPasswordRoundsRefused, 0x800005e0u)                                                         \
    X(kLoginWithdrawn, 0x800005e1u)                                                                \
    X(kServerAccountsUnusable, 0xc00005f1u)                                                        \
    X(kLoginFailuresSummarised, 0x800005e9u)                                                       \
    X(kLogRecordsSkipped, 0x800005e4u)                                                             \
    /* Administration log streams */                                                               \
    X(kLogStreamNotLive, 0xc00004c2u)                                                              \
    X(kNotLogStream, 0xc00004c4u)                                                                  \
    /* Service host: server processes on the IPC port and virtual hosts */                         \
    X(kServerProcessAttached, 0x400004d9u)                                                         \
    X(kServerProcessDisconnected, 0x400004dau)                                                     \
    X(kServerProcessConnecting, 0x400004dbu)                                                       \
    X(kServerProcessConnected, 0x400004dcu)                                                        \
    X(kServerProcessReplyFailed, 0x400004ddu)                                                      \
    X(kServerProcessRecallFailed, 0xc0000595u)                                                     \
    X(kServerProcessRefused, 0x80000596u)                                                          \
    X(kIpcMessageMalformed, 0x80000597u)                                                           \
    X(kDuplicateApplication, 0x80000561u)                                                          \
    X(kAppsDirIgnored, 0x800005b0u)                                                                \
    X(kAliasIgnored, 0x800005b1u)                                                                  \
    X(kAppFolderKept, 0x800005b2u)                                                                 \
    X(kServerProcessWrongUser, 0x800005d0u)                                                        \
    X(kServerProcessUnknownVHost, 0x800005d1u)                                                     \
    X(kServerProcessInstanceLimit, 0x800005d2u)                                                    \
    X(kServerProcessInstanceTooLong, 0x800005d3u)                                                  \
    X(kServerProcessUndecodable, 0xc00005d4u)                                                      \
    X(kIpcPeerSettingUnknown, 0x800005d5u)                                                         \
    X(kIpcMessageUnknownVHost, 0x800005d6u)                                                        \
    X(kStatsEntryMutexName, 0x800005d7u)                                                           \
    X(kStatsEntryRemoved, 0x400005d8u)                                                             \
    X(kOutputBacklogFull, 0x800005d9u)                                                             \
    X(kLogStreamLimit, 0xc00005dau)

// X(name, number): the categories.
#define ZYM_MESSAGE_CATEGORIES(X)                                                                  \
    X(kServiceHost, 257u)                                                                          \
    X(kRuntime, 258u)                                                                              \
    X(kRtmpInput, 261u)                                                                            \
    X(kNetworkIo, 263u)                                                                            \
    X(kConnectionRegistration, 265u)                                                               \
    X(kServerConnector, 266u)                                                                      \
    X(kAdministration, 267u)                                                                       \
    X(kConfiguration, 269u)                                                                        \
    X(kConnectionAccept, 272u)                                                                     \
    X(kMasterProcess, 278u)                                                                        \
    X(kServerProcessKind2, 280u)                                                                   \
    X(kServerProcessKind3, 279u)                                                                   \
    X(kServerProcessKind6, 275u)                                                                   \
    X(kProcessDistribution, 277u)

// Turns one entry into a constant, so X(kText, 0x40000495u) becomes inline constexpr uint32_t
// kText = 0x40000495u; with its semicolon. The lists put nothing between entries, so the macro has
// to supply that ending itself. Inline lets many source files include the header and still share
// one definition, and constexpr makes the names usable in case labels and other constant
// expressions. A name entered twice in one list is a redefinition and stops the build, whereas a
// number entered twice under different names compiles.
#define ZYM_MESSAGE_CONSTANT(name, value) inline constexpr uint32_t name = value;
// Turns the same entry into a table row, so X(kText, 0x40000495u) becomes {"kText", 0x40000495u},
// with a comma. The comma after the last row is allowed in a braced list, so the end of the list
// needs no special case. The # operator takes the name as spelled in the entry, with its leading k
// and without a namespace; renaming an entry therefore changes the text in the table too. Braces
// also refuse narrowing: a value that does not fit 32 bits fails to compile here, though the
// constant's plain initialisation could accept it with truncation.
#define ZYM_MESSAGE_ENTRY(name, value) {#name, value},

namespace zym {

// A named id or category, for tables over all of them.
struct XoMessageName {
    // Points at a string literal made by the table macro, so it is zero-terminated, lives as long
    // as the program and must not be freed. Compare it by content, for example with strcmp: an
    // equal literal elsewhere need not have the same address. The text is the bare identifier,
    // such as "kText" or "kRuntime", and does not say whether the row came from the ids or the
    // categories.
    const char* name;
    // Holds the full 32-bit number, equal to the constant of the same name: the row named
    // "kInternalCheckFailed" holds 0xc00004ff, as does msg::kInternalCheckFailed. It has to be
    // unsigned, because ids such as this one exceed the largest signed 32-bit value. The struct
    // has no field for the kind of number, so code that mixes rows from both tables must remember
    // which table each row came from. The categories listed run from 257 to 280, far below the
    // ids.
    uint32_t value;
};

namespace msg {
// Declares the id constants in their own namespace, so that an id and a category may share a name
// without a clash. The table after them follows the order of the list, which is by subsystem and
// not by number: 0x40000495 comes first and 0xc0000455 second. A search by value must therefore
// walk the table; a binary search would miss entries. The array takes its length from the list, so
// a loop over it covers a new id without further change. The name kAll is taken by the table and
// cannot be used for an entry.
ZYM_MESSAGE_IDS(ZYM_MESSAGE_CONSTANT)
inline constexpr XoMessageName kAll[] = {ZYM_MESSAGE_IDS(ZYM_MESSAGE_ENTRY)};
} // namespace msg

namespace msgcat {
// Does the same for the categories, with a second table that is also called kAll; the namespace
// tells the two apart, so write msg::kAll or msgcat::kAll. The numbers have gaps and do not rise
// steadily, for example 278, 280, 279, 275, 277 at the end, so a category is no index into the
// table. Both helper macros are undefined after this last use, which keeps them out of including
// files; another expansion in this header has to come before that point.
ZYM_MESSAGE_CATEGORIES(ZYM_MESSAGE_CONSTANT)
inline constexpr XoMessageName kAll[] = {ZYM_MESSAGE_CATEGORIES(ZYM_MESSAGE_ENTRY)};
} // namespace msgcat

} // namespace zym

#undef ZYM_MESSAGE_CONSTANT
#undef ZYM_MESSAGE_ENTRY
