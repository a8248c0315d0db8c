#pragma once
// The application and instance commands of the administrator's virtual host: the instance
// queries and actions that the server processes answer themselves, the list of loaded
// instances, unloading and reloading an instance, and adding, removing and listing the
// application folders.

#include "admin/dispatch/IAdminCmdHandler.h"
#include "admin/processes/MavAdminVHost.h"
#include "core/XoDataArray.h"

#include <atomic>
#include <cstdint>

// The IPC queue message that asks the master process to load an application instance.
inline constexpr int32_t kMavLoadInstanceMessage = 112;

// An instance text "application/instance": the application before the first "/", the
// instance after it (empty without a "/").
void mavSplitInstance(const XoString& text, XoString& application, XoString& instance);
// A name that may become one folder below an application folder: a plain name (not
// empty, no separator, not "." or "..") without control characters.
bool mavIsSafeFolderName(const XoString& name);

// The instance commands answered by the server processes (getUsers, getLiveStreams, ...):
// forwarded to every process of the virtual host; one reply goes back as it is, several
// successful ones with data are merged under "0", "1", ...
class AppInstCmdHandler : public IAdminCmdHandler {
public:
    AppInstCmdHandler(const XoMessagePtr& r, const IClientSessionPtr& s, const MavAdminVHostPtr& v);
    bool processRequest(const XoMessagePtr& message) override;
    void processReplies() override;

private:
    MavAdminVHostPtr vhost;
    XoDataArrayPtr merged;
};

// The loaded instances of the virtual host's processes (optionally one process), as an
// ECMA array of instance texts.
class GetActiveInstances : public IAdminCmdHandler {
public:
    GetActiveInstances(const XoMessagePtr& r, const IClientSessionPtr& s, const MavAdminVHostPtr& v)
        : IAdminCmdHandler(r, s), vhost(v) {}
    bool processRequest(const XoMessagePtr& message) override;
    void processReplies() override;

private:
    MavAdminVHostPtr vhost;
};

// Sent to every process that has the instance (or an instance of the application)
// loaded; the first reply answers.
class UnloadApp : public IAdminCmdHandler {
public:
    UnloadApp(const XoMessagePtr& r, const IClientSessionPtr& s, const MavAdminVHostPtr& v)
        : IAdminCmdHandler(r, s), vhost(v) {}
    bool processRequest(const XoMessagePtr& message) override;
    void processReplies() override;
    // The first reply of a process that was sent the request is taken; the others are
    // no longer waited for.
    bool isAwaiting(int32_t pid) override;

private:
    MavAdminVHostPtr vhost;
};

// Sent to the processes serving the instance; when none does, the master is asked to load
// it (IPC 112) and the service looks again a few times.
class ReloadApp : public IAdminCmdHandler {
public:
    ReloadApp(const XoMessagePtr& r, const IClientSessionPtr& s, const MavAdminVHostPtr& v)
        : IAdminCmdHandler(r, s), vhost(v) {}
    bool processRequest(const XoMessagePtr& message) override;
    void processReplies() override;

    static constexpr int kLooks = 5;
    // The pause before each new look (1000 ms; tests shorten it).
    static void setPauseMs(int ms) { pauseMs.store(ms); }
    static int getPauseMs() { return pauseMs.load(); }

private:
    static inline std::atomic<int> pauseMs{1000};
    MavAdminVHostPtr vhost;
};

// Sent to the processes that have the application (or the instance) loaded; when none
// has, the application folder (or the instance's streams and shared-object folders) is
// removed here. Names are plain folder names; no symbolic link is followed.
class RemoveApp : public IAdminCmdHandler {
public:
    RemoveApp(const XoMessagePtr& r, const IClientSessionPtr& s, const MavAdminVHostPtr& v)
        : IAdminCmdHandler(r, s), vhost(v) {}
    bool processRequest(const XoMessagePtr& message) override;
    void processReplies() override;

private:
    // Removes the folders; false when the command has to fail.
    bool removeFolders(const XoString& application, const XoString& instance);

    MavAdminVHostPtr vhost;
};

// Creates an application folder in the virtual host's first application folder.
class AddApp : public IAdminCmdHandler {
public:
    AddApp(const XoMessagePtr& r, const IClientSessionPtr& s, const MavAdminVHostPtr& v)
        : IAdminCmdHandler(r, s), vhost(v) {}
    bool processRequest(const XoMessagePtr& message) override;

private:
    MavAdminVHostPtr vhost;
};

// The application names of the virtual host ("total_apps" and the names, or the count
// alone).
class GetApps : public IAdminCmdHandler {
public:
    GetApps(const XoMessagePtr& r, const IClientSessionPtr& s, const MavAdminVHostPtr& v)
        : IAdminCmdHandler(r, s), vhost(v) {}
    bool processRequest(const XoMessagePtr& message) override;

private:
    MavAdminVHostPtr vhost;
};
