#pragma once
// Writes in-memory dialog templates (DLGTEMPLATE and its items) from a description in code, so
// one description serves the stand-in and Windows alike (the Win32 behaviour tests build it
// with mingw-w64 against <windows.h>).
#include <cstring>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#define DIALOG_TEXT(text) L##text
#else
#include "Platform/Window/Dialog.h"
#define DIALOG_TEXT(text) u##text
#endif

namespace DialogTemplate {

// A predefined class by its template ordinal, or a class name.
struct ControlClass {
    WORD ordinal;
    const WCHAR* name;
};
constexpr ControlClass kButton{0x0080, nullptr};
constexpr ControlClass kEdit{0x0081, nullptr};
constexpr ControlClass kStatic{0x0082, nullptr};

struct Control {
    WORD id;
    ControlClass windowClass;
    const WCHAR* text;
    DWORD style;  // WS_CHILD is implied
    short x, y, cx, cy;
    DWORD exStyle;
};

struct Dialog {
    DWORD style;
    DWORD exStyle;
    short cx, cy;
    const WCHAR* caption;
    const WCHAR* face;  // with pointSize, DS_SETFONT
    WORD pointSize;
    std::vector<Control> controls;
};

class Writer {
public:
    void Word(WORD value) { m_words.push_back(value); }
    void Dword(DWORD value) {
        Word(WORD(value & 0xFFFF));
        Word(WORD(value >> 16));
    }
    void Text(const WCHAR* text) {
        for (; text && *text; ++text)
            Word(WORD(*text));
        Word(0);
    }
    void AlignToDword() {
        if (m_words.size() % 2)
            Word(0);
    }
    // Kept in DWORDs so the template starts DWORD-aligned.
    std::vector<DWORD> Take() const {
        std::vector<DWORD> bytes((m_words.size() + 1) / 2, 0);
        std::memcpy(bytes.data(), m_words.data(), m_words.size() * sizeof(WORD));
        return bytes;
    }

private:
    std::vector<WORD> m_words;
};

inline std::vector<DWORD> Build(const Dialog& dialog) {
    Writer out;
    const DWORD style = dialog.style | (dialog.face ? DWORD(DS_SETFONT) : 0u);
    out.Dword(style);
    out.Dword(dialog.exStyle);
    out.Word(WORD(dialog.controls.size()));
    out.Word(0);  // x, y: placed by DS_CENTER or the caller
    out.Word(0);
    out.Word(WORD(dialog.cx));
    out.Word(WORD(dialog.cy));
    out.Word(0);  // no menu
    out.Word(0);  // the dialog class
    out.Text(dialog.caption);
    if (dialog.face) {
        out.Word(dialog.pointSize);
        out.Text(dialog.face);
    }
    for (const Control& control : dialog.controls) {
        out.AlignToDword();
        out.Dword(control.style | WS_CHILD);
        out.Dword(control.exStyle);
        out.Word(WORD(control.x));
        out.Word(WORD(control.y));
        out.Word(WORD(control.cx));
        out.Word(WORD(control.cy));
        out.Word(control.id);
        if (control.windowClass.name) {
            out.Text(control.windowClass.name);
        } else {
            out.Word(0xFFFF);
            out.Word(control.windowClass.ordinal);
        }
        out.Text(control.text);
        out.Word(0);  // no creation data
    }
    return out.Take();
}

inline const DLGTEMPLATE* AsTemplate(const std::vector<DWORD>& bytes) {
    return reinterpret_cast<const DLGTEMPLATE*>(bytes.data());
}

}  // namespace DialogTemplate
