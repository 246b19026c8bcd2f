// The window system's headers first: their GDI region codes include ERROR, which the
// installer's status levels also name.
#include "Platform/Window/Dialog.h"
#include "Platform/Window/RichEdit.h"
#undef ERROR

#include "Application/MessageDialogs.h"

#include <atomic>
#include <cstdio>
#include <ctime>
#include <iterator>
#include <regex>
#include <vector>

#include "Application/DialogLayout.h"
#include "Application/DialogTemplates.h"
#include "Application/ImageDataObject.h"
#include "Application/InstallEngine.h"
#include "Services/InstallLocation.h"
#include "Services/InstallerState.h"
#include "Application/InstallerWindow.h"
#include "Services/LocalizedTexts.h"
#include "Services/TextUtils.h"
#include "Application/WindowPlacement.h"
#include "Application/LanguageFont.h"
#include "Application/SkinnedDialogs.h"
#include "Application/StatusBitmaps.h"
#include "ScriptEngine/LineWriter.h"
#include "Platform/Core/Com.h"
#include "Platform/Display/Display.h"
#include "Services/SymbolTable.h"
#include "Shared/CommChannel/CommClient.h"
#include "Shared/SkinHandling/SkinArchive.h"

namespace {

using namespace InstallerDialogs;

// True from the moment ShowMessage begins to present a message until it has the answer, whichever
// way it is presented; atomic, so that other threads can read it.
std::atomic<bool> g_messageShowing{false};

constexpr LONG kListTopInset = 3;

// The dialog while it is up: its window, texts and statuses.
struct MessageDialogState {
    // Set when the dialog initialises and cleared when it is destroyed; atomic because
    // CloseMessageDialog may read it from another thread.
    std::atomic<HWND> window{nullptr};
    bool skinned = false;
    std::u16string header;
    std::u16string button1;
    std::u16string button2;
    StatusList statuses;
};
// The dialog procedure gets no parameter and reads this one instance, so Run must fill it before
// the dialog is created, and only one message dialog can be up at a time.
MessageDialogState g_dialog;

// Used by the plain dialog only; the skinned one skips HandleDialogLayout.
DialogLayout g_messageLayout[] = {
    {kHeaderText, 0, DialogLayout::kWidth | DialogLayout::kBottomGap, 0, 0, 0, 0, 0, 0},
    {kMessageList, 0, DialogLayout::kWidth | DialogLayout::kHeight, 0, 0, 0, 0, 0, 0},
    {kButton1, 0, DialogLayout::kTopGap | DialogLayout::kLeftGap, 0, 0, 0, 0, 0, 0},
    {kButton2, 0, DialogLayout::kTopGap | DialogLayout::kLeftGap, 0, 0, 0, 0, 0, 0},
};

// ST_SELECTION replaces the selection, or inserts at the caret when nothing is selected, and
// leaves the caret behind the new text. Successive calls therefore append in order.
void InsertAtCaret(HWND list, const std::u16string& text) {
    SETTEXTEX how{ST_SELECTION, CP_UTF16};
    SendMessageW(list, EM_SETTEXTEX, reinterpret_cast<WPARAM>(&how), reinterpret_cast<LPARAM>(text.c_str()));
}

void SetColour(HWND list, WPARAM scope, COLORREF colour) {
    CHARFORMAT2W format{};
    format.cbSize = sizeof format;
    // The mask limits the change to the colour; font, size and style stay as they are.
    format.dwMask = CFM_COLOR;
    format.crTextColor = colour;
    SendMessageW(list, EM_SETCHARFORMAT, scope, reinterpret_cast<LPARAM>(&format));
}

// The skinned list starts with the header in the selection colour.
void ColourSkinnedList(HWND dialog, HWND list) {
    // A zero wParam makes the control take its background from lParam, here black, instead of the
    // system colour.
    SendMessageW(list, EM_SETBKGNDCOLOR, 0, 0);
    SetColour(list, SCF_DEFAULT, 0xCCCCCC);
    // COLORREF stores blue, green, red from the high byte down: 0x00C0FF is red 255, green 192,
    // blue 0, an amber. With nothing selected the colour applies to the text inserted next at the
    // caret.
    SetColour(list, SCF_SELECTION, 0x00C0FF);
    WCHAR header[257] = {};
    // Takes at most 256 characters of the header plus the terminator; a longer one is cut in the
    // list.
    GetDlgItemTextW(dialog, kHeaderText, header, 257);
    const std::u16string line = std::u16string(header) + u"\n";
    InsertAtCaret(list, line);
    const LONG end = LONG(line.size());  // "\n" stays one paragraph mark
    // An empty range places the caret behind the header, where the statuses then go in: a header
    // of 5 characters gives position 6.
    CHARRANGE after{end, end};
    SendMessageW(list, EM_EXSETSEL, 0, reinterpret_cast<LPARAM>(&after));
}

void InitMessageDialog(HWND dialog) {
    g_dialog.window = dialog;
    CenterWindowOn(dialog, GetWindow(dialog, GW_OWNER));
    SetWindowTextW(dialog, Utf8ToWide(GetInstallerTitle()).c_str());
    SetInstallerIcon(dialog);
    SetDlgItemTextW(dialog, kHeaderText, g_dialog.header.c_str());
    SetDlgItemTextW(dialog, kButton1, g_dialog.button1.c_str());
    HWND second = GetDlgItem(dialog, kButton2);
    if (!g_dialog.button2.empty()) {
        SetWindowTextW(second, g_dialog.button2.c_str());
        ShowWindow(second, SW_SHOW);
    } else {
        ShowWindow(second, SW_HIDE);
    }
    HWND list = GetDlgItem(dialog, kMessageList);
    // An accent over the first line's capital rises above the font: the lines start a little lower.
    RECT format{};
    GetClientRect(list, &format);
    // Only the top edge changes; the other edges stay at the client area's size.
    format.top = kListTopInset;
    SendMessageW(list, EM_SETRECT, 0, reinterpret_cast<LPARAM>(&format));
    // Status pictures go in through the list's OLE interface; without one only the lines do.
    void* ole = nullptr;
    (void)SendMessageW(list, EM_GETOLEINTERFACE, 0, reinterpret_cast<LPARAM>(&ole));
    // Must come before the loop below, which inserts at the caret: the header has to be in the
    // list before the first status.
    if (g_dialog.skinned)
        ColourSkinnedList(dialog, list);
    auto* richEdit = static_cast<IRichEditOle*>(ole);
    for (const InstallerStatus& status : g_dialog.statuses) {
        // A status that is nothing but technical detail gets neither a line nor a picture.
        if (PlayerText(status.Text()).empty())
            continue;
        // The picture goes in at the caret first, so the text inserted next stands to its right;
        // the leading space separates them.
        if (HBITMAP picture = richEdit ? GetStatusBitmap(status) : nullptr)
            CImageDataObject::InsertBitmap(richEdit, picture);
        const std::string text = PlayerText(status.Text());
        // The player sees the shortened text, so the full one goes to the error stream whenever
        // something was removed.
        if (text != status.Text())
            fprintf(stderr, "Installer: %s: %s\n", GetLevelName(status.GetLevel()), status.Text().c_str());
        InsertAtCaret(list, Utf8ToWide(" " + text + "\n"));
    }
    // EM_GETOLEINTERFACE returns the interface with a reference added, which has to be given back
    // here.
    if (richEdit)
        richEdit->Release();
    HWND first = GetDlgItem(dialog, kButton1);
    SendMessageW(first, BM_SETSTYLE, BS_DEFPUSHBUTTON, TRUE);
    SetFocus(first);
    if (g_dialog.skinned) {
        // WM_DESTROY detaches the skin again, as the skinned dialog object is shared and outlives
        // this window.
        GetSkinnedDialogs().error.Attach(dialog);
        ShowWindow(GetDlgItem(dialog, kHeaderText), SW_HIDE);  // the header is the list's first line
    }
}

// Closing declines: the second button when it answers no, the first when the second offers to
// start the repair tool.
int ClosedAnswer() {
    // The repair button is recognised by its localized label, so a caller has to pass exactly that
    // text. With "OK" and "Cancel", closing gives 2; with "OK" alone it gives 1.
    return g_dialog.button2.empty() || g_dialog.button2 == LocalizeWide("{RepairButton}") ? 1 : 2;
}

INT_PTR MessageDialogProcedure(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    ApplyLanguageFont(dialog, message);
    if (!g_dialog.skinned)
        HandleDialogLayout(dialog, message, wParam, lParam, 480, 150, kUnlimitedSize, kUnlimitedSize, g_messageLayout,
                           int(std::size(g_messageLayout)));
    switch (message) {
    case WM_INITDIALOG:
        InitMessageDialog(dialog);
        return TRUE;
    case WM_COMMAND:
        switch (LOWORD(wParam)) {
        case kButton1:
            EndDialog(dialog, 1);
            return TRUE;
        case kButton2:
            EndDialog(dialog, 2);
            return TRUE;
        // Escape arrives as this command, so it answers just as closing the window does.
        case IDCANCEL:
            EndDialog(dialog, ClosedAnswer());
            return TRUE;
        default:
            return FALSE;
        }
    case WM_CLOSE:
        EndDialog(dialog, ClosedAnswer());
        return TRUE;
    case WM_DESTROY:
        // The comparison keeps this window from detaching a skin that is attached to another one.
        if (g_dialog.skinned && GetSkinnedDialogs().error.GetHwnd() == dialog)
            GetSkinnedDialogs().error.Detach();
        // From here on CloseMessageDialog finds no window and posts nothing to a handle that is no
        // longer valid.
        g_dialog.window = nullptr;
        return FALSE;
    default:
        return FALSE;
    }
}

std::string LocalTimeText() {
    const time_t now = time(nullptr);
    // ctime_r writes 26 bytes, such as "Thu Jan  1 00:00:00 1970", a newline and the terminator;
    // the newline is cut below so that the text fits inside a line.
    char text[32] = {};
    ctime_r(&now, text);
    std::string line = text;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    return line;
}

void WriteErrorsLog(const std::string& path, const StatusList& statuses, const char* clicked) {
    LineWriter writer;
    // Appending comes first so that earlier messages in the log survive; the file is created only
    // when it cannot be opened.
    InstallerStatus status = writer.OpenForAppend(path.c_str());
    if (status.IsFailure())
        status = writer.Create(path.c_str());
    // A log that cannot be made is said as one that cannot be written: the run asked for it.
    if (!status.IsFailure()) {
        status = writer.WriteLine("");
        // Writing goes on after a failed line, and the results are merged so that one report at
        // the end covers them all.
        status.Merge(writer.WriteLine("====  Message Log " + LocalTimeText() + "  ===="));
        for (const InstallerStatus& each : statuses)
            status.Merge(writer.WriteLine(std::string(GetLevelName(each.GetLevel())) + ": " + each.Text()));
        status.Merge(writer.WriteLine(std::string("CLICKED: ") + (clicked ? clicked : "")));
        status.Merge(writer.CloseUnflushed());  // read once the run has ended, never after a power loss
    }
    if (status.IsFailure())
        fprintf(stderr, "Installer: the message log %s could not be written: %s\n", path.c_str(),
                status.Text().c_str());
}

}  // namespace

