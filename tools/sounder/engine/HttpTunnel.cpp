/*
 * Carries a byte stream over HTTP POST requests. open obtains a session id; post then sends each
 * body to a path made of command, id and a running counter, and queues the answer. read strips the
 * first byte of each answer as a polling hint and hands out the rest; when nothing is queued and
 * the interval has passed, it asks link for an idle request instead of posting itself. requestLock
 * admits one exchange at a time and queueLock guards the answer queue and its timing. Where both
 * are held, requestLock is taken first.
 */
#include "tools/sounder/engine/HttpTunnel.h"

#include "tools/sounder/ClientTime.h"

#include <algorithm>
#include <curl/curl.h>
#include <mutex>

namespace sounder {

namespace {

// Reaches collect through libcurl's user pointer; tooLong lets send tell the size limit from other
// write errors.
struct Collector {
    std::vector<uint8_t>* into;
    bool tooLong = false;
};

void curlGlobal() {
    // libcurl's global setup must run once; call_once also makes other threads wait until it is
    // done.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

} // namespace

HttpTunnelRequest::HttpTunnelRequest() {
    curlGlobal();
}

HttpTunnelRequest::~HttpTunnelRequest() {
    close();
}

void HttpTunnelRequest::close() {
    if (handle) curl_easy_cleanup(static_cast<CURL*>(handle));
    handle = nullptr;
}

size_t HttpTunnelRequest::collect(char* data, size_t size, size_t count, void* user) {
    auto* c = static_cast<Collector*>(user);
    size_t n = size * count;
    // The limit is tested before the insert, so the answer does not grow past kMaxAnswer.
    // Returning less than n makes libcurl stop the transfer.
    if (c->into->size() + n > HttpTunnel::kMaxAnswer) {
        c->tooLong = true;
        return 0;
    }
    c->into->insert(c->into->end(), data, data + n);
    return n;
}

// A non-zero result makes libcurl abort, which is how setting cancelled ends a transfer already
// running.
int HttpTunnelRequest::progress(void* user, long long, long long, long long, long long) {
    return static_cast<HttpTunnelRequest*>(user)->cancelled.load() ? 1 : 0;
}

bool HttpTunnelRequest::send(const std::string& host, const std::string& path, int port,
                             const uint8_t* body, size_t length, bool secure,
                             std::vector<uint8_t>& answer) {
    answer.clear();
    error.clear();
    if (cancelled.load()) {
        error = "cancelled";
        return false;
    }
    if (!handle) handle = curl_easy_init();
    CURL* h = static_cast<CURL*>(handle);
    if (!h) {
        error = "no transfer handle";
        return false;
    }
    // The reset drops the options but keeps live connections, so successive requests can share
    // one. It also means that each option has to be set again below.
    curl_easy_reset(h);
    std::string url = secure ? "https://" : "http://";
    url.append(host.empty() ? "127.0.0.1" : host)
        .append(":")
        .append(std::to_string(port))
        .append(path);
    Collector collector{&answer};
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, "Content-Type: application/x-fcs");
    headers = curl_slist_append(headers, "Cache-Control: no-cache");
    headers = curl_slist_append(headers, "Pragma: no-cache");
    // The empty value stops libcurl from sending "Expect: 100-continue" and waiting for a reply
    // before the body.
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_USERAGENT, "Gondrel Vantor");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // libcurl does not copy the body here, so it must stay valid until the transfer returns.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(length));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &HttpTunnelRequest::collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &collector);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &HttpTunnelRequest::progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, this);
    // Without this libcurl would not call progress, and a cancel would go unseen during the
    // transfer.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // A redirect is returned as its own status and so fails the test for 200 below.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeoutMs);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, caFile.c_str());
    char reason[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, reason);
    CURLcode rc = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // The handle outlives this call but reason does not, so the pointer is taken back.
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
    curl_slist_free_all(headers);
    // Tested first because stopping an overlong answer also makes rc an error, with a less exact
    // message.
    if (collector.tooLong)
        error = "answer too long";
    else if (rc != CURLE_OK)
        error = reason[0] ? reason : curl_easy_strerror(rc);
    else if (status != 200)
        error = "HTTP status " + std::to_string(status);
    return error.empty();
}

bool HttpTunnel::open(const char* host, int toPort, bool toSecure) {
    close();
    // With no session, close cancels http, so this must follow it or the request below would fail
    // as cancelled.
    http.uncancel();
    ClientLockGuard hold(requestLock);
    std::vector<uint8_t> answer;
    const uint8_t zero = 0;
    openFailure.clear();
    if (!http.send(host ? host : "", "/open/1", toPort, &zero, 1, toSecure, answer)) {
        openFailure = http.lastError();
        return false;
    }
    // The session id: the text before the line feed, at most 31 characters.
    size_t end = 0;
    // The scan may go one past the limit: an id of 31 characters with its line feed at index 31
    // passes, and a longer one is refused.
    while (end < answer.size() && end < kMaxSessionId + 1 && answer[end] != '\n')
        ++end;
    if (end == 0 || end >= answer.size() || answer[end] != '\n' || end > kMaxSessionId) {
        session.clear();
        openFailure = "no session id in the answer";
        return false;
    }
    {
        ClientLockGuard q(queueLock);
        session.assign(answer.begin(), answer.begin() + static_cast<std::ptrdiff_t>(end));
        counter = 0;
        broken = false;
    }
    hostName = host ? host : "";
    port = toPort;
    secure = toSecure;
    return true;
}

