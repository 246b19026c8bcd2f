#pragma once
// The facade's Init starts the socket layer: it stops once a program's tests are over, before the
// exit runs the destructors of statics its worker uses. Included once by each facade test program.
#include <gtest/gtest.h>

#include "Swarm/NetConn.h"

namespace FacadeTests {

class StopSocketLayer : public ::testing::Environment {
public:
    void TearDown() override { Halvorix::Net::Conn::Shutdown(); }
};

inline const ::testing::Environment* const g_stopSocketLayer =
    ::testing::AddGlobalTestEnvironment(new StopSocketLayer);

}  // namespace FacadeTests