// Removes technical detail, then staging suffixes: "Cannot write : DecompressJob::Execute() [error
// 5]" becomes "Cannot write", and "data.tnk.0a1b2c3d.temp" becomes "data.tnk". The result is empty
// when nothing else was in the text. Both expressions are static, so they are compiled once.
std::string PlayerText(const std::string& text) {
    static const std::regex detail(R"(\s*:\s*[A-Za-z_]\w*::~?\w+(\(\))?)"  // " : DecompressJob::Execute()"
                                   R"(|\s*\([^()]*::[^()]*\))"               // "(InstallerFile::Overwrite)"
                                   R"(|\s*\([^()]*\.\))"                    // "(PTCApply_BSDiff failed.)"
                                   R"(|\s*\[[^\[\]]*\])"                    // "[error 5]"
                                   R"(|\s*\b[0-9A-Fa-f]{32}\b)");
    static const std::regex staging(R"(\.[0-9a-f]{8}\.(temp|trash)\b)", std::regex::icase);
    std::string player = std::regex_replace(std::regex_replace(text, detail, ""), staging, "");
    const size_t start = player.find_first_not_of(' ');
    return start == std::string::npos ? std::string() : player.substr(start);
}

const char* GetLevelName(InstallerStatus::Level level) {
    switch (level) {
    case InstallerStatus::SUCCESS:
        return "SUCCESS";
    case InstallerStatus::MESSAGE:
        return "MESSAGE";
    case InstallerStatus::WARNING:
        return "WARNING";
    case InstallerStatus::ERROR:
        // Padded to the seven characters of "SUCCESS" so that the texts line up in the log.
        return "  ERROR";
    case InstallerStatus::CANCEL:
        return " CANCEL";
    }
    return "UNKNOWN";
}

