#pragma once
#include "admin/root/MavRoot.h"
#include "core/XoString.h"

#include <cstdint>

class XoServerStats;

// The running administration server as the folders below admin/host reach it: what only
// the server holds. admin/host's MavAdminServer implements it and is the instance from the
// end of its construction to its destruction; without one (a folder's own tests) instance()
// is null.
class IAdminServer {
public:
    // IPC queue message that calls the server processes (back) to the IPC port.
    static constexpr int32_t kConnectMessage = 103;

    static IAdminServer* instance();

    // The root object that the server is (its IPC queue, scheduler, program folder).
    virtual MavRoot& getServerRoot() = 0;
    // The media server's service name read at start-up; empty when there is none.
    virtual const XoString& getMediaServerServiceName() const = 0;
    // The shutdown has begun.
    virtual bool isStopping() const = 0;
    // Watches an application's Application.xml (replacing an earlier watch of the path);
    // false without a file-change monitor.
    virtual bool addApplicationWatch(const XoString& path, const XoString& adaptor,
                                     const XoString& vhost, const XoString& application) = 0;
    // The queue of the service registry; null when there is none.
    virtual MavRoot::IpcQ* getRegistryQueue() const = 0;
    // The shared server statistics; null once the shutdown has ended the registration.
    virtual XoServerStats* getServerStats() = 0;
    // Bandwidth of the server processes in bytes per second, last sample.
    virtual int32_t getBandwidthIn() const = 0;
    virtual int32_t getBandwidthOut() const = 0;

protected:
    IAdminServer() = default;
    ~IAdminServer() = default;
    // Makes server the instance; clearInstance forgets it when it still is the instance.
    static void setInstance(IAdminServer* server);
    static void clearInstance(IAdminServer* server);
};
