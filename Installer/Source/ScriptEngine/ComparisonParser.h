#pragma once
// The `if`, `then` and `else` elements of the install script. Each open `if` is one level of a
// 32-level bit field, 1 for a false level; the script skips everything while any open level is
// false. The attributes of an `if` combine condition tests strictly left to right.
#include <cstdint>

#include "Services/InstallerStatus.h"
#include "ScriptEngine/AttributeParser.h"

class Conditions;
class SymbolTable;

class ComparisonParser {
public:
    static constexpr uint32_t kMaxLevels = 32;

    // Tests against these tables; the script parser passes the global Symbols and Conditions.
    ComparisonParser(const SymbolTable& symbols, const class Conditions& conditions);

    // Evaluates the attributes and opens a level, skipping or not. A level whose attributes fail
    // is opened as false, so its end tag closes it and its content is skipped; an `if` nested
    // deeper than 32 levels is an ERROR and its level is counted as false.
    InstallerStatus StartIf(const char** attributes);
    InstallerStatus EndIf();
    // At the start and at the end tag of `else`: inverts the innermost level.
    InstallerStatus Else();

    bool IsSkipping() const { return m_conditionBits != 0 || m_overflow != 0; }
    uint32_t GetDepth() const { return m_depth + m_overflow; }

private:
    InstallerStatus OrTrue(const char* value);
    InstallerStatus OrFalse(const char* value);
    InstallerStatus AndTrue(const char* value);
    InstallerStatus AndFalse(const char* value);
    bool Test(const char* value) const;
    static const AttributeParser<ComparisonParser>& Table();

    const SymbolTable& m_symbols;
    const class Conditions& m_conditions;
    bool m_accumulator = false;
    uint32_t m_conditionBits = 0;
    uint32_t m_depth = 0;
    uint32_t m_overflow = 0;  // levels beyond the bit field
};
