// The launcher's application object looks up its optional user32 calls for the whole run; the
// test programs of its windows, which make no application object, do so for theirs.
#include <gtest/gtest.h>

#include <memory>

#include "App/LayeredWindowCalls.h"

namespace {

class LayeredCallsEnvironment : public testing::Environment {
public:
    void SetUp() override { m_calls = std::make_unique<Launcher::LayeredWindowCalls>(); }
    void TearDown() override { m_calls.reset(); }

private:
    std::unique_ptr<Launcher::LayeredWindowCalls> m_calls;
};

[[maybe_unused]] testing::Environment* const g_environment =
    testing::AddGlobalTestEnvironment(new LayeredCallsEnvironment);

}  // namespace
