/*
 * Keeps the current server in one atomic pointer shared by all threads, which a late clear cannot
 * take from a newer server.
 */
#include "admin/root/IAdminServer.h"

#include <atomic>

namespace {

std::atomic<IAdminServer*> registered{nullptr};

} // namespace

IAdminServer* IAdminServer::instance() {
    return registered.load();
}

void IAdminServer::setInstance(IAdminServer* server) {
    registered = server;
}

void IAdminServer::clearInstance(IAdminServer* server) {
    registered.compare_exchange_strong(server, nullptr);
}
