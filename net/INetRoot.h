#pragma once
#include "config/XoConfigNode.h"
#include "core/XoString.h"
#include "runtime/IRoot.h"

#include <cstdint>

// The server configuration object, as far as the network library reads it.
class IServerConfig {
public:
    enum Which { kServerXml = 0, kAdminXml = 1 };

    // The root element of a loaded file; an empty pointer when there is none.
    virtual XoConfigNodePtr getRoot(int which) = 0;

protected:
    ~IServerConfig() = default;
};

// What the network library needs of the process root. The root object implements it
// beside IRoot; xoNetRoot finds it through getRoot.
class INetRoot {
public:
    // Null when no configuration is loaded.
    virtual IServerConfig* getServerConfig() = 0;
    // Empties out, then reads key under node's child named after this process (else
    // directly under node); an empty node stands for Server/ResourceLimits of Server.xml.
    // True when out is not empty.
    virtual bool readResourceSetting(const XoConfigNodePtr& node, const XoString& key,
                                     XoString& out) = 0;
    // SocketSndBuf and SocketRcvBuf (0..2147483647; the values are kept otherwise) and
    // DiffServ and DiffServMask (0..255; 0 otherwise) below node. Never fails.
    virtual void readSocketSettings(const XoConfigNodePtr& node, int32_t& sendBufferSize,
                                    int32_t& receiveBufferSize, uint8_t& diffServ,
                                    uint8_t& diffServMask) = 0;

protected:
    ~INetRoot() = default;
};

// The process root's network side; null when there is no root or it has none.
inline INetRoot* xoNetRoot() {
    return dynamic_cast<INetRoot*>(getRoot());
}
