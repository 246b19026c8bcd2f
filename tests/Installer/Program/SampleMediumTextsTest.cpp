// The sample medium's localized tables against the installer's code: every key that the code
// hands to the localization is in every locale's table, with a text whose conversions are the
// key's own, so no player of the sample ever reads a key in angle brackets.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Services/Localization.h"
#include "Services/SymbolTable.h"
#include "Installer/Patching/PatchMedium.h"
#include "ScriptEngine/XMLParser.h"

namespace {

namespace fs = std::filesystem;

// The calls whose text arguments are localization formats: the localizing functions themselves
// and the installer's helpers that pass a format on to them.
const std::set<std::string> kLocalizingCalls = {"FormatLocalized",
                                                "VFormatLocalized",
                                                "LocalizeWide",
                                                "InstallerLocalization.Expand",
                                                "ShowStatusMessage",
                                                "PostProgressText",
                                                "CheckDiskSpace",
                                                "ExpandEscaped",
                                                "logAll",
                                                "Fail",
                                                "RuleError",
                                                "ReadKeyword",
                                                "ReadFields"};

// Keys whose presence is the medium's choice: with a USB request text the medium prompt asks for
// a USB stick, and the sample is a disc.
const std::set<std::string> kLeftOutByADisc = {"PleaseInsertUSB%s"};

// The key and where the code names it.
using Keys = std::map<std::string, std::string>;

// The name of the call whose '(' ends at text[end]: the identifiers joined by '.', "::" or "->"
// just before it, with the scope and object prefixes up to the last object kept as written
// ("::InstallerLocalization.Expand" gives "InstallerLocalization.Expand").
std::string CallName(const std::string& text, size_t end) {
    size_t start = end;
    while (start > 0 && (isalnum(uint8_t(text[start - 1])) || strchr("_.:>-", text[start - 1]) != nullptr))
        --start;
    std::string name = std::regex_replace(text.substr(start, end - start), std::regex("->|::"), ".");
    while (!name.empty() && name[0] == '.')
        name.erase(0, 1);
    const size_t lastDot = name.rfind('.');
    const size_t objectDot = lastDot == std::string::npos ? std::string::npos : name.rfind('.', lastDot - 1);
    return objectDot == std::string::npos ? name : name.substr(objectDot + 1);
}

// Every {Key} in the string literals of one source text whose innermost call localizes.
void ScanSource(const std::string& text, const std::string& file, Keys& keys) {
    std::vector<std::string> calls;
    for (size_t i = 0; i < text.size();) {
        if (text.compare(i, 2, "//") == 0) {
            i = text.find('\n', i);
            continue;
        }
        if (text.compare(i, 2, "/*") == 0) {
            i = text.find("*/", i) + 2;
            continue;
        }
        const char c = text[i];
        if (c == '"' || c == '\'') {
            size_t j = i + 1;
            while (j < text.size() && text[j] != c)
                j += text[j] == '\\' ? 2 : 1;
            const std::string literal = text.substr(i + 1, j - i - 1);
            if (c == '"' && !calls.empty() && kLocalizingCalls.count(calls.back())) {
                static const std::regex token("\\{([^{}]+)\\}");
                for (std::sregex_iterator it(literal.begin(), literal.end(), token), last; it != last; ++it)
                    keys.emplace((*it)[1], file);
            }
            i = j + 1;
            continue;
        }
        if (c == '(')
            calls.push_back(CallName(text, i));
        else if (c == ')' && !calls.empty())
            calls.pop_back();
        ++i;
    }
}

Keys KeysOfTheCode() {
    Keys keys;
    for (const auto& entry : fs::recursive_directory_iterator(HX_INSTALLER_SOURCE)) {
        const std::string extension = entry.path().extension().string();
        if (extension != ".cpp" && extension != ".h")
            continue;
        std::ifstream in(entry.path());
        std::stringstream text;
        text << in.rdbuf();
        ScanSource(text.str(), fs::relative(entry.path(), HX_INSTALLER_SOURCE).string(), keys);
    }
    return keys;
}

class TextSource : public XMLParser::Source {
public:
    explicit TextSource(const std::string& text) : m_text(text) {}
    int64_t GetSize() override { return int64_t(m_text.size()); }
    bool Read(void* buffer, uint32_t size) override {
        if (m_at + size > m_text.size())
            return false;
        memcpy(buffer, m_text.data() + m_at, size);
        m_at += size;
        return true;
    }

private:
    const std::string& m_text;
    size_t m_at = 0;
};

TEST(SampleMediumTexts, TheScanFindsTheKeysOfEveryKindOfCall) {
    const Keys keys = KeysOfTheCode();
    for (const char* key : {"ErrorApplyingPatch%s", "PleaseInsertCD%s", "InstalledFile%s", "Installing%s",
                            "ConflictWarning", "StartMenuShortcutName", "InstallFailed", "ContactTechSupport"})
        EXPECT_EQ(keys.count(key), 1u) << key;
    // Names the code looks up in the product's own tables are no texts of the localization.
    for (const char* name : {"DisplayProductName", "InternalArchive", "ProductCode", "SuggestedRAM"})
        EXPECT_EQ(keys.count(name), 0u) << name;
}

TEST(SampleMediumTexts, EveryLocaleHasEveryKeyTheInstallerCanReport) {
    const Keys keys = KeysOfTheCode();
    PatchFixtures::Members members;
    ASSERT_TRUE(PatchFixtures::ReadMediumTables(std::string(HX_SAMPLE_MEDIUM) + "/Installer", "", members));
    int tables = 0;
    for (const auto& [name, text] : members) {
        const size_t slash = name.find_last_of("/\\");
        if (name.substr(slash == std::string::npos ? 0 : slash + 1) != "Localization.xml")
            continue;
        SCOPED_TRACE(name);
        ++tables;
        LocalizationTable table;
        SymbolTableParser parser(table, "localization", true);
        TextSource source(text);
        ASSERT_FALSE(parser.InternalLoad(source, name.c_str()).IsFailure());
        for (const auto& [key, file] : keys) {
            const std::string* value = table.Find(key.c_str());
            if (kLeftOutByADisc.count(key)) {
                EXPECT_EQ(value, nullptr) << "{" << key << "} would make the disc's prompt ask for a USB stick";
                continue;
            }
            if (value == nullptr) {
                ADD_FAILURE() << "no text for {" << key << "}, which " << file << " reports";
                continue;
            }
            // A text whose conversions differ from its key's is refused when it is formatted.
            std::string wanted, given;
            EXPECT_TRUE(GetFormatSignature(key.c_str(), wanted)) << key;
            EXPECT_TRUE(GetFormatSignature(value->c_str(), given)) << key << ": " << *value;
            EXPECT_EQ(given, wanted) << key << ": " << *value;
            EXPECT_EQ(value->find_first_of("{}"), std::string::npos) << key << ": " << *value;
            EXPECT_FALSE(value->empty()) << key;
        }
    }
    EXPECT_EQ(tables, 4) << "the Global table and those of enUS, deDE and frFR";
}

}  // namespace
