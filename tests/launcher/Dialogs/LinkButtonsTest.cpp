// Which link buttons the help page and the menu show for a locale, and where.
#include <gtest/gtest.h>

#include "Dialogs/LinkButtons.h"
#include "LauncherFixture.h"

namespace {

// Gives the first state with this id. A missing id is recorded as a failure, and the empty state
// returned then is static, so the reference stays valid and the caller can go on to its other
// checks.
const Launcher::LinkButtonState& Button(const std::vector<Launcher::LinkButtonState>& states, int id) {
    for (const Launcher::LinkButtonState& state : states)
        if (state.id == id)
            return state;
    static const Launcher::LinkButtonState none{};
    ADD_FAILURE() << "no button " << id;
    return none;
}

class LinkButtons : public LauncherTests::LauncherTest {
protected:
    void SetUp() override {
        LauncherTest::SetUp();
        LoadLocalizedText();
    }
};

TEST_F(LinkButtons, EachLocaleShowsItsButtonsInTheirPlaces) {
    struct Row {
        int32_t locale;
        bool systemInfo, parental;
        int repairY, systemInfoY;
    };
    // Without the parental controls both buttons stand 36 higher: 295 becomes 259 and 331 becomes
    // 295. The place does not depend on being shown: enUS hides 1060 and still has it at 331.
    const Row rows[] = {
        {0, false, true, 295, 331},    // enUS
        {13, true, false, 259, 295},   // zhCN: the two buttons move up into the parental controls' place
        {14, false, false, 259, 295},  // zhTW
        {15, true, false, 259, 295},   // enCN
        {16, false, false, 259, 295},  // enTW
    };
    for (const Row& row : rows) {
        const auto help = Launcher::HelpButtonStates(row.locale);
        EXPECT_EQ(Button(help, 1060).shown, row.systemInfo) << row.locale;
        EXPECT_EQ(Button(help, 1060).enabled, row.systemInfo) << row.locale;
        EXPECT_EQ(Button(help, 1056).shown, row.parental) << row.locale;
        EXPECT_EQ(Button(help, 1054).y, row.repairY) << row.locale;
        EXPECT_EQ(Button(help, 1060).y, row.systemInfoY) << row.locale;
        EXPECT_TRUE(Button(help, 1055).enabled);
        EXPECT_EQ(Button(Launcher::MenuButtonStates(row.locale), 1056).shown, row.parental) << row.locale;
    }
}

// The match is on the first eight letters, whatever follows them. "disable" is one letter short,
// and the space before " disabled" moves the word away from the start, so both count as usable
// addresses, as does the empty one.
TEST(LinkAddresses, AnAddressBeginningWithDisabledInAnyCaseIsDisabled) {
    for (const char* address : {"disabled", "Disabled", "DISABLED: no store here", "disabledhttp://x"})
        EXPECT_TRUE(Launcher::IsDisabledLink(address)) << address;
    for (const char* address : {"http://support.example/", "disable", " disabled", ""})
        EXPECT_FALSE(Launcher::IsDisabledLink(address)) << address;
}

}  // namespace
