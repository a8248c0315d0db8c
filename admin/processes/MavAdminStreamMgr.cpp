/*
 * Answers the stream commands of administrators and passes log records on to those who play the
 * stream a record names. A play checks its arguments, finds or makes the named stream and has the
 * session join it; a record goes through onLog to the stream's send, and from there to each
 * subscriber's deliver. Time limits run on a scheduler that is started on first use and ends a
 * subscription through its session. Locks are taken in a fixed order: the manager's first, then a
 * session's or a stream's. Streams leave the manager once nobody plays them.
 */
#include "admin/processes/MavAdminStreamMgr.h"

#include "core/XoAmfValue.h"
#include "core/XoCommand.h"
#include "core/XoDataArray.h"
#include "core/XoMessageIds.h"
#include "core/XoMutexGuard.h"
#include "runtime/DiagnosticLogger.h"
#include "runtime/DiagnosticMessage.h"

#include <atomic>
#include <cmath>
#include <limits>
#include <string_view>

namespace {

// An empty view may have a null data pointer, so an empty literal stands in for it; the two
// helpers below do the same.
XoUtf8String nameOf(const XoCommand& command) {
    std::string_view text = command.getName().getText();
    return XoUtf8String(text.data() ? text.data() : "", static_cast<int>(text.size()));
}

XoUtf8String utf8Of(const XoAmfValue& value) {
    std::string_view text = value.getText();
    return XoUtf8String(text.data() ? text.data() : "", static_cast<int>(text.size()));
}

XoString wideOf(const XoAmfValue& value) {
    std::string_view text = value.getText();
    return XoString(text.data() ? text.data() : "", static_cast<int>(text.size()));
}

// The integer part of a number, within the 32-bit range; fallback for NaN.
int64_t truncated(double value, int64_t fallback) {
    // Tested first because comparisons with NaN are false: it would pass both limits and reach a
    // cast that is undefined for it.
    if (std::isnan(value)) return fallback;
    double t = std::trunc(value);
    // Clamped before the cast: 5e9 gives 4294967295 and -3e9 gives -2147483648, while 3.9 gives 3
    // and -0.5 gives 0.
    if (t > 4294967295.0) return 4294967295LL;
    if (t < -2147483648.0) return -2147483648LL;
    return static_cast<int64_t>(t);
}

bool isNumber(const XoAmfValue& value) {
    return value.getType() == XoAmfValue::kNumber;
}

} // namespace

// ---- MavAdminNetStream ----

MavAdminNetStream::MavAdminNetStream(const IAdminStreamClientPtr& session_, int32_t streamId_,
                                     int32_t stopEventId_, const XoString& streamName_)
    : session(session_), streamId(streamId_), stopEventId(stopEventId_), streamName(streamName_) {}

MavAdminNetStream::~MavAdminNetStream() {
    // Logs what was skipped since the last report, as no later record can do it.
    reportSkipped();
}

void MavAdminNetStream::deliver(const XoMessagePtr& record) {
    if (!session) return;
    // Writes into the record itself, so each subscription needs a message object of its own; send
    // sees to that.
    record->setStreamId(static_cast<uint32_t>(streamId));
    // A record is never queued beyond the connection's bound: it is skipped, and the
    // connection stays (its time limits still close a peer that stopped reading).
    switch (session->sendRecord(zym::SingleMessagePtr(record))) {
    case MavAdminClient::RecordOutcome::kSkipped:
        skipped.fetch_add(1, std::memory_order_relaxed);
        break;
    case MavAdminClient::RecordOutcome::kTaken:
        // The plain load keeps the usual case, with nothing skipped, free of the exchange in
        // reportSkipped.
        if (skipped.load(std::memory_order_relaxed) != 0) reportSkipped();
        break;
    // A refused record is neither counted nor logged.
    case MavAdminClient::RecordOutcome::kRefused:
        break;
    }
}

void MavAdminNetStream::reportSkipped() {
    // Reads and clears in one step, so a skip counted at the same moment is kept for the next
    // report and no count is logged twice.
    const uint32_t count = skipped.exchange(0, std::memory_order_relaxed);
    if (count == 0 || !session) return;
    XoString user, peer;
    session->describe(user, peer);
    xoLogMessage(WarningMessage(zym::msgcat::kAdministration, zym::msg::kLogRecordsSkipped, user,
                                peer, streamName, XoString::fromUInt64(count)));
}

// ---- StopStream ----

StopStream::StopStream(const IAdminStreamClientPtr& session_, int32_t streamId_)
    : session(session_), streamId(streamId_) {}

