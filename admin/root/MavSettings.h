#pragma once
#include "config/XoConfigNode.h"
#include "core/XoList.h"
#include "core/XoString.h"

#include <cstdint>

// Readers of the per-protocol resource limits. Every value is looked up through the
// process root's resource-limit lookup (the process's own child of the node first); without
// a root the node's own child is read.

// Thread and socket-table limits of one protocol over the caller's defaults (see the
// table in the source). With a null node nothing is read; the corrections still apply:
// negative thread counts are per processor, each minimum is at most its maximum, and the
// collection period becomes milliseconds.
void readIOThreadSettings(const XoConfigNodePtr& node, int32_t& minIoThreads, int32_t& maxIoThreads,
                          int32_t& crThreads, int32_t& minConnThreads, int32_t& maxConnThreads,
                          int32_t& connQueueLimit, int32_t& gcPeriod, int32_t& socketTableSize,
                          int32_t& overflowBuckets, int32_t* pollThreads = nullptr);

// SocketSndBuf and SocketRcvBuf (0..2147483647; kept otherwise), DiffServ and
// DiffServMask (0..255; 0 otherwise). A null node reads nothing.
void readSocketSettings(const XoConfigNodePtr& node, int32_t& sendBufferSize,
                        int32_t& receiveBufferSize, uint8_t& diffServ, uint8_t& diffServMask);

// A thread count n, or -n per processor when n is negative.
int32_t perProcessor(int32_t n, int32_t cpus);

// The key's text as a whole signed 32-bit decimal within minimum..maximum, else the default.
int32_t readIntSetting(const XoConfigNodePtr& node, const XoString& key, int32_t defaultValue,
                       int32_t minimum, int32_t maximum);

// Appends the folder's sub-folders (once per marker file present in it when markers are
// given); true when the list is not empty afterwards.
bool listSubfolders(const XoString& folder, XoList<XoString>& out,
                    const XoList<XoString>* markers = nullptr);
bool listAdaptors(const XoString& folder, XoList<XoString>& out);
bool listVHosts(const XoString& folder, XoList<XoString>& out);
