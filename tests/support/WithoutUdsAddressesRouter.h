#pragma once

// Takes the connection handler's standing UDS router, which makes any UDS
// replier the only target, off the main client for the life of the object,
// so the targets a test sets stay as set; then puts as many back as it took.

#include "bus/CANClient.h"
#include "bus/MessageRouter.h"
#include "connection/ConnectionHandler.h"

class WithoutUdsAddressesRouter {
public:
    WithoutUdsAddressesRouter()
        : m_taken(TarvikClient().removeRouterByID(RouterId(ConnectionHandler::UDS_ADDRESSES_ROUTER_ID)))
    {
    }
    ~WithoutUdsAddressesRouter()
    {
        for (int i = 0; i < m_taken; ++i)
            TarvikClient().addConstantRouter(ConnectionHandler::udsAddressesRouter());
    }
    WithoutUdsAddressesRouter(const WithoutUdsAddressesRouter&) = delete;
    WithoutUdsAddressesRouter& operator=(const WithoutUdsAddressesRouter&) = delete;

    int taken() const { return m_taken; }

private:
    const int m_taken;
};