StopStream::~StopStream() = default;

int32_t StopStream::onEvent() {
    // Ends the subscription by the same session call that closeStream uses, not by reaching into
    // the stream.
    if (session) session->removeStream(static_cast<uint32_t>(streamId));
    return 0;
}

// ---- MavAdminStream ----

MavAdminStream::MavAdminStream(const XoString& name_, MavAdminStreamMgr* manager_)
    : name(name_), manager(manager_) {}

MavAdminStream::~MavAdminStream() = default;

void MavAdminStream::addSubscriber(const IAdminStreamClientPtr& session, uint32_t streamId,
                                   int32_t durationMs) {
    // Held from the duplicate test to the insertion. Should the stop event fire at once, a
    // removeSubscriber for this id waits until the entry is there to be found.
    XoMutexGuard g(lock);
    if (subscribers.count(streamId)) return;
    int32_t stopEventId = -1;
    // Zero and negative durations schedule nothing, and the id stays -1, which removeSubscriber
    // takes as no event to cancel.
    if (durationMs >= 1 && manager) {
        if (XoEventScheduler* scheduler = manager->getScheduler())
            stopEventId = scheduler->addPeriodicEvent(
                static_cast<double>(durationMs), false,
                IXoScheduleHandlerPtr(new StopStream(session, static_cast<int32_t>(streamId))), 0);
    }
    subscribers[streamId] = MavAdminNetStreamPtr(
        new MavAdminNetStream(session, static_cast<int32_t>(streamId), stopEventId, name));
}

bool MavAdminStream::removeSubscriber(uint32_t streamId) {
    // Declared before the guard and so destroyed after it: if this is the last reference, the
    // skipped count is logged without the subscriber lock held.
    MavAdminNetStreamPtr removed;
    XoMutexGuard g(lock);
    auto it = subscribers.find(streamId);
    if (it == subscribers.end()) return false;
    removed = std::move(it->second);
    subscribers.erase(it);
    // Without this the event would stay scheduled and later ask the session to remove a stream
    // that has already ended.
    if (removed->getStopEventId() != -1 && manager)
        if (XoEventScheduler* scheduler = manager->getScheduler())
            scheduler->removeEvent(removed->getStopEventId());
    // False also covers an id that was not subscribed, so just the call that removed the last
    // subscriber sees true.
    return subscribers.empty();
}

void MavAdminStream::dropIfUnused() {
    // The manager may give up the last reference to this stream, so nothing here may touch the
    // object after the call.
    if (manager) manager->dropIfUnused(this);
}

size_t MavAdminStream::getSubscriberCount() {
    XoMutexGuard g(lock);
    return subscribers.size();
}

int32_t MavAdminStream::getStopEventId(uint32_t streamId) {
    XoMutexGuard g(lock);
    auto it = subscribers.find(streamId);
    return it == subscribers.end() ? -1 : it->second->getStopEventId();
}

void MavAdminStream::send(const XoMessagePtr& message) {
    if (!message) return;
    // Taken before the subscriber lock and held through all the sends, since sendList is shared
    // and records must not overtake each other.
    XoMutexGuard order(sendLock);
    {
        // The subscriber lock covers only the copying of the list; subscribers can come and go
        // while the sends run.
        XoMutexGuard g(lock);
        sendList.clear();
        for (const auto& entry : subscribers)
            sendList.push_back(entry.second);
    }
    for (size_t i = 0; i < sendList.size(); ++i) {
        const bool last = i + 1 == sendList.size();
        // With subscribers 3, 7 and 9, the first two get clones and 9 gets the message. The
        // original must go last: deliver changes its stream id and hands it to a connection, and
        // the clones are made from it before that.
        XoMessagePtr copy = last ? message : message->clone(false);
        // If no clone could be made, that subscriber misses this record and the others still get
        // it.
        if (copy) sendList[i]->deliver(copy);
    }
    // A subscription that ended meanwhile goes here, with its count of skipped records.
    sendList.clear();
}

// ---- MavAdminStreamMgr ----

MavAdminStreamMgr::MavAdminStreamMgr() = default;

MavAdminStreamMgr::~MavAdminStreamMgr() {
    std::unique_ptr<XoEventScheduler> owned;
    {
        // The scheduler is moved out and the flag set under the lock, so a getScheduler call from
        // here on returns null instead of starting another. The stop itself runs without the lock,
        // so an event handler that needs getScheduler is not blocked while it is being stopped.
        std::lock_guard<std::mutex> g(schedulerLock);
        owned = std::move(scheduler);
        schedulerFailed = true;
    }
    if (owned) owned->stop();
    owned.reset();
    XoMutexGuard g(lock);
    streams.clear();
}

