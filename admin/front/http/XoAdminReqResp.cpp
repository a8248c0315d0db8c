#include "admin/front/http/XoAdminReqResp.h"

namespace {

// Transaction ids: a process-wide counter that skips 0 and stays exact in a double.
uint32_t nextTransactionId() {
    static std::atomic<uint32_t> counter{0};
    uint32_t id;
    do {
        id = counter.fetch_add(1, std::memory_order_relaxed) + 1;
    } while (id == 0);
    return id;
}

} // namespace

XoAdminReqResp::XoAdminReqResp() : transactionId(nextTransactionId()) {}

XoAdminReqResp::~XoAdminReqResp() = default;
