#include "admin/front/http/XoAdminReqResp.h"

#include "admin/dispatch/IAdminCmdHandler.h"

// Transaction ids come from the process-wide request counter (never 0, exact in a double).
XoAdminReqResp::XoAdminReqResp() : transactionId(xoNextRequestId()) {}

XoAdminReqResp::~XoAdminReqResp() = default;