XoEventScheduler* MavAdminStreamMgr::getScheduler() {
    std::lock_guard<std::mutex> g(schedulerLock);
    // A failed start is remembered and not tried again; subscriptions made after it get no stop
    // event, whatever duration they ask for.
    if (!scheduler && !schedulerFailed) {
        auto made = std::make_unique<XoEventScheduler>(kSchedulerQueues);
        // An idle time of 0 gives the pools their default.
        if (made->start(kSchedulerMaxThreads, kSchedulerMinThreads, 0))
            scheduler = std::move(made);
        else
            schedulerFailed = true;
    }
    return scheduler.get();
}

uint32_t MavAdminStreamMgr::createStreamID() const {
    // One counter serves all managers in the process, so ids do not clash between virtual hosts.
    // Relaxed order is enough, as nothing but the number itself is shared.
    static std::atomic<uint32_t> last{0};
    return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

// The first two names must match in full, the third only by its beginning; the bare prefix passes
// too, because equal lengths are allowed.
bool MavAdminStreamMgr::isLogStream(const XoString& name) {
    if (name.equalsIgnoreCase(u"/logs/system") || name.equalsIgnoreCase(u"/logs/access"))
        return true;
    static const XoString application(u"/logs/application/");
    return name.length() >= application.length() && name.left(application.length()) == application;
}

MavAdminStreamPtr MavAdminStreamMgr::findStream(const XoString& name) {
    XoMutexGuard g(lock);
    auto it = streams.find(name);
    // The returned reference keeps the stream alive for the caller even if it is dropped right
    // after the lock is released.
    return it == streams.end() ? MavAdminStreamPtr() : it->second;
}

size_t MavAdminStreamMgr::getStreamCount() {
    XoMutexGuard g(lock);
    return streams.size();
}

void MavAdminStreamMgr::dropIfUnused(MavAdminStream* stream) {
    MavAdminStreamPtr dropped;
    {
        // A play that came in meanwhile has subscribed under this lock: then it stays.
        XoMutexGuard g(lock);
        // The name alone is not enough: the stream may have been dropped already and a new one
        // made under its name, which must stay.
        auto it = streams.find(stream->getName());
        if (it == streams.end() || it->second.get() != stream || stream->getSubscriberCount() != 0)
            return;
        dropped = std::move(it->second);
        streams.erase(it);
    }
}

bool MavAdminStreamMgr::onStreamCommand(const IAdminStreamClientPtr& session,
                                        const XoMessagePtr& message) {
    if (!session || !message) return false;
    XoCommand command(zym::SingleMessagePtr(message), false);
    const uint32_t streamId = message->getStreamId();
    switch (command.getCommandCode()) {
    case XoCommand::kCreateStream: {
        XoCommand reply;
        reply.setResult();
        reply.setTransactionId(command.getTransactionId());
        XoAmfValue null;
        null.setNull();
        reply.setCommandObject(null);
        reply.addArg(XoAmfValue(static_cast<double>(createStreamID())));
        // The reply must be encoded as the connection expects; without an endpoint the command's
        // default encoding stays.
        if (MavAdminClientPtr e = session->getEndpoint())
            reply.setObjectEncoding(e->getObjectEncoding());
        session->send(zym::SingleMessagePtr(reply.toMessage()));
        return true;
    }
    case XoCommand::kPlay:
        // The result is not needed: play has already sent its own error when it refuses.
        play(session, command, streamId);
        return true;
    case XoCommand::kCloseStream:
        session->removeStream(streamId);
        return true;
    case XoCommand::kDeleteStream: {
        const XoAmfValue& id = command.getArg(0);
        // The stream to delete comes from the argument, not from the message's own stream id as in
        // closeStream. An argument of 7.9 deletes stream 7; NaN, a string or a negative number
        // fails the test below.
        const int64_t target = isNumber(id) ? truncated(id.toDouble(), 0) : 0;
        if (command.getArgCount() == 1 && target > 0)
            session->removeStream(static_cast<uint32_t>(target));
        else
            session->sendError(command, XoUtf8String("deleteStream"), zym::msg::kBadCommandArgument,
                               zym::msg::kInvalidArgument);
        return true;
    }
    default:
        session->sendError(command, nameOf(command), zym::msg::kCommandNotAccepted,
                           zym::msg::kCommandFailed);
        return false;
    }
}

bool MavAdminStreamMgr::play(const IAdminStreamClientPtr& session, const XoCommand& command,
                             uint32_t streamId) {
    auto refuse = [&](const XoUtf8String& text, uint32_t descriptionId) {
        session->sendError(command, text, descriptionId, zym::msg::kInvalidArgument);
        return false;
    };
    const int count = command.getArgCount();
    if (count == 0) return refuse(XoUtf8String("play"), zym::msg::kBadCommandArgument);
    const XoAmfValue& first = command.getArg(0);
    if (first.getType() != XoAmfValue::kString) {
        // A lone boolean ends the stream whether it is true or false; its value is not read.
        if (count == 1 && first.getType() == XoAmfValue::kBoolean) {
            session->removeStream(streamId);
            return true;
        }
        return refuse(XoUtf8String("play"), zym::msg::kBadCommandArgument);
    }
    // Names are held while played: a longer one is refused before it is copied.
    if (first.getText().size() > static_cast<size_t>(kMaxStreamName))
        return refuse(XoUtf8String("play"), zym::msg::kLogStreamLimit);
    XoString name = wideOf(first);
    // "logs/system" becomes "/logs/system", so both spellings reach the same stream. An empty name
    // stays empty and is refused by isLogStream.
    if (!name.isEmpty() && name.charAt(0) != u'/') {
        XoString slashed(u"/");
        slashed += name;
        name = slashed;
    }
    if (!isLogStream(name)) return refuse(utf8Of(first), zym::msg::kNotLogStream);
    if (count < 2 || !isNumber(command.getArg(1)))
        return refuse(XoUtf8String("play"), zym::msg::kBadCommandArgument);
    // Only a live start (below 0) subscribes.
    if (truncated(command.getArg(1).toDouble(), 0) >= 0)
        return refuse(utf8Of(first), zym::msg::kLogStreamNotLive);
    // Stays -1, meaning no time limit, when the third argument is missing or not a number.
    int32_t duration = -1;
    if (count >= 3 && isNumber(command.getArg(2))) {
        const int64_t d = truncated(command.getArg(2).toDouble(), -1);
        // Only the upper end needs a limit: 3e9 becomes 2147483647, while truncated already stops
        // at the lowest 32-bit value.
        duration = d > std::numeric_limits<int32_t>::max() ? std::numeric_limits<int32_t>::max()
                                                           : static_cast<int32_t>(d);
    }
    // Nothing to play: the command counts as handled, with no subscription and no error.
    if (duration == 0) return true;
    // Checked again because the added slash counts: a name of 1024 characters without one has 1025
    // by now.
    if (name.length() > kMaxStreamName)
        return refuse(XoUtf8String("play"), zym::msg::kLogStreamLimit);
    {
        // Held from the lookup until the session has joined, so that no other thread can drop the
        // still empty stream in between.
        XoMutexGuard g(lock);
        MavAdminStreamPtr& entry = streams[name];
        if (!entry) entry = MavAdminStreamPtr(new MavAdminStream(name, this));
        // A reference of its own is needed, as dropIfUnused may erase the map entry that entry
        // refers to.
        MavAdminStreamPtr stream = entry;
        if (session->addStream(stream, streamId, duration)) return true;
        // Refused (the connection plays its most streams, or has closed): a stream made
        // for this play goes again.
        dropIfUnused(stream.get());
    }
    // Sent after the block above, so the error goes out without the manager's lock.
    return refuse(XoUtf8String("play"), zym::msg::kLogStreamLimit);
}

void MavAdminStreamMgr::onLog(const XoMessagePtr& message) {
    if (!message) return;
    XoCommand command(zym::SingleMessagePtr(message), false);
    onLog(message, command);
}

void MavAdminStreamMgr::onLog(const XoMessagePtr& message, const XoCommand& command) {
    if (!message) return;
    // The record names its stream in the "stream" field of its command object. A record without
    // that field, or for a stream nobody plays, is dropped silently.
    const XoDataArray* object = command.getCommandObject().getDataArray();
    if (!object) return;
    const XoAmfValue& stream = object->getValue("stream");
    if (stream.getType() != XoAmfValue::kString) return;
    XoString name = wideOf(stream);
    if (name.isEmpty()) return;
    MavAdminStreamPtr target = findStream(name);
    // Sent outside the manager's lock: plays and other streams are not held up.
    if (target) target->send(message);
}