// Tries the ways to present a message in a fixed order: the "errors" log, the connected engine
// channel, the dialog, then the error stream. The log and the error stream have no one to answer,
// so they give defaultAnswer.
int ShowMessage(const StatusList& statuses, const char* header, const char* button1, const char* button2,
                int defaultAnswer) {
    const std::string errors = GetOptionString("errors");
    if (!errors.empty()) {
        // The log records the label of the default answer as clicked, or an empty one when that
        // button has no label.
        WriteErrorsLog(errors, statuses, defaultAnswer == 1 ? button1 : button2);
        return defaultAnswer;
    }
    // A bare cancel with no text and no choice to offer has nothing to tell the user, so it counts
    // as acknowledged.
    if (statuses.size() == 1 && statuses[0].GetLevel() == InstallerStatus::CANCEL && statuses[0].Text().empty() &&
        button2 == nullptr) {
        return 1;
    }
    if (g_messageShowing)
        CloseMessageDialog();
    g_messageShowing = true;
    int answer = defaultAnswer;
    if (::InstallEngine.IsChannelConnected()) {
        // The first button's label is not sent; the answer is whatever the channel returns.
        answer = ::InstallEngine.ReportMessage(statuses, header, button2);
    } else if (Platform::DisplayActive()) {
        answer = MessageDialog::Run(nullptr, nullptr, header, statuses, button1, button2);
    } else {
        fprintf(stderr, "%s\n", header ? header : "");
        for (const InstallerStatus& status : statuses) {
            if (!status.Text().empty())
                fprintf(stderr, "  %s: %s\n", GetLevelName(status.GetLevel()), status.Text().c_str());
        }
    }
    g_messageShowing = false;
    return answer;
}

