#pragma once
// The game's settings files: text files of SET lines ("SET name \"value\"") in the folder "KCF" of
// the game folder. "Config.kcf" is the game's own; "RunOnce_Launcher.kcf" carries the changes the
// launcher hands to the game's next start. GameConfig reads every ".kcf" file of the folder into
// one table, lets the preferences page read and change values, and writes the changed ones to
// "RunOnce_Launcher.kcf". Values and lines of any length are kept and written whole.
#include <map>
#include <string>

class GameConfig {
public:
    // An empty table of the game folder, loaded on first use.
    explicit GameConfig(std::string gameDirectory);

    // The value of an existing name.
    [[nodiscard]] bool Get(const std::string& name, std::string& value);
    // Replaces the value of an existing name (no entry is added) and marks it changed when it
    // differs.
    [[nodiscard]] bool Set(const std::string& name, const std::string& value);
    // Writes every changed entry, in name order, to "KCF/RunOnce_Launcher.kcf" (replacing it); an
    // empty file is deleted. False when the file cannot be written whole.
    [[nodiscard]] bool Save();
    // Deletes "KCF/Config.kcf" and "KCF/RunOnce_Launcher.kcf" and loads again: only the safe
    // defaults remain, all marked changed.
    void ResetAll();

private:
    struct Entry {
        std::string value;
        bool changed = false;
    };

    void LoadIfNeeded();
    void ParseFile(const std::string& text, bool changed);

    std::string m_directory;
    std::map<std::string, Entry> m_entries;
    bool m_loaded = false;
};

// Writes "SET locale \"<code>\"" into "KCF/Config.kcf" in place of its first locale line, or at
// its end when it has none, leaving every other line as it was; then SetConfigLocale. The code is
// four letters as "deDE". True when the file was opened.
[[nodiscard]] bool WriteConfigLocale(const std::string& gameDirectory, const std::string& localeCode);
// In every "RunOnce*.kcf" file of "KCF", the code of the first SET locale line becomes the new one.
void SetConfigLocale(const std::string& gameDirectory, const std::string& localeCode);
