/*
 * Evaluates the nested conditions of the install script and tells whether its content is to be
 * skipped. StartIf runs the attributes through a handler table, each handler folding one test into
 * the accumulator, and then pushes the result as the lowest bit of the level field. Else flips
 * that bit and EndIf shifts it out, so the calls must be nested like the elements they stand for.
 */
#include "ScriptEngine/ComparisonParser.h"

#include <string>

#include "Services/TextUtils.h"
#include "ScriptEngine/Conditions.h"
#include "Services/SymbolTable.h"

ComparisonParser::ComparisonParser(const SymbolTable& symbols, const class Conditions& conditions)
    : m_symbols(symbols), m_conditions(conditions) {}

const AttributeParser<ComparisonParser>& ComparisonParser::Table() {
    // A numbered form is added bare and with the digits 1 to 9, so "or_true_condition" brings ten
    // names; the two plain forms bring one each, 42 in all.
    static const AttributeParser<ComparisonParser> table = [] {
        using Handler = AttributeParser<ComparisonParser>::Handler;
        // The numbered names only let one element carry several tests of one form.
        const struct {
            const char* name;
            bool numbered;
            Handler handler;
        } forms[] = {{"true_condition", false, &ComparisonParser::OrTrue},
                     {"or_true_condition", true, &ComparisonParser::OrTrue},
                     {"false_condition", false, &ComparisonParser::OrFalse},
                     {"or_false_condition", true, &ComparisonParser::OrFalse},
                     {"and_true_condition", true, &ComparisonParser::AndTrue},
                     {"and_false_condition", true, &ComparisonParser::AndFalse}};
        AttributeParser<ComparisonParser> built;
        for (const auto& form : forms) {
            built.Add(form.name, form.handler);
            for (char digit = '1'; form.numbered && digit <= '9'; ++digit) {
                built.Add((std::string(form.name) + digit).c_str(), form.handler);
            }
        }
        return built;
    }();
    return table;
}

bool ComparisonParser::Test(const char* value) const {
    return m_conditions.IsSet(m_symbols.Expand(value).c_str());
}

InstallerStatus ComparisonParser::OrTrue(const char* value) {
    m_accumulator = m_accumulator || Test(value);
    return InstallerStatus();
}

InstallerStatus ComparisonParser::OrFalse(const char* value) {
    m_accumulator = m_accumulator || !Test(value);
    return InstallerStatus();
}

InstallerStatus ComparisonParser::AndTrue(const char* value) {
    m_accumulator = m_accumulator && Test(value);
    return InstallerStatus();
}

InstallerStatus ComparisonParser::AndFalse(const char* value) {
    m_accumulator = m_accumulator && !Test(value);
    return InstallerStatus();
}

InstallerStatus ComparisonParser::StartIf(const char** attributes) {
    // Starting from false means an and_ test that comes first can't make the level true; an or_ or
    // plain test has to come before it.
    m_accumulator = false;
    InstallerStatus status = Table().ParseAll(*this, attributes);
    const bool isTrue = m_accumulator && !status.IsFailure();
    if (m_depth == kMaxLevels || m_overflow > 0) {
        ++m_overflow;
        return status.Merge(InstallerStatus::Error(
            FormatString("Conditions are nested deeper than %u levels. (ComparisonParser::StartIf)", kMaxLevels)));
    }
    // A true `if` inside a false one turns 1 into binary 10, which is still not zero, so the
    // content stays skipped. EndIf shifts it back to 1.
    m_conditionBits = (m_conditionBits << 1) | (isTrue ? 0u : 1u);
    ++m_depth;
    return status;
}

InstallerStatus ComparisonParser::EndIf() {
    // Excess levels are the innermost ones, so they are closed before a bit is shifted out.
    if (m_overflow > 0) {
        --m_overflow;
    } else if (m_depth > 0) {
        m_conditionBits >>= 1;
        --m_depth;
    }
    return InstallerStatus();
}

InstallerStatus ComparisonParser::Else() {
    // The bit field holds no bit for an excess level; flipping here would change the 32nd level
    // instead.
    if (m_overflow == 0) {
        m_conditionBits ^= 1u;
    }
    return InstallerStatus();
}
