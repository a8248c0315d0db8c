#pragma once
#include "config/MavLogConstants.h"
#include "config/XoConfigNode.h"
#include "core/XoObject.h"
#include "core/XoPtr.h"
#include "core/XoString.h"
#include "core/XoThreadOnlyMutex.h"
#include "core/XoUtf8String.h"
#include "runtime/XoProcessMutex.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

class MavLogServer;
class MavLogFieldSource;

// Lines waiting to be written: their UTF-8 bytes back to back, each with its terminator,
// and where each ends. Clearing keeps the memory, so a steady flow of lines allocates
// nothing once both lists have grown to their working size.
class MavLogLines {
public:
    void append(const char* data, size_t size) {
        bytes.append(data, size);
        ends.push_back(bytes.size());
    }
    // Appends the text and the terminator as one line.
    void append(std::string_view text, std::string_view terminator) {
        bytes.append(text);
        bytes.append(terminator);
        ends.push_back(bytes.size());
    }
    size_t count() const { return ends.size(); }
    bool empty() const { return ends.empty(); }
    std::string_view line(size_t index) const {
        size_t start = index == 0 ? 0 : ends[index - 1];
        return std::string_view(bytes).substr(start, ends[index] - start);
    }
    const std::string& data() const { return bytes; }
    void clear() {
        bytes.clear();
        ends.clear();
    }

private:
    std::string bytes;
    std::vector<size_t> ends;
};

// The short lock around the pending lines of a log: a few memory copies are all it ever
// covers, so a waiter spins a little and then yields instead of sleeping in the kernel.
class MavLinesLock {
public:
    void lock() {
        while (flag.exchange(true, std::memory_order_acquire)) {
            for (int spins = 0; flag.load(std::memory_order_relaxed); ++spins) {
                if (spins < kSpins) {
                    __builtin_ia32_pause();
                } else {
                    std::this_thread::yield();
                    spins = 0;
                }
            }
        }
    }
    void unlock() { flag.store(false, std::memory_order_release); }

private:
    static constexpr int kSpins = 64;
    std::atomic<bool> flag{false};
};

// Lines of a log from the threads that write into one shard, each line with its ticket
// (the log-wide order in which the lines were queued; increasing within a shard). The
// writer takes a shard's lines by exchanging the lists, so the memory stays with them.
struct alignas(64) MavLogShard {
    MavLinesLock lock;
    std::string bytes;
    std::vector<std::pair<size_t, uint64_t>> ends; // end of each line, its ticket
    std::string takenBytes;
    std::vector<std::pair<size_t, uint64_t>> takenEnds;
};

// Settings and file state of one log, read from Logger.xml (its section per kind of log),
// the pending lines formatted for it, and the operations that write its files: names,
// rotation, the rotation state file and header lines. Settings are guarded by `lock`, the
// pending lines, the header flags and the last-record time by `linesLock`; the file
// operations run only on the logger's writer thread.
class MavLogConfig : public XoObject, public MavLogConstants {
public:
    using Clock = double (*)();

    MavLogConfig();
    // A new log from the template: its settings, fresh run-time state.
    MavLogConfig(const MavLogConfig& other);
    MavLogConfig& operator=(const MavLogConfig&) = delete;
    ~MavLogConfig() override;

    // ---- Logger.xml sections (folder: the configuration folder that holds Logger.xml) ----
    bool loadAccess(const XoString& folder, const XoString& mutexName);
    bool loadAuthEvent(const XoString& folder, const XoString& mutexName);
    bool loadAuthMessage(const XoString& folder, const XoString& mutexName);
    bool loadFileIO(const XoString& folder, const XoString& mutexName);
    bool loadApplication(const XoString& folder, const XoString& mutexName);
    bool loadDiagnostic(const XoString& processName, const XoString& folder,
                        const XoString& mutexName);

    void readDirectory(const XoConfigNodePtr& section);
    void readVHostDirectory(const XoConfigNodePtr& section, const XoString& key);
    void readRotation(const XoConfigNodePtr& section);
    void readDelimiter(const XoConfigNodePtr& section);
    void readMaxQueueSize(const XoConfigNodePtr& section);
    void readLogServer(const XoConfigNodePtr& element);
    void readEvents(const XoConfigNodePtr& section);
    void readFields(const XoConfigNodePtr& section);
    void createProcessMutex(const XoString& name);

    // Resolves a relative directory against the program folder and creates it; used when
    // no Logger.xml names one.
    void resolveDirectory();
    // The folder that relative log directories are resolved against (with or without a
    // trailing "/"); empty: the program's folder.
    void setBaseFolder(const XoString& folder);
    XoString getBaseFolder() const;

    // ---- Names, rotation, files ----
    bool parseFileNamePattern();
    void setDefaultFileNameTokens();
    void buildFileName(XoString& out, double time, int64_t sequence) const;
    int openLogFile(int32_t retryCount, int32_t retrySleep);
    bool rotate(XoString& path, double now);
    void scheduleNextRotation(double now);
    bool needsRotation(double now, uint64_t sizeKb) const;
    bool readRotationState(double& time, XoString& pattern, XoString& currentName,
                           XoString& dateNameOut, uint32_t& sequenceOut);
    bool writeRotationState(double time);
    int openWithRetry(const XoString& path, int mode, uint32_t permission, int32_t retryCount,
                      int32_t retrySleep, int error);
    bool writeLine(int fd, const XoString& text, bool toServer);
    // The same for a line already in UTF-8.
    bool writeLine(int fd, std::string_view text, bool toServer);
    void writeFileHeader(int fd);
    void dateLine(XoString& out) const;
    void startDateLine(XoString& out) const;
    void endDateLine(XoString& out) const;
    void formatDateTime(XoString& date, XoString& time) const;
    void timeZoneText(XoString& out) const;

