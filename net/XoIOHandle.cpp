/*
 * Lets a connection carry at most one read and one write at a time, and registers its handle under
 * an integer id for lookup, idle sweeps and closing. A request sets its pending flag under the
 * handle's lock, runs on the connection without that lock, and on failure clears the flag before
 * closing. Closing passes through a waiting state while a request is pending, then to closed, then
 * to released. The pool fills a fixed table first, giving negative ids, and overflows into locked
 * buckets with non-negative ids, so the sign of an id tells find and remove where to look.
 */
#include "net/XoIOHandle.h"

#include "core/XoAssert.h"
#include "core/XoMessageIds.h"
#include "core/XoMutexGuard.h"
#include "net/XoAsyncIO.h"
#include "net/XoConnection.h"
#include "net/XoNetGlobals.h"
#include "runtime/DiagnosticLogger.h"
#include "runtime/XoTimeValue.h"

#include <limits>

namespace {

int64_t nowSeconds() {
    return static_cast<int64_t>(xoNow());
}

} // namespace

// The cast is unchecked, so the context's owner must be a XoIOHandle, as the constructor that
// takes a connection arranges.
XoIOHandlePtr xoOwnerOf(XoIOContext* context) {
    return XoIOHandlePtr(static_cast<XoIOHandle*>(context->owner.get()));
}

void xoReportEngineException(const char16_t* where) {
    DiagnosticLogger::getLogger()->report(
        ErrorMessage(zym::msgcat::kNetworkIo, zym::msg::kExceptionCaught, XoString(where)));
}

// ---- XoIOHandle ----

XoIOHandle::XoIOHandle()
    : lock(xoNextIOHandleMutex()), created(nowSeconds()), lastRead(created), lastWrite(created) {}

XoIOHandle::XoIOHandle(XoConnection* c, XoAsyncIO* e)
    : lock(xoNextIOHandleMutex()), connection(c), engine(e), created(nowSeconds()),
      lastRead(created), lastWrite(created) {
    if (connection) {
        // The contexts keep the handle alive while their requests are outstanding.
        connection->setOwner(XoObjectPtr(this));
        // A plain back pointer, apart from the owner set above; releaseOwners drops only the
        // owners.
        connection->getReadContext()->handle = this;
        connection->getWriteContext()->handle = this;
    }
    state = kOpen;
}

// The handle owns its connection and deletes it here. While the contexts still own the handle this
// destructor can't run, which is why the pool calls releaseOwners when it removes one.
XoIOHandle::~XoIOHandle() {
    {
        XoMutexGuard g(lock);
        delete connection;
        connection = nullptr;
    }
    context = nullptr;
}

// The answer is a snapshot: another thread may change the state as soon as the lock is dropped.
// Code that must act on the state tests and changes it under one hold of the lock, as claimWrite
// does.
int16_t XoIOHandle::getState() {
    XoMutexGuard g(lock);
    return state;
}

bool XoIOHandle::isReadPending() {
    XoMutexGuard g(lock);
    return readPending;
}

bool XoIOHandle::isWritePending() {
    XoMutexGuard g(lock);
    return writePending;
}

// Returns true once nothing is left to wait for: the handle is closed, or was never opened. The
// socket is closed only by the call that finds the handle open. If a request is pending then, the
// state becomes kClosing and the result is false; a later call, made after both flags are clear,
// moves it to kClosed. A handle already released yields false.
bool XoIOHandle::close(bool shutdownFirst) {
    bool nowClosing = false;
    bool result;
    {
        XoMutexGuard g(lock);
        if (state == kOpen) {
            if (connection) {
                if (shutdownFirst)
                    connection->shutdownAndClose();
                else
                    connection->closeSocket();
            }
            state = (readPending || writePending) ? kClosing : kClosed;
            // Set only on the step from open to closing, so repeated calls while requests drain
            // don't notify the engine again.
            nowClosing = state == kClosing;
        } else if (state == kClosing) {
            if (!readPending && !writePending) state = kClosed;
        }
        result = state == kClosed || state == kNew;
    }
    // Runs after the lock is released, so the engine isn't entered with this handle's lock held.
    if (nowClosing && engine) engine->onClosePending(XoIOHandlePtr(this));
    return result;
}