long HttpTunnel::post(const char* command, const uint8_t* body, size_t length) {
    ClientLockGuard hold(requestLock);
    for (;;) {
        {
            ClientLockGuard q(queueLock);
            if (session.empty() || broken) return -1;
            // A request starts only with at most one answer waiting, so no more than two are
            // queued. The wait holds requestLock, so other posts wait as well until read makes
            // room.
            if (answers.size() <= 1) break;
        }
        clientPause();
    }
    std::string path = command;
    {
        ClientLockGuard q(queueLock);
        // After open the counter starts at 0, so a session "abc" gives "/send/abc/0" and then, for
        // example, "/idle/abc/1".
        path.append("/").append(session).append("/").append(std::to_string(counter++));
    }
    Answer a;
    // The exchange runs without queueLock, so read can empty the queue meanwhile.
    bool ok = http.send(hostName, path, port, body, length, secure, a.bytes);
    ClientLockGuard q(queueLock);
    if (!ok) {
        // From here post and read return -1 until close or a new open resets the flag.
        broken = true;
        return -1;
    }
    answers.push_back(std::move(a));
    return static_cast<long>(length);
}

long HttpTunnel::send(const uint8_t* bytes, size_t length) {
    return post("/send", bytes, length);
}

void HttpTunnel::idle() {
    {
        ClientLockGuard q(queueLock);
        // Unread answers mean there is data to work on, so no poll is needed.
        if (!answers.empty()) return;
    }
    const uint8_t zero = 0;
    post("/idle", &zero, 1);
}

long HttpTunnel::read(uint8_t* buffer, size_t length) {
    for (;;) {
        {
            ClientLockGuard a(abortLock);
            if (abort) {
                // The flag is used up by one read, even when it was set before that read began.
                abort = false;
                return -1;
            }
        }
        bool askIdle = false;
        {
            ClientLockGuard q(queueLock);
            if (broken) return -1;
            if (session.empty()) return 0;
            if (answers.empty()) {
                askIdle = clientMilliseconds() - lastFirstByte >= interval;
            } else {
                Answer& front = answers.front();
                if (front.firstBytePending) {
                    // Bit 0 of the first byte must be set, and the upper seven bits give the
                    // polling interval in steps of 32 ms: 0x21 >> 1 is 16, so 512 ms.
                    if (front.bytes.empty() || (front.bytes[0] & 1) == 0) {
                        broken = true;
                        return -1;
                    }
                    interval = static_cast<uint32_t>(front.bytes[0] >> 1) * 32;
                    lastFirstByte = clientMilliseconds();
                    front.firstBytePending = false;
                    front.at = 1;
                } else {
                    size_t n = std::min(length, front.bytes.size() - front.at);
                    std::copy_n(front.bytes.data() + front.at, n, buffer);
                    front.at += n;
                    if (front.at >= front.bytes.size()) answers.pop_front();
                    if (n > 0) return static_cast<long>(n);
                    // An answer that held only its first byte gives n = 0; it is dropped and the
                    // loop goes on.
                    continue;
                }
            }
        }
        // Called with no lock held. The interval counts from the last first byte, so the request
        // may be repeated on each pass until an answer comes.
        if (askIdle && link) link->requestIdle();
        clientPause();
    }
}

void HttpTunnel::abortRead() {
    ClientLockGuard a(abortLock);
    abort = true;
}

void HttpTunnel::close() {
    bool hadSession;
    {
        ClientLockGuard q(queueLock);
        hadSession = !session.empty();
        // Emptying the queue releases a post that waits for room, which would otherwise keep the
        // requestLock needed below.
        answers.clear();
    }
    if (hadSession) {
        if (link) link->wake();
        const uint8_t zero = 0;
        ClientLockGuard hold(requestLock);
        std::string path;
        {
            ClientLockGuard q(queueLock);
            path = "/close/" + session + "/" + std::to_string(counter++);
            // The id is cleared once the path holds it, so a post still waiting for requestLock
            // finds no session and returns -1.
            session.clear();
        }
        std::vector<uint8_t> answer;
        if (!broken) http.send(hostName, path, port, &zero, 1, secure, answer);
    } else {
        // An open may still be in its request; cancelling ends that transfer so that requestLock
        // below comes free.
        http.cancel();
    }
    ClientLockGuard hold(requestLock);
    ClientLockGuard q(queueLock);
    hostName.clear();
    port = 0;
    secure = false;
    counter = 0;
    answers.clear();
    session.clear();
    broken = false;
    interval = 0;
    lastFirstByte = 0;
}

std::string HttpTunnel::failure() {
    // Waits for a running request, so the text is not read while open is still changing it.
    ClientLockGuard hold(requestLock);
    return openFailure;
}

const std::string& HttpTunnel::sessionId() {
    ClientLockGuard q(queueLock);
    return session;
}

uint32_t HttpTunnel::pollInterval() {
    ClientLockGuard q(queueLock);
    return interval;
}

} // namespace sounder