    // ---- Records ----
    void buildFieldsHeader();
    void formatEvent(int32_t eventIndex, MavLogFieldSource* source, void* value1, void* value2,
                     void* value3, void* value4);
    int32_t formatDiagnostic(const XoString& text, int32_t level, uint32_t category, uint32_t code);

    // ---- Writer ----
    bool flush(int32_t retryNumber, int32_t retrySleep, int32_t recordsNumber);
    void checkBacklog(int32_t recordsNumber);
    // Lines that the log server has not taken yet.
    bool hasServerBacklog() const;

    // Sets utc together with its mirror.
    void setUtc(bool on);
    // Sets the terminator and the delimiter together with their byte forms.
    void setTerminator(const XoString& text);
    void setDelimiter(const XoString& text);
    // The number of lines queued since the writer last took them.
    size_t pendingLines();
    // Moves the queued lines, in the order in which they were queued and each followed
    // by the terminator, to the end of out.
    void collectPending(MavLogLines& out);

    // The clock of every log (seconds since 1970); null restores xoNow. For tests.
    static void setClock(Clock clock);
    static double now();
    // The same from a clock that advances once per system tick, for record timestamps.
    static double coarseNow();

    // Settings.
    bool utc = false;
    XoString directory;
    XoString pattern;
    uint64_t maxSize = kDefaultMaxSizeKb;                // kilobytes; 0: the log is skipped
    uint32_t rotationInterval = kDefaultIntervalMinutes; // minutes, rotation type 1
    double scheduleTime = 0;                             // the next daily rotation time
    XoString cronExpression;
    uint32_t history = kDefaultHistory;
    uint32_t sequence = 0;
    bool rename = true;
    std::set<int32_t> events;
    std::vector<int32_t> fields;
    XoConfigNodePtr configRoot;
    XoThreadOnlyMutex lock{false};
    double lastRecordTime = 0;
    // The lines that the writer is writing.
    MavLogLines flushingLines;
    double nextRotation = 0;
    XoString delimiter;
    int32_t rotationType = kRotateDaily;
    std::vector<std::pair<int32_t, XoString>> tokens;
    XoString placeholder;
    bool quoteFields = false;
    bool escapeFields = false;
    XoString currentFile;
    XoString dateName;
    std::unique_ptr<XoProcessMutex> processMutex;
    XoString stateFileName;
    bool fieldsHeaderDue = true;
    bool dateHeaderDue = true;
    bool fieldsLineQueued = false;
    bool dateLineQueued = false;
    std::atomic<int32_t> maxQueueSize{kDefaultMaxQueueSize};
    bool fileEnabled = true;
    bool firstRecord = true;
    std::unique_ptr<MavLogServer> logServer;
    XoString fieldsHeader;
    int32_t recordsSinceHeader = 0;
    int32_t headerInterval = 0;
    XoString terminator;

    // Guards the header flags, first record, the last-record time and day, and the byte
    // forms of the terminator and the fields header. Taken after `lock` and before a
    // shard's lock when they are held together.
    MavLinesLock linesLock;
    static constexpr size_t kShardCount = 16;
    // The maximum size, read without the lock by the write operations.
    std::atomic<uint64_t> maxSizeSeen{kDefaultMaxSizeKb};
    // Held by the writer while it works on the log's files and log server, and by the
    // configure operations while they change the settings: file work and a re-read of
    // the settings never overlap. Taken before `lock`, never after it.
    XoThreadOnlyMutex fileLock{false};
    // The log waits in the logger's collecting set; the writer has been woken for it.
    std::atomic<bool> inCollecting{false};
    std::atomic<bool> wakeSent{false};

private:
    bool loadSection(const XoString& folder, const XoString& mutexName, const XoString& stateName,
                     const XoString& sectionName, XoConfigNodePtr& section);
    bool loadEventLog(const XoString& folder, const XoString& mutexName, const char16_t* section,
                      const char16_t* stateName);
    bool loadLineLog(const XoString& processName, const XoString& folder, const XoString& mutexName,
                     const char16_t* section, const char16_t* stateName,
                     const XoString& fixedPattern);
    void readTime(const XoConfigNodePtr& section);
    XoString joinDirectory(const XoString& name) const;
    void appendHeaderLines(MavLogShard& shard, double now, int32_t localDay, std::string_view date);
    static void appendLine(MavLogShard& shard, std::string_view text, uint64_t ticket);
    MavLogShard& threadShard();
    void setMaxSize(uint64_t kb);

    XoString baseFolder;
    // Byte forms of the terminator and of the fields header line.
    char16_t delimiterUnit = u'\t';
    std::string terminatorBytes;
    std::string fieldsHeaderBytes;
    std::string fieldNamesBytes; // the fields header line without its terminator
    // The local day of the month of the last record (-1 before the first), written under
    // linesLock and read without it: a record of another day takes the slow way that
    // queues the header lines.
    std::atomic<int32_t> lastRecordDay{-1};
    std::atomic<uint64_t> collectedTicket{0};
    // Every record writes the ticket counter: it has a cache line of its own, away from
    // the values that every record only reads.
    alignas(64) std::atomic<uint64_t> nextTicket{0};
    alignas(64) MavLogShard shards[kShardCount];
    // Mirrors of settings that formatting reads before it takes the lock.
    std::atomic<char16_t> delimiterSeen{u'\t'};
    std::atomic<bool> utcSeen{false};
    std::atomic<bool> escapeSeen{false};
    std::atomic<bool> serverBacklog{false};
};

using MavLogConfigPtr = XoPtr<MavLogConfig>;