// Only the step from kClosed to kReleased succeeds. When several threads see close return true,
// exactly one of them gets true here.
bool XoIOHandle::markReleased() {
    XoMutexGuard g(lock);
    if (state != kClosed) return false;
    state = kReleased;
    return true;
}

// True for a single caller over the life of a handle. A never opened handle passes close but fails
// markReleased, so it gives false.
bool XoIOHandle::closeAndRelease(bool shutdownFirst) {
    return close(shutdownFirst) && markReleased();
}

// Clears both the handle's flag and the one in the connection's read context. The state is
// returned from under the same lock, so the caller learns whether a close was waiting at the
// moment the read ended.
int16_t XoIOHandle::clearReadPending() {
    XoMutexGuard g(lock);
    readPending = false;
    if (connection) connection->getReadContext()->readPending.store(0);
    return state;
}

int16_t XoIOHandle::clearWritePending() {
    XoMutexGuard g(lock);
    writePending = false;
    if (connection) connection->getWriteContext()->writePending.store(0);
    return state;
}

bool XoIOHandle::releaseOwners() {
    XoMutexGuard g(lock);
    if (!connection) return true;
    // Both calls are made before the results are combined; writing them directly around && would
    // skip the write owner whenever the read owner reported false.
    bool r = connection->releaseReadOwner();
    bool w = connection->releaseWriteOwner();
    return r && w;
}

bool XoIOHandle::isLargeConnection() {
    XoMutexGuard g(lock);
    return connection && connection->isLargeConnection();
}

XoString XoIOHandle::getPeerText() {
    XoMutexGuard g(lock);
    return connection ? connection->getPeerText() : XoString();
}

XoSocketAddress* XoIOHandle::getPeerAddress() {
    XoMutexGuard g(lock);
    return connection ? &connection->getPeerAddress() : nullptr;
}

uint16_t XoIOHandle::getListenerPort() {
    XoMutexGuard g(lock);
    return connection ? connection->getListenerPort() : 0;
}

void XoIOHandle::getLocalAddressText(XoUtf8String& out) {
    XoMutexGuard g(lock);
    if (connection)
        connection->getLocalAddressText(out);
    else
        out = XoUtf8String();
}

// The lock covers only the copy of the pointer, so submitAsync runs without it and other threads
// can still query or close the handle meanwhile.
bool XoIOHandle::submit(XoIOContext* c) {
    XoConnection* conn;
    {
        XoMutexGuard g(lock);
        conn = connection;
    }
    return conn && conn->submitAsync(c);
}

// The caller must clear its own pending flag first, otherwise close finds it set and leaves the
// handle closing. If the opposite direction is still pending, close returns false and the engine
// isn't told to close yet.
void XoIOHandle::closeAfterFailure() {
    if (close(true) && engine) engine->close(getId(), true);
}

// True means a read is outstanding, not that this buffer was used: if one was already pending, the
// call returns without touching the buffer. On success readPending stays set until
// clearReadPending is called.
bool XoIOHandle::startRead(XoBuffer& buffer) {
    {
        XoMutexGuard g(lock);
        if (state != kOpen) return false;
        if (readPending) return true;
        readPending = true;
    }
    // Stamped before the request, so an attempt counts as activity for the pool's idle check even
    // if it fails.
    setLastRead(nowSeconds());
    if (connection->readBufferAsync(buffer)) return true;
    clearReadPending();
    // A close that raced with this request found the read pending and left the handle
    // closing; release it here, or no completion would.
    closeAfterFailure();
    return false;
}

