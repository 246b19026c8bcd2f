/*
 * Keeps six dialog templates in memory. The first call of Template builds them all as
 * function-local statics, and each call returns the one its identifier names, by reference. A
 * dialog procedure reaches the controls again through the ControlId values, so a control must
 * carry the same identifier where it is built and where its text is set. The DirectX question
 * shows the path: its template goes to DialogBoxIndirectParamW and its empty or placeholder texts
 * are replaced at WM_INITDIALOG.
 */
#pragma once
// The installer's dialog templates, as its resources hold them (language 1033, "MS Shell Dlg"
// 8 pt, centred, sizes in dialog units). Header only: the Win32 behaviour tests build the same
// templates with mingw-w64 and lay them out under wine.
#include <vector>

#include "Platform/Window/DialogTemplate.h"

namespace InstallerDialogs {

// These numbers are the cases of the switch in Template and are listed again in kTemplateIds, so a
// new template needs an entry in all three places.
enum TemplateId : WORD {
    kDirectXQuestion = 102,
    kMediaPrompt = 104,
    kProgressPlain = 105,
    kMessagePlain = 106,
    kProgressSkinned = 107,
    kMessageSkinned = 108,
};

// Control identifiers of the templates.
enum ControlId : WORD {
    // The button numbers are shared between dialogs: kButton1 installs DirectX in one template, is
    // OK in another and Cancel in the progress dialogs. A handler can only read them together with
    // its template.
    kButton1 = 1004,
    kButton2 = 1005,
    kButton3 = 1011,
    kPromptText = 1016,
    // In the plain progress dialog this is the progress control itself. In the skinned one it is a
    // static text, and the progress control there is kSkinnedProgressBar.
    kProgressBar = 1022,
    kSkinnedProgressBar = 1023,
    kStatusText = 1024,
    kDirectXText = 1025,
    kHeaderText = 1026,
    kMessageList = 1032,
    kPromptIcon = 1048,
    kNotesFrame = 1067,
    kScrollBarPlace = 1100,
};

// The strings and style sets are set up again at every call, but the Build calls run once, on the
// first call and for whatever identifier. The returned reference stays valid until the program
// ends, so a caller can pass its data on without a copy.
inline const std::vector<DWORD>& Template(WORD id) {
    using DialogTemplate::Control;
    using DialogTemplate::ControlClass;
    using DialogTemplate::kButton;
    using DialogTemplate::kStatic;
    // Both classes are asked for by name, so the common controls and the rich edit library must
    // have registered them before such a dialog is created, or the creation fails.
    const ControlClass progress{0, DIALOG_TEXT("msctls_progress32")};
    const ControlClass richEdit{0, DIALOG_TEXT("RichEdit20W")};
    // Each style set extends the one before: popup, then a title bar with system menu, then a
    // sizing border. The skinned templates stop at popup and so have neither title nor sizing
    // border.
    const DWORD popup = DS_MODALFRAME | DS_CENTER | WS_POPUP;
    const DWORD caption = popup | WS_CAPTION | WS_SYSMENU;
    const DWORD sizing = caption | WS_THICKFRAME;
    const DWORD push = BS_PUSHBUTTON | WS_TABSTOP | WS_VISIBLE;
    // The default button answers Enter. A template gives this style to one button at most; the two
    // progress templates give it to none, so their Cancel is a plain push button.
    const DWORD defaultPush = BS_DEFPUSHBUTTON | WS_TABSTOP | WS_VISIBLE;
    const DWORD text = SS_LEFT | WS_VISIBLE;
    // The border is left out here because only the plain message dialog wants one and adds it
    // itself.
    const DWORD list = ES_MULTILINE | ES_READONLY | 0x0040u /* ES_AUTOVSCROLL */ | WS_VSCROLL | WS_VISIBLE;
    const WCHAR* face = DIALOG_TEXT("MS Shell Dlg");
    const WCHAR* header = DIALOG_TEXT("Sorry, a problem occurred during installation:");
    // The buttons are centred: 37 + 120 + 37 is the width of 194. Their tops lie 20 units apart,
    // which leaves 6 between buttons 14 high.
    static const std::vector<DWORD> directX = DialogTemplate::Build(
        {caption,
         0,
         194,
         151,
         DIALOG_TEXT("DirectX"),
         face,
         8,
         {Control{kButton1, kButton, DIALOG_TEXT("Yes, Install DirectX"), defaultPush, 37, 74, 120, 14, 0},
          Control{kButton2, kButton, DIALOG_TEXT("No, But Continue Installation"), push, 37, 94, 120, 14, 0},
          Control{kButton3, kButton, DIALOG_TEXT("Cancel Installation"), push, 37, 114, 120, 14, 0},
          Control{kDirectXText, kStatic, DIALOG_TEXT(""), text, 16, 14, 161, 41, 0}}});
    // The buttons are set from the right: Cancel ends at 157 + 50 = 207, 7 units short of the
    // width of 214, and OK ends at 153, 4 before Cancel.
    static const std::vector<DWORD> media = DialogTemplate::Build(
        {caption,
         0,
         214,
         79,
         DIALOG_TEXT("Insert Disc"),
         face,
         8,
         {Control{kButton1, kButton, DIALOG_TEXT("OK"), defaultPush, 103, 58, 50, 14, 0},
          Control{kButton2, kButton, DIALOG_TEXT("Cancel"), push, 157, 58, 50, 14, 0},
          Control{kPromptText, kStatic, DIALOG_TEXT("CD Prompt"), text, 39, 7, 168, 38, 0},
          Control{kPromptIcon, kStatic, DIALOG_TEXT(""), SS_ICON | WS_VISIBLE, 7, 7, 20, 20, 0}}});
    static const std::vector<DWORD> progressPlain =
        DialogTemplate::Build({sizing | WS_MINIMIZEBOX | WS_MAXIMIZEBOX,
                               0,
                               344,
                               241,
                               DIALOG_TEXT("Installer"),
                               face,
                               8,
                               {Control{kProgressBar, progress, DIALOG_TEXT(""), WS_VISIBLE, 7, 221, 245, 12, 0},
                                Control{kStatusText, kStatic, DIALOG_TEXT(""), text, 7, 205, 329, 8, 0},
                                Control{kButton1, kButton, DIALOG_TEXT("&Cancel"), push, 260, 220, 76, 14, 0},
                                Control{kNotesFrame, kStatic, DIALOG_TEXT(""), WS_VISIBLE, 7, 7, 329, 192, 0}}});
    // The progress control lacks WS_VISIBLE, so it stays hidden unless code shows it. The status
    // text is cut to 260 units and ends at 267, which leaves room for the static at 279.
    static const std::vector<DWORD> progressSkinned =
        DialogTemplate::Build({popup,
                               0,
                               344,
                               274,
                               DIALOG_TEXT(""),
                               face,
                               8,
                               {Control{kSkinnedProgressBar, progress, DIALOG_TEXT(""), 0, 7, 221, 245, 12, 0},
                                Control{kStatusText, kStatic, DIALOG_TEXT(""), text, 7, 205, 260, 8, 0},
                                Control{kButton1, kButton, DIALOG_TEXT("&Cancel"), push, 260, 253, 76, 14, 0},
                                Control{kNotesFrame, kStatic, DIALOG_TEXT(""), WS_VISIBLE, 7, 7, 329, 192, 0},
                                Control{kProgressBar, kStatic, DIALOG_TEXT("Static"), text, 279, 203, 37, 12, 0}}});
    static const std::vector<DWORD> messagePlain =
        DialogTemplate::Build({sizing,
                               0,
                               329,
                               160,
                               DIALOG_TEXT("Installer"),
                               face,
                               8,
                               {Control{kButton1, kButton, DIALOG_TEXT("Button1"), defaultPush, 265, 139, 57, 14, 0},
                                Control{kHeaderText, kStatic, header, text, 7, 10, 303, 8, 0},
                                Control{kMessageList, richEdit, DIALOG_TEXT(""), list | WS_BORDER, 7, 26, 315, 108, 0},
                                Control{kButton2, kButton, DIALOG_TEXT("Button2"), push, 199, 139, 57, 14, 0}}});
    // The list is narrower than in the plain dialog and ends at 7 + 287 = 294. The place of the
    // scroll bar starts at 303 with the same top and height, so both line up.
    static const std::vector<DWORD> messageSkinned =
        DialogTemplate::Build({popup,
                               0,
                               330,
                               161,
                               DIALOG_TEXT(""),
                               face,
                               8,
                               {Control{kButton1, kButton, DIALOG_TEXT("Button1"), defaultPush, 266, 140, 57, 14, 0},
                                Control{kHeaderText, kStatic, header, text, 7, 10, 303, 8, 0},
                                Control{kMessageList, richEdit, DIALOG_TEXT(""), list, 7, 26, 287, 108, 0},
                                Control{kButton2, kButton, DIALOG_TEXT("Button2"), push, 199, 140, 57, 14, 0},
                                Control{kScrollBarPlace, kStatic, DIALOG_TEXT("Static"), text, 303, 26, 11, 108, 0}}});
    // An identifier without a template gets this empty vector, so a caller can tell it by its
    // size.
    static const std::vector<DWORD> none;
    switch (id) {
    case kDirectXQuestion:
        return directX;
    case kMediaPrompt:
        return media;
    case kProgressPlain:
        return progressPlain;
    case kMessagePlain:
        return messagePlain;
    case kProgressSkinned:
        return progressSkinned;
    case kMessageSkinned:
        return messageSkinned;
    default:
        return none;
    }
}

// Lets code walk through all the templates without knowing their numbers.
inline const WORD kTemplateIds[] = {kDirectXQuestion, kMediaPrompt,     kProgressPlain,
                                    kMessagePlain,    kProgressSkinned, kMessageSkinned};

}  // namespace InstallerDialogs