int ShowStatusMessage(const InstallerStatus& status, const char* header, const char* button1, const char* button2,
                      int defaultAnswer) {
    return ShowMessage(StatusList{status}, header, button1, button2, defaultAnswer);
}

bool IsMessageShowing() {
    return g_messageShowing;
}

void CloseMessageDialog() {
    // Posted rather than sent, so the caller does not wait; the dialog then ends in its own
    // message loop with ClosedAnswer.
    if (HWND window = g_dialog.window.load())
        PostMessageW(window, WM_CLOSE, 0, 0);
}

namespace MessageDialog {

int Run(HINSTANCE instance, HWND, const char* header, const StatusList& statuses, const char* button1,
        const char* button2) {
    // Decided once per dialog, as the template, the layout handling and the colouring must all
    // agree on it.
    g_dialog.skinned = SkinArchive::Instance()->IsOpen();
    g_dialog.header = Utf8ToWide(header);
    g_dialog.button1 = Utf8ToWide(button1);
    g_dialog.button2 = Utf8ToWide(button2);
    g_dialog.statuses = statuses;
    const std::vector<DWORD>& bytes = Template(g_dialog.skinned ? kMessageSkinned : kMessagePlain);
    const INT_PTR result =
        DialogBoxIndirectParamW(instance, DialogTemplate::AsTemplate(bytes), nullptr, MessageDialogProcedure, 0);
    // Only an explicit 2 declines; any other result, including the -1 of a dialog that could not
    // be created, becomes 1.
    return result == 2 ? 2 : 1;
}

HWND GetWindow() {
    return g_dialog.window.load();
}

}  // namespace MessageDialog