// Holds the read mark just for the duration of the call. A result of -1 has two sources: a
// refusal, which leaves the handle as it was, and a failed read, which closes it.
int32_t XoIOHandle::readAvailable(XoBuffer& buffer) {
    {
        XoMutexGuard g(lock);
        if (state != kOpen) return -1;
        if (readPending) {
            // A read is outstanding: a second one would take its bytes and its mark.
            xoReportAssert(__FILE__, __LINE__);
            return -1;
        }
        readPending = true;
    }
    setLastRead(nowSeconds());
    int32_t n = connection->readAvailable(buffer);
    clearReadPending();
    if (n == -1) closeAfterFailure();
    return n;
}

// Test and set happen under one hold of the lock, so of two threads writing at once one gets
// kClaimed and the other kBusy. Whoever gets kClaimed must see that writePending is cleared again.
XoIOHandle::Claim XoIOHandle::claimWrite() {
    XoMutexGuard g(lock);
    if (state != kOpen) return Claim::kNotOpen;
    if (writePending) {
        // At most one write at a time: a second one is refused and leaves the first alone.
        xoReportAssert(__FILE__, __LINE__);
        return Claim::kBusy;
    }
    writePending = true;
    return Claim::kClaimed;
}

// On success the claim outlives this call and stays until clearWritePending runs. A refused claim
// returns false without closing, since the write in progress belongs to another caller.
template <class Request> bool XoIOHandle::forwardAsyncWrite(Request request) {
    if (claimWrite() != Claim::kClaimed) return false;
    setLastWrite(nowSeconds());
    if (request()) return true;
    clearWritePending();
    closeAfterFailure();
    return false;
}

// A refused claim returns 0 and leaves the handle alone, whereas a 0 from the request closes it.
// With zeroUnlessOpen, a close that arrives during the write overrides the count: if 512 bytes
// were written but the state is now kClosing, r becomes 0, and closeAfterFailure can finish that
// close because writePending has just been cleared.
template <class Request>
int32_t XoIOHandle::forwardSyncWrite(Request request, bool zeroUnlessOpen) {
    if (claimWrite() != Claim::kClaimed) return 0;
    setLastWrite(nowSeconds());
    int32_t r = request();
    {
        XoMutexGuard g(lock);
        writePending = false;
        if (zeroUnlessOpen && state != kOpen) r = 0;
    }
    if (r == 0) closeAfterFailure();
    return r;
}

bool XoIOHandle::writeGatherAsync(XoGatherBuffer& gather) {
    return forwardAsyncWrite([&] { return connection->writeGatherAsync(gather); });
}

bool XoIOHandle::writeBufferAsync(XoBuffer& buffer) {
    return forwardAsyncWrite([&] { return connection->writeBufferAsync(buffer); });
}

bool XoIOHandle::writeGatherToAsync(XoGatherBuffer& gather, const XoSocketAddress& to) {
    return forwardAsyncWrite([&] { return connection->writeGatherToAsync(gather, to); });
}

bool XoIOHandle::writeBufferToAsync(XoBuffer& buffer, const XoSocketAddress& to) {
    return forwardAsyncWrite([&] { return connection->writeBufferToAsync(buffer, to); });
}

int32_t XoIOHandle::writeGatherSync(XoGatherBuffer& gather) {
    return forwardSyncWrite([&] { return connection->writeSync(gather); }, true);
}

int32_t XoIOHandle::writeBufferSync(XoBuffer& buffer, int32_t flag) {
    return forwardSyncWrite([&] { return connection->writeBufferSync(buffer, flag); }, true);
}

int32_t XoIOHandle::send(const void* bytes, int32_t length, int32_t flag) {
    return forwardSyncWrite([&] { return connection->send(bytes, length, flag); }, true);
}

int32_t XoIOHandle::writeGatherSyncTo(XoGatherBuffer& gather, const XoSocketAddress& to) {
    return forwardSyncWrite([&] { return connection->writeGatherSyncTo(gather, to); }, false);
}

