// libFuzzer target: arbitrary bytes into the HTTP administration request reader, then
// each request's query through the API signatures and the command's reply through the
// XML result writer. The last byte of the input is not fed: it seeds the sizes of the
// pieces in which the rest arrives and when the sink refuses requests for a while. The
// same bytes are also read in one piece; both readings must give the same requests.

#include "admin/front/http/MavHttpAdminTransport.h"
#include "admin/front/http/MavHttpRequestReader.h"
#include "admin/front/http/XoAdminAPI.h"
#include "admin/front/http/XoAdminXml.h"
#include "core/XoCommand.h"
#include "core/XoReportSeam.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct Random {
    uint32_t state;
    uint32_t next() {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    }
};

struct Sink : MavHttpRequestReader::Sink {
    std::vector<std::string> seen;
    Random random{1};
    bool refuseSometimes = false;
    bool canTakeRequest() override { return !refuseSometimes || random.next() % 4 != 0; }
    void onRequest(const XoAdminReqRespPtr& request) override {
        std::string line = request->path;
        line += '|';
        line += std::to_string(request->httpVersion) + (request->keepAlive ? "k" : "") +
                (request->crossDomain ? "x" : "") + (request->expectContinue ? "e" : "");
        for (const auto& [name, value] : request->args) {
            line += '|';
            line += name;
            line += '=';
            line += value;
        }
        seen.push_back(line);

        size_t at = request->path.find("/admin/");
        std::string method = at == std::string::npos ? request->path : request->path.substr(at + 7);
        XoCommand command;
        command.setTransactionId(XoAmfValue(1.0));
        bool ok = XoAdminAPI::instance().buildCommand(
            XoUtf8String(method.c_str(), static_cast<int>(method.size())), request->args, command);
        if (!ok && (command.getArgCount() == 0 || command.getArg(0).getDataArray()))
            command.addArgProperty("timestamp", XoAmfValue(0.0, 0));
        zym::SingleMessagePtr reply(command.toMessage());
        std::string document = buildResultDocument(reply, seen.size() % 2 == 0, 1);
        std::string framed;
        MavHttpAdminTransport::appendResponse(framed, *request, document);
        if (framed.size() < document.size()) std::abort();
    }
    void onExpectContinue(const XoAdminReqRespPtr&) override { seen.push_back("continue"); }
};

void failOnReport(const XoReportRecord&) {
    std::abort();
}

// Reads everything, resuming after pauses; the final status and what the sink saw.
MavHttpRequestReader::Status readAll(Sink& sink, const uint8_t* data, size_t size, uint32_t seed) {
    MavHttpRequestReader reader(sink);
    Random random{seed | 1};
    MavHttpRequestReader::Status status = MavHttpRequestReader::Status::kWaiting;
    size_t at = 0;
    while (at < size) {
        size_t n = seed == 0 ? size : 1 + random.next() % 64;
        if (n > size - at) n = size - at;
        XoBuffer window(static_cast<uint32_t>(n), nullptr);
        window.append(data + at, static_cast<uint32_t>(n));
        at += n;
        status = reader.feed(window);
        while (status == MavHttpRequestReader::Status::kPaused)
            status = reader.resume();
        if (status == MavHttpRequestReader::Status::kError ||
            status == MavHttpRequestReader::Status::kClosed)
            break;
    }
    return status;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool quiet = (xoSetReportSink(&failOnReport), true);
    (void)quiet;
    if (size < 1 || size > 1 << 16) return 0;
    uint32_t seed = data[size - 1] + 1;
    size -= 1;

    Sink whole;
    MavHttpRequestReader::Status a = readAll(whole, data, size, 0);
    Sink pieces;
    pieces.refuseSometimes = true;
    MavHttpRequestReader::Status b = readAll(pieces, data, size, seed);
    // A request is handled the same wherever the bytes were cut.
    if (a != b || whole.seen != pieces.seen) std::abort();
    return 0;
}
