// The optional user32 calls answer only while the application's lookup lives, with what was
// there when it was made; a call the system lacks answers 0.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "App/LayeredWindowCalls.h"
#include "Platform/Core/Library.h"

namespace {

class LayeredWindowCalls : public testing::Test {
protected:
    void SetUp() override {
        m_adapters.resize(1);
        m_adapters[0].description = "Radeon X1900";
        Platform::SetAdapterFixture(&m_adapters);
    }
    void TearDown() override {
        Platform::RegisterLibraryExport("user32.dll", "EnumDisplayDevicesA", Platform::ToFarProc(&EnumDisplayDevicesA));
        Platform::SetAdapterFixture(nullptr);
    }

    // The first device's name, or "" when the call answers 0.
    static std::string FirstDevice() {
        DISPLAY_DEVICEA device{};
        device.cb = sizeof device;
        return Launcher::CallEnumDisplayDevices(nullptr, 0, &device, 0) ? device.DeviceString : "";
    }

    std::vector<Platform::AdapterFacts> m_adapters;
};

TEST_F(LayeredWindowCalls, AnswerOnlyWhileTheLookUpLivesWithWhatWasThereWhenItWasMade) {
    EXPECT_EQ(FirstDevice(), "") << "no look-up yet";
    {
        Launcher::LayeredWindowCalls calls;
        EXPECT_EQ(FirstDevice(), "Radeon X1900");
        Platform::UnregisterLibraryExport("user32.dll", "EnumDisplayDevicesA");
        EXPECT_EQ(FirstDevice(), "Radeon X1900") << "looked up once, when made";
    }
    EXPECT_EQ(FirstDevice(), "") << "let go with the look-up";
    Launcher::LayeredWindowCalls withoutTheCall;
    EXPECT_EQ(FirstDevice(), "") << "a system without the call";
}

}  // namespace