int32_t XoIOHandle::writeBufferSyncTo(XoBuffer& buffer, const XoSocketAddress& to) {
    return forwardSyncWrite([&] { return connection->writeBufferSyncTo(buffer, to); }, false);
}

int32_t XoIOHandle::sendTo(const void* bytes, int32_t length, const XoSocketAddress& to) {
    return forwardSyncWrite([&] { return connection->sendTo(bytes, length, to); }, false);
}

bool XoIOHandle::exportSocket(uint32_t targetProcessId, XoBuffer& out) {
    XoConnection* conn;
    {
        XoMutexGuard g(lock);
        conn = connection;
    }
    return conn && conn->exportSocket(targetProcessId, out);
}

// ---- XoConnectionPool ----

XoConnectionPool::XoConnectionPool(XoAsyncIO* e, int32_t size, int32_t count)
    : engine(e), bucketCount(count < 1 ? 1 : count) {
    // The bucket count is raised to at least 1, so the modulo operations on it can't divide by
    // zero.
    buckets.resize(static_cast<size_t>(bucketCount));
    nextBucketId.resize(static_cast<size_t>(bucketCount));
    bucketLocks.reset(new XoThreadOnlyMutex[static_cast<size_t>(bucketCount)]);
    for (int32_t b = 0; b < bucketCount; ++b)
        nextBucketId[b] = b;
    // Bucket b hands out ids that leave remainder b, so an id alone identifies its bucket. With 4
    // buckets, bucket 1 gives 1, 5, 9 and bucket 0 gives 4, 8, 12; starting bucket 0 at the count
    // keeps 0 from being issued.
    nextBucketId[0] = bucketCount;
    if (size > kMaxTableSize) {
        // Table ids hold the slot in 16 bits.
        xoReportAssert(__FILE__, __LINE__);
        size = kMaxTableSize;
    }
    if (size > 0) {
        // A free slot's tag holds the index of the next free slot, and -1 ends the list. For size
        // 4 the tags become 1, 2, 3, -1, with head 0 and tail 3.
        tableSize = size;
        tags.resize(static_cast<size_t>(size));
        handles.resize(static_cast<size_t>(size));
        for (int32_t i = 0; i < size; ++i)
            tags[i] = i + 1;
        tags[size - 1] = -1;
        freeHead.store(0);
        freeTail = size - 1;
        generation.fetch_add(1);
    }
}

XoConnectionPool::~XoConnectionPool() = default;

// Unsigned arithmetic keeps the remainder in range. With 4 buckets, creation time 1001 and low
// address bits 8208, the sum 9209 selects bucket 1. This matters only when adding; later lookups
// derive the bucket from the id.
uint32_t XoConnectionPool::bucketOf(const XoIOHandle* handle) const {
    uint32_t sum = static_cast<uint32_t>(handle->getCreated()) +
                   static_cast<uint32_t>(reinterpret_cast<uintptr_t>(handle));
    return sum % static_cast<uint32_t>(bucketCount);
}

