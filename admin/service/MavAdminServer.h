#pragma once
#include "admin/service/MavRoot.h"

// The root object of ZymAdmin: a MavRoot that configures fibers and the file logger
// before the root's own initialisation and reports its start and stop. The administration
// and IPC adaptors, the configuration watches, the registry queue and the bandwidth
// sampler join here (init, start and shutdown mark the places).
class MavAdminServer : public MavRoot {
public:
    MavAdminServer();
    ~MavAdminServer() override;

    // The registered administration server; null before one is made.
    static MavAdminServer* instance();

    bool init(int argc, char** argv) override;
    bool start() override;
    int32_t shutdown() override;
    bool reportsLifecycle() override { return true; }
    bool isStopping() const { return stoppingCount.load() != 0; }

private:
    bool initAdmin();
    void configureLogger();

    std::atomic<int32_t> stoppingCount{0};
};
