#pragma once
#include "admin/processes/IAdminStreamClient.h"
#include "core/XoMessage.h"
#include "core/XoObject.h"
#include "core/XoPtr.h"
#include "core/XoString.h"
#include "core/XoThreadOnlyMutex.h"
#include "runtime/XoScheduler.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

class MavAdminStream;
class MavAdminStreamMgr;
class XoCommand;
using MavAdminStreamPtr = XoPtr<MavAdminStream>;

// One subscription of an administrator to a log stream. Records that the connection's
// output bound makes it skip are counted; the count is logged once the connection takes a
// record again, or when the subscription ends.
class MavAdminNetStream : public XoObject {
public:
    MavAdminNetStream(const IAdminStreamClientPtr& session, int32_t streamId, int32_t stopEventId,
                      const XoString& streamName);
    ~MavAdminNetStream() override;

    const IAdminStreamClientPtr& getSession() const { return session; }
    int32_t getStreamId() const { return streamId; }
    int32_t getStopEventId() const { return stopEventId; }
    // Hands one record (with this subscription's stream id) to the session.
    void deliver(const XoMessagePtr& record);
    // Records skipped since the connection last took one.
    uint32_t getSkipped() const { return skipped.load(std::memory_order_relaxed); }

private:
    // Logs the skipped records, if any, and starts counting anew.
    void reportSkipped();

    IAdminStreamClientPtr session;
    int32_t streamId;
    int32_t stopEventId;
    XoString streamName;
    std::atomic<uint32_t> skipped{0};
};

using MavAdminNetStreamPtr = XoPtr<MavAdminNetStream>;

// The scheduled end of one subscription: removes the stream id from its session.
class StopStream : public IXoScheduleHandler {
public:
    StopStream(const IAdminStreamClientPtr& session, int32_t streamId);
    ~StopStream() override;
    int32_t onEvent() override;

private:
    IAdminStreamClientPtr session;
    int32_t streamId;
};

// One named log stream of a virtual host and its subscribers by stream id. Records go to
// every subscriber in ascending stream id, each under its own stream id; the sends only
// queue on the subscriber's connection, so a subscriber that does not read delays nobody.
class MavAdminStream : public XoObject {
public:
    MavAdminStream(const XoString& name, MavAdminStreamMgr* manager);
    ~MavAdminStream() override;

    // Nothing when the id is already subscribed; a duration of 1 ms or more schedules the
    // end of the subscription.
    void addSubscriber(const IAdminStreamClientPtr& session, uint32_t streamId, int32_t durationMs);
    // Ends the subscription; true when that left the stream without subscribers.
    bool removeSubscriber(uint32_t streamId);
    // The stream leaves its manager when it has no subscriber left. The caller holds no
    // session lock: the manager's lock comes before them.
    void dropIfUnused();
    // Hands the record to every subscriber. The message itself goes to the last one (its
    // stream id is changed), the others get copies of the header over the same payload.
    void send(const XoMessagePtr& message);

    const XoString& getName() const { return name; }
    size_t getSubscriberCount();
    // The stop event of a subscription; -1 when it has none or there is no subscription.
    int32_t getStopEventId(uint32_t streamId);

private:
    XoString name;
    std::map<uint32_t, MavAdminNetStreamPtr> subscribers;
    XoThreadOnlyMutex lock{false};
    // Keeps the order of records the same for every subscriber while the sends run
    // outside the subscriber lock; the list is reused from record to record.
    XoThreadOnlyMutex sendLock{false};
    std::vector<MavAdminNetStreamPtr> sendList;
    MavAdminStreamMgr* manager;
};

// The log streams of one virtual host ("/logs/system", "/logs/access" and
// "/logs/application/..."): the stream commands of its administrators and the forwarding
// of the log records that its server processes push.
class MavAdminStreamMgr {
public:
    static constexpr int16_t kSchedulerQueues = 8;
    static constexpr int32_t kSchedulerMaxThreads = 5;
    static constexpr int32_t kSchedulerMinThreads = 1;
    // Longest log stream name, in characters, and the most streams one connection plays.
    static constexpr int32_t kMaxStreamName = 1024;
    static constexpr size_t kMaxStreamsPerSession = 256;

    MavAdminStreamMgr();
    virtual ~MavAdminStreamMgr();
    MavAdminStreamMgr(const MavAdminStreamMgr&) = delete;
    MavAdminStreamMgr& operator=(const MavAdminStreamMgr&) = delete;

    // The next process-wide stream id (1, 2, ...).
    uint32_t createStreamID() const;
    // createStream, play, closeStream and deleteStream answer true; any other command of
    // the stream-command table is refused and answers false.
    bool onStreamCommand(const IAdminStreamClientPtr& session, const XoMessagePtr& message);
    // One log record of a server process: to the subscribers of the stream it names.
    void onLog(const XoMessagePtr& message);
    // The same with the record already decoded from message.
    void onLog(const XoMessagePtr& message, const XoCommand& decoded);
    static bool isLogStream(const XoString& name);

    // The scheduler of the subscriptions' time limits, started on first use; null when it
    // cannot be started.
    XoEventScheduler* getScheduler();
    // The stream of that name (ignoring case); empty when nobody plays it.
    MavAdminStreamPtr findStream(const XoString& name);
    size_t getStreamCount();
    // Forgets the stream when it has no subscriber left.
    void dropIfUnused(MavAdminStream* stream);

private:
    bool play(const IAdminStreamClientPtr& session, const XoCommand& command, uint32_t streamId);

    std::mutex schedulerLock;
    std::unique_ptr<XoEventScheduler> scheduler;
    bool schedulerFailed = false;
    std::map<XoString, MavAdminStreamPtr, XoStringLessNoCase> streams;
    XoThreadOnlyMutex lock{false};
};