int32_t XoConnectionPool::add(const XoIOHandlePtr& handle) {
    // A cheap test without the lock that spares a full table the locking; the head is read again
    // under the lock because another thread may have taken the last slot.
    if (freeHead.load() != -1) {
        XoMutexGuard g(tableLock);
        int32_t index = freeHead.load();
        if (index != -1) {
            handles[index] = handle;
            uint32_t g16 = static_cast<uint32_t>(generation.fetch_add(1) + 1);
            // Setting bit 15 before the shift makes the id negative. Generation 2 in slot 5 gives
            // tag 0x80020000 and id 0x80020005. Fifteen generation bits remain, so tags repeat
            // after 32768 additions.
            int32_t tag = static_cast<int32_t>(((g16 | 0x8000u) << 16) & 0xFFFF0000u);
            int32_t id = index | tag;
            handle->setId(id);
            // The link must be read before the next line overwrites it with the tag.
            freeHead.store(tags[index]);
            tags[index] = tag;
            // Taking the last free slot empties the list; remove recognizes that by a tail of -1.
            if (freeHead.load() == -1) freeTail = -1;
            return id;
        }
    }
    uint32_t b = bucketOf(handle.get());
    XoMutexGuard g(bucketLocks[b]);
    std::map<uint32_t, XoIOHandlePtr>& bucket = buckets[b];
    // Restarting at this value keeps the remainder equal to b. With 4 buckets, bucket 1 goes from
    // 2147483645 back to 1. The loop below tries at most one candidate more than the bucket has
    // entries.
    int32_t first = b == 0 ? bucketCount : static_cast<int32_t>(b);
    int32_t id = nextBucketId[b];
    // After the ids of a bucket have run out they start again, skipping those in use.
    for (size_t tries = bucket.size() + 1; bucket.count(static_cast<uint32_t>(id)) && tries;
         --tries) {
        int64_t next = int64_t(id) + bucketCount;
        id = next > std::numeric_limits<int32_t>::max() ? first : static_cast<int32_t>(next);
    }
    handle->setId(id);
    bucket[static_cast<uint32_t>(id)] = handle;
    int64_t next = int64_t(id) + bucketCount;
    nextBucketId[b] =
        next > std::numeric_limits<int32_t>::max() ? first : static_cast<int32_t>(next);
    return id;
}

// Returns null for an unknown or outdated id. If slot 5 was reissued with generation 9, its tag is
// 0x80090000, and the old id 0x80020005 no longer matches. A free slot can't match either, as its
// tag is -1 or a non-negative index.
XoIOHandlePtr XoConnectionPool::find(int32_t id) {
    if (id < 0) {
        XoMutexGuard g(tableLock);
        int32_t index = id & 0xFFFF;
        if (index < tableSize && tags[index] == static_cast<int32_t>(id & 0xFFFF0000u))
            return handles[index];
        return XoIOHandlePtr();
    }
    uint32_t b = static_cast<uint32_t>(id) % static_cast<uint32_t>(bucketCount);
    XoMutexGuard g(bucketLocks[b]);
    auto it = buckets[b].find(static_cast<uint32_t>(id));
    return it == buckets[b].end() ? XoIOHandlePtr() : it->second;
}

// The returned pointer keeps the handle alive for the caller after the pool and the contexts have
// let go. Removing a table id twice asserts and returns null, because the first removal replaced
// the tag.
XoIOHandlePtr XoConnectionPool::remove(int32_t id) {
    if (id >= 0) return removeFromBucket(id);
    XoIOHandlePtr h;
    {
        XoMutexGuard g(tableLock);
        int32_t index = id & 0xFFFF;
        if (index >= tableSize || tags[index] != static_cast<int32_t>(id & 0xFFFF0000u)) {
            // Not a registered id: nothing is changed.
            xoReportAssert(__FILE__, __LINE__);
            return h;
        }
        h = handles[index];
        if (!h) xoReportAssert(__FILE__, __LINE__);
        handles[index] = nullptr;
        if (freeTail == -1) {
            freeHead.store(index);
            freeTail = index;
        } else {
            // Freed slots join at the tail while add takes from the head, so a slot is reused only
            // after those already waiting.
            tags[freeTail] = index;
            freeTail = index;
        }
        tags[index] = -1;
    }
    // For table handles this runs after the table lock is dropped; the local pointer keeps the
    // handle alive when its contexts release it.
    if (h) h->releaseOwners();
    return h;
}

XoIOHandlePtr XoConnectionPool::removeFromBucket(int32_t id) {
    uint32_t b = static_cast<uint32_t>(id) % static_cast<uint32_t>(bucketCount);
    XoMutexGuard g(bucketLocks[b]);
    // find takes the same bucket lock again, so these mutexes must let the owning thread re-enter.
    XoIOHandlePtr h = find(id);
    if (h) {
        h->releaseOwners();
        buckets[b].erase(static_cast<uint32_t>(id));
    }
    return h;
}

