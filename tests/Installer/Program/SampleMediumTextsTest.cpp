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

// The locales whose players the installer can meet: those the launcher can ask for and those the
// system's language gives.
const char* const kLocales[] = {"enUS", "deDE", "enGB", "esES", "esMX", "enSG", "frFR", "itIT", "jaJP",
                                "koKR", "plPL", "ptBR", "ruRU", "zhCN", "zhTW", "enCN", "enTW"};

// The medium's Localization.xml tables by their folder ("" for the Global one).
std::map<std::string, LocalizationTable> MediumTables() {
    PatchFixtures::Members members;
    EXPECT_TRUE(PatchFixtures::ReadMediumTables(std::string(HX_SAMPLE_MEDIUM) + "/Installer", "", members));
    std::map<std::string, LocalizationTable> tables;
    for (const auto& [name, text] : members) {
        const size_t slash = name.find_last_of("/\\");
        if (name.substr(slash == std::string::npos ? 0 : slash + 1) != "Localization.xml")
            continue;
        const std::string folder = name.compare(0, 9, "InstallCD") == 0 ? std::string() : name.substr(0, 4);
        SymbolTableParser parser(tables[folder], "localization", true);
        TextSource source(text);
        EXPECT_FALSE(parser.InternalLoad(source, name.c_str()).IsFailure()) << name;
    }
    return tables;
}

std::set<std::string> KeysOf(const LocalizationTable& table) {
    std::set<std::string> keys;
    table.ForEach([&](const std::string& key, const std::string&) { keys.insert(key); });
    return keys;
}

TEST(SampleMediumTexts, EveryLocaleHasEveryKeyTheInstallerCanReport) {
    const Keys keys = KeysOfTheCode();
    const std::map<std::string, LocalizationTable> tables = MediumTables();
    for (const auto& [folder, table] : tables) {
        SCOPED_TRACE(folder.empty() ? std::string("Global") : folder);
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
    std::set<std::string> folders;
    for (const auto& [folder, table] : tables)
        folders.insert(folder);
    std::set<std::string> wanted = {""};
    wanted.insert(std::begin(kLocales), std::end(kLocales));
    EXPECT_EQ(folders, wanted) << "the Global table and one for each locale";
}

// Texts the medium carries beyond what the code names (its script's messages, the languages a
// patch names) are there in every language too: no locale's table lacks a key of the American one,
// and none has a key that one lacks.
TEST(SampleMediumTexts, EveryLocaleHasTheKeysOfTheAmericanTable) {
    const std::map<std::string, LocalizationTable> tables = MediumTables();
    ASSERT_EQ(tables.count("enUS"), 1u);
    const std::set<std::string> american = KeysOf(tables.at("enUS"));
    EXPECT_GT(american.size(), 100u);
    for (const auto& [folder, table] : tables) {
        SCOPED_TRACE(folder.empty() ? std::string("Global") : folder);
        const std::set<std::string> own = KeysOf(table);
        for (const std::string& key : american)
            EXPECT_EQ(own.count(key), 1u) << "no text for {" << key << "}";
        for (const std::string& key : own)
            EXPECT_EQ(american.count(key), 1u) << "{" << key << "} is not in the American table";
    }
}

}  // namespace
