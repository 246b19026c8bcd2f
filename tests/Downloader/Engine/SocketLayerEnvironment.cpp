// The socket layer is stopped once the tests are over, before the program's exit runs the
// destructors of statics it would still use.
#include <gtest/gtest.h>

#include "Swarm/NetConn.h"

namespace {

class SocketLayerEnvironment : public ::testing::Environment {
public:
    void TearDown() override { Halvorix::Net::Conn::Shutdown(); }
};

const ::testing::Environment* const g_environment = ::testing::AddGlobalTestEnvironment(new SocketLayerEnvironment);

}  // namespace