XoIOHandlePtr XoConnectionPool::removeHandle(const XoIOHandlePtr& handle) {
    return handle ? remove(handle->getId()) : XoIOHandlePtr();
}

// With a timeout of 60, a strict check considers closing after 61 idle seconds, a lenient one only
// after 301, and the engine may still veto either. Strict with -1 skips both the times and the
// veto. The later of the last read and last write counts, so traffic in one direction keeps the
// connection.
void XoConnectionPool::checkIdle(const XoIOHandlePtr& handle, int64_t now, int32_t timeout,
                                 bool strict) {
    bool force = strict && timeout == -1;
    int64_t last = std::max(handle->getLastRead(), handle->getLastWrite());
    int64_t elapsed = now - last;
    if (!force) {
        if (elapsed <= timeout) return;
        if (!strict &&
            elapsed <= static_cast<int64_t>(static_cast<int32_t>(5u * uint32_t(timeout))))
            return;
        if (!engine->allowIdleClose(handle->getContext())) return;
    }
    engine->close(handle->getId(), false);
}

// Returns how many handles were examined, not how many were closed. One time reading serves the
// whole pass, taken from the clock hook if one is set.
int32_t XoConnectionPool::sweep(int32_t timeout, bool strict) {
    Clock c = clock;
    int64_t now = c ? static_cast<int64_t>(c()) : nowSeconds();
    int32_t count = 0;
    {
        XoMutexGuard g(tableLock);
        for (int32_t i = 0; i < tableSize; ++i) {
            // Only a used slot has a negative tag other than -1; free slots hold -1 or the next
            // free index.
            if (tags[i] < 0 && tags[i] != -1 && handles[i]) {
                XoIOHandlePtr h = handles[i];
                checkIdle(h, now, timeout, strict);
                ++count;
            }
        }
    }
    for (int32_t b = 0; b < bucketCount; ++b) {
        XoMutexGuard g(bucketLocks[b]);
        // A snapshot: a close may remove a handle from the bucket while it is walked.
        std::vector<XoIOHandlePtr> snapshot;
        snapshot.reserve(buckets[b].size());
        for (auto& entry : buckets[b])
            snapshot.push_back(entry.second);
        for (const XoIOHandlePtr& h : snapshot)
            checkIdle(h, now, timeout, strict);
        count += static_cast<int32_t>(snapshot.size());
    }
    return count;
}

bool XoConnectionPool::allBucketsEmpty() {
    // All locks are taken before the first look, so the answer describes one moment; otherwise a
    // handle could enter a bucket already found empty.
    for (int32_t b = 0; b < bucketCount; ++b)
        bucketLocks[b].lock();
    bool empty = true;
    for (int32_t b = 0; b < bucketCount; ++b)
        if (!buckets[b].empty()) empty = false;
    for (int32_t b = 0; b < bucketCount; ++b)
        bucketLocks[b].unlock();
    return empty;
}

// Covers the buckets only. Entries stay registered, and the count includes handles whose close is
// still waiting for a pending request.
int32_t XoConnectionPool::closeAll() {
    int32_t count = 0;
    for (int32_t b = 0; b < bucketCount; ++b) {
        XoMutexGuard g(bucketLocks[b]);
        for (auto& entry : buckets[b]) {
            entry.second->closeAndRelease(true);
            ++count;
        }
    }
    return count;
}

// Drops the pool's references without closing handles or releasing their owners. The id counters
// aren't reset, so numbering continues where it stopped.
void XoConnectionPool::clearBuckets() {
    for (int32_t b = 0; b < bucketCount; ++b) {
        XoMutexGuard g(bucketLocks[b]);
        buckets[b].clear();
    }
}
