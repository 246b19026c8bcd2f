// The window system's headers first: their GDI region codes include ERROR, which the
// installer's status levels also name.
#include "Platform/Window/Dialog.h"
#include "Platform/Window/RichEdit.h"
#undef ERROR

#include "Application/SkinnedDialogs.h"

#include <cstdio>
#include <iterator>
#include <string>

#include "Application/DialogTemplates.h"
#include "Application/InstallerSkin.h"
#include "Services/LocalizedTexts.h"
#include "Application/StatusBitmaps.h"
#include "Services/SymbolTable.h"
#include "Shared/SkinHandling/SkinArchive.h"

namespace {

using namespace InstallerDialogs;

constexpr DWORD kFrameStyles = 0xC40080;  // WS_CAPTION | WS_THICKFRAME | DS_MODALFRAME
constexpr int kListLeft = 20;
constexpr int kListTop = 52;
constexpr int kListHeight = 168;
// The scroll bar's page when the list's font cannot be measured.
constexpr int kScrollPage = 170;
constexpr int kSecondButtonX = 200;
constexpr int kFirstButtonX = 321;
constexpr int kButtonsAboveBottom = 43;
constexpr COLORREF kListText = 0xCCCCCC;

const char* const kOkImages[] = {"btn_ok_normal.jpg", "btn_ok_over.jpg", "btn_ok_down.jpg", "btn_ok_disabled.jpg"};
const char* const kCancelImages[] = {"btn_cancel_normal.jpg", "btn_cancel_over.jpg", "btn_cancel_down.jpg",
                                     "btn_cancel_disabled.jpg"};
const char* const kRepairImages[] = {"btn_repair_normal.jpg", "btn_repair_over.jpg", "btn_repair_down.jpg",
                                     "btn_repair_disabled.jpg"};
// The last slot, the disabled state, uses the normal picture again, as it does for the minimize
// button.
const char* const kCloseImages[] = {"btn_window_close_normal.bmp", "btn_window_close_over.bmp",
                                    "btn_window_close_down.bmp", "btn_window_close_normal.bmp"};
const char* const kMinimizeImages[] = {"btn_window_minimum_normal.bmp", "btn_window_minimum_over.bmp",
                                       "btn_window_minimum_down.bmp", "btn_window_minimum_normal.bmp"};
const char* const kProgressImages[] = {"progressbar.bmp", "progressbar_empty.bmp"};

// OpenInstallerSkin checks for these three backgrounds before it accepts an archive; a new dialog
// background belongs in that check too.
const char kMessageBackground[] = "pref_backgnd.jpg";
const char kProgressBackground[] = "main_backgnd.jpg";
const char kNotesBackground[] = "main_backgnd_patchnote.jpg";

// The progress dialog's two tables; the layout resolves their negative places in them once.
SkinLayoutEntry g_notesTable[] = {
    {kNotesFrame, 20, 52, 490, 308, nullptr, 0x90, nullptr, 0, 0},
    {kProgressBar, 13, -80, 503, 26, nullptr, 0x82, nullptr, 0, 0},
    {kStatusText, 30, -41, 356, 19, nullptr, 0x20A0, nullptr, 0xC8C8C8, 0},
    {kButton1, 399, -48, 111, 33, nullptr, 0x84, nullptr, 0, 0},
    {0, 0, 0, 0, 0, nullptr, 0, nullptr, 0, 0},
};
// Differs from the table above only in the notes frame, whose 0x4090 is kHidden with kPlace and
// kPlaceOnly. The other flags read 0x82 as kPlace with kProgress, 0x84 as kPlace with kButton, and
// 0x20A0 as kPlace with kStatic and kCentreText. The tables are shared by the whole program and
// hold the control pointers, so only one progress dialog can be attached at a time.
SkinLayoutEntry g_plainTable[] = {
    {kNotesFrame, 20, 52, 490, 308, nullptr, 0x4090, nullptr, 0, 0},
    {kProgressBar, 13, -80, 503, 26, nullptr, 0x82, nullptr, 0, 0},
    {kStatusText, 30, -41, 356, 19, nullptr, 0x20A0, nullptr, 0xC8C8C8, 0},
    {kButton1, 399, -48, 111, 33, nullptr, 0x84, nullptr, 0, 0},
    {0, 0, 0, 0, 0, nullptr, 0, nullptr, 0, 0},
};

// "{ProductLocaleCode}" of the product data, "enUS" when it has none.
void SetSkinLocale(CSkinResMng& skin) {
    // The name coming back in angle brackets is treated as a missing value, just like an empty
    // one.
    const std::string locale = ::InstallerProductData.Expand("{ProductLocaleCode}");
    (void)skin.SetLocale(locale != "<ProductLocaleCode>" && !locale.empty() ? locale.c_str() : "enUS");
}

HBITMAP Image(CSkinResMng& skin, const char* name) {
    return skin.GetBitmap(name, 0, false);
}

// The callers pass 1 in which for the close button and 2 for the minimize button.
void SetCaptionImages(CHXBmpDlg& dialog, CSkinResMng& skin, int which, const char* const names[4]) {
    dialog.SetCaptionButtonBitmaps(which, Image(skin, names[0]), Image(skin, names[1]), Image(skin, names[2]),
                                   Image(skin, names[3]));
}

void SetFrame(CHXBmpDlg& dialog, CSkinResMng& skin, const char* background) {
    // The locale is set before the first picture is asked for.
    SetSkinLocale(skin);
    dialog.SetBitmap(Image(skin, background), 0, 0);
    dialog.SetIcon(InstallerResources::LoadDialogIcon(16));
    SetCaptionImages(dialog, skin, 1, kCloseImages);
}

bool IsScrollBar(HWND window, int id) {
    // WM_VSCROLL carries a null window when it comes from a window's own standard scroll bar and
    // not from a scroll bar control.
    return window && GetDlgCtrlID(window) == id;
}

// The pictures a message button with this text gets (normal, over, down, disabled); null for a
// text that is none of the known button texts.
const char* const* MessageButtonImages(const std::u16string& text) {
    // An empty caption would otherwise match any of the texts below that localizes to nothing. The
    // comparison is by the words in the current language, so a caption that was not localized the
    // same way gets no pictures.
    if (text.empty())
        return nullptr;
    if (text == LocalizeWide("{OK}") || text == LocalizeWide("{Install}"))
        return kOkImages;
    if (text == LocalizeWide("{Cancel}"))
        return kCancelImages;
    if (text == LocalizeWide("{RepairButton}"))
        return kRepairImages;
    return nullptr;
}

}  // namespace

// Detaching has to happen here: once the base destructor runs, a virtual call no longer reaches
// this class's OnDetach, and the member controls are already destroyed.
CErrorDlg::~CErrorDlg() {
    DetachIfAttached();
}

void CErrorDlg::CopyListScroll() {
    // The rich edit scrolls by lines: its range is its lines, its position the first one shown.
    const int lines = int(SendMessageW(m_richEdit, EM_GETLINECOUNT, 0, 0));
    (void)m_scroll.SetRange(0, lines > 0 ? lines - 1 : 0, true);
    (void)m_scroll.SetPos(int(SendMessageW(m_richEdit, EM_GETFIRSTVISIBLELINE, 0, 0)), true);
}

void CErrorDlg::AttachList() {
    m_richEdit = GetDlgItem(m_hwnd, kMessageList);
    if (!m_richEdit)
        return;
    const int bar = GetSystemMetrics(SM_CXVSCROLL);
    // The width of the system's scroll bar is taken out of the list, so the right edge of the pair
    // stays at 429. With a bar 17 wide the list covers x 20 to 413 and the bar 412 to 429.
    SetWindowPos(m_richEdit, nullptr, kListLeft, kListTop, 410 - bar, kListHeight, SWP_NOZORDER);
    if (HWND place = GetDlgItem(m_hwnd, kScrollBarPlace)) {
        SetWindowPos(place, nullptr, 429 - bar, kListTop, bar, kListHeight, SWP_NOZORDER);
        m_scroll.Attach(place);
        // The list's page is its height in lines.
        TEXTMETRICW metrics{};
        HDC dc = GetDC(m_richEdit);
        // The metrics are those of the font selected into the context, so the list's own font goes
        // in first. It is taken out again before the context is released, as the font remains the
        // control's.
        HGDIOBJ old = SelectObject(dc, reinterpret_cast<HGDIOBJ>(SendMessageW(m_richEdit, WM_GETFONT, 0, 0)));
        const bool measured = GetTextMetricsW(dc, &metrics) && metrics.tmHeight > 0;
        SelectObject(dc, old);
        ReleaseDC(m_richEdit, dc);
        // A font 16 high gives 168 / 16 = 10 lines to a page. The height test above also keeps
        // this from dividing by zero.
        m_scroll.SetPageSize(measured ? kListHeight / metrics.tmHeight : kScrollPage, false);
    }
    m_edit.Attach(m_richEdit);
    m_edit.SetFlat(true);
    // Without the scroll bar's place in the template m_scroll has no window, and the list works
    // without a skinned bar.
    if (m_scroll.GetHwnd())
        CopyListScroll();
}

void CErrorDlg::AttachButton(CHXBmpButton& button, int id) {
    HWND window = GetDlgItem(m_hwnd, id);
    if (!window)
        return;
    WCHAR text[128] = {};
    // A caption of more than 127 characters is cut off here and so matches none of the known
    // texts.
    GetWindowTextW(window, text, 128);
    const char* const* names = MessageButtonImages(text);
    // A button without pictures stays the plain button, so that its text shows.
    if (!names)
        return;
    button.Attach(window);
    button.SetStateBitmaps(Image(m_skin, names[0]), Image(m_skin, names[1]), Image(m_skin, names[2]),
                           Image(m_skin, names[3]), kHXMagenta);
    DrawButtonTextOverPictures(button);
    button.SizeToBitmap();
}

// Dresses the message dialog once its template's controls exist and carry their texts, because
// AttachButton picks the pictures by caption. The frame's pictures are set before the base class
// attaches; the list and buttons follow once the system's caption and border styles are removed.
void CErrorDlg::OnAttach() {
    SetFrame(*this, m_skin, kMessageBackground);
    CHXBmpDlg::OnAttach();
    ModifyStyle(kFrameStyles, 0, true);
    AttachList();
    HWND second = GetDlgItem(m_hwnd, kButton2);
    // The style bit is read because IsWindowVisible also asks whether the parent is visible, and
    // would answer no for every button while the dialog itself is not shown yet.
    const bool twoButtons = second && (GetWindowLongW(second, GWL_STYLE) & WS_VISIBLE);
    if (twoButtons) {
        AttachButton(m_buttons[1], kButton2);
        ShowWindow(second, SW_SHOW);
    } else if (second) {
        ShowWindow(second, SW_HIDE);
    }
    AttachButton(m_buttons[0], kButton1);
    RECT client{};
    GetClientRect(m_hwnd, &client);
    const int y = client.bottom - kButtonsAboveBottom;
    // The buttons are placed after AttachButton has sized them to their pictures, and SWP_NOSIZE
    // keeps that size. In a client area 300 high both stand at y = 257; a single button takes the
    // right-hand place at x = 321.
    for (const auto& [id, x] : {std::pair{kButton2, kSecondButtonX}, std::pair{kButton1, kFirstButtonX}}) {
        if (HWND button = GetDlgItem(m_hwnd, id))
            SetWindowPos(button, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
    }
}

void CErrorDlg::OnDetach() {
    CHXBmpDlg::OnDetach();
    for (CHXCustomWnd* control :
         std::initializer_list<CHXCustomWnd*>{&m_scroll, &m_edit, &m_buttons[0], &m_buttons[1]}) {
        // AttachList and AttachButton can leave a control unattached, for a missing window or an
        // unknown caption, so each one is asked first.
        if (control->GetHwnd())
            control->Detach();
    }
    m_richEdit = nullptr;
    // The pictures go last, when no control that draws with them is attached any more.
    m_skin.Clear();
}

// A handled message returns 0 with its answer in *result. Whatever leaves the switch by break
// still goes to the base class, including the list's notifications that were acted on here.
int CErrorDlg::WindowProc(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) {
    switch (message) {
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORSTATIC:
        // An edit control that is read-only or disabled asks for its colours with
        // WM_CTLCOLORSTATIC, hence the two messages. Other controls keep the base class's colours.
        if (reinterpret_cast<HWND>(lParam) != m_richEdit)
            break;
        // The text background and the brush are both black, so the lines do not stand out as
        // boxes. The stock brush is the system's and is not deleted.
        SetBkMode(reinterpret_cast<HDC>(wParam), OPAQUE);
        SetBkColor(reinterpret_cast<HDC>(wParam), 0);
        SetTextColor(reinterpret_cast<HDC>(wParam), kListText);
        *result = reinterpret_cast<LRESULT>(GetStockObject(BLACK_BRUSH));
        return 0;
    case WM_VSCROLL:
        if (!IsScrollBar(reinterpret_cast<HWND>(lParam), kScrollBarPlace) || !m_richEdit)
            break;
        switch (LOWORD(wParam)) {
        case SB_LINEUP:
        case SB_LINEDOWN:
        case SB_PAGEUP:
        case SB_PAGEDOWN:
            // EM_SCROLL takes the same line and page codes as the scroll message. The bar's
            // position is not set here; the EN_VSCROLL case below does that when the list reports
            // a scroll.
            SendMessageW(m_richEdit, EM_SCROLL, LOWORD(wParam), 0);
            break;
        case SB_THUMBTRACK:
            SendMessageW(m_richEdit, WM_VSCROLL, wParam, 0);
            break;
        case SB_THUMBPOSITION:
            // At the end of a drag the bar is set to the line the list really shows first, which
            // need not be the one the thumb was dropped at.
            SendMessageW(m_richEdit, WM_VSCROLL, wParam, 0);
            (void)m_scroll.SetPos(int(SendMessageW(m_richEdit, EM_GETFIRSTVISIBLELINE, 0, 0)), true);
            break;
        default:
            break;
        }
        *result = 0;
        return 0;
    case WM_COMMAND:
        // A changed text can alter the number of lines, so EN_UPDATE copies range and position; a
        // scroll changes only the position. A rich edit sends these notifications only if its
        // event mask asks for them.
        if (LOWORD(wParam) == kMessageList && m_scroll.GetHwnd()) {
            if (HIWORD(wParam) == EN_UPDATE)
                CopyListScroll();
            else if (HIWORD(wParam) == EN_VSCROLL)
                (void)m_scroll.SetPos(int(SendMessageW(m_richEdit, EM_GETFIRSTVISIBLELINE, 0, 0)), true);
        }
        break;
    case WM_DRAWITEM: {
        const LRESULT drawn = ReflectDrawItem(m_hwnd, UINT(wParam), reinterpret_cast<DRAWITEMSTRUCT*>(lParam));
        // Zero means that no skinned control drew the item, and the base class gets the message.
        if (drawn) {
            *result = drawn;
            return 0;
        }
        break;
    }
    default:
        break;
    }
    return CHXBmpDlg::WindowProc(message, wParam, lParam, result);
}

CProgressDlg::~CProgressDlg() {
    DetachIfAttached();
}

// SetNotes has to be called before the dialog is attached, since m_notes chooses the background
// and the table here as a pair. The layout is filled first, then the frame is dressed, and the
// controls are placed last.
void CProgressDlg::OnAttach() {
    const char* background = m_notes ? kNotesBackground : kProgressBackground;
    // SetFrame sets the locale as well, but the backdrop is loaded before that call.
    SetSkinLocale(m_skin);
    HBITMAP backdrop = Image(m_skin, background);
    // Pictures left from an earlier attach would make AddButtonImages refuse the same ids.
    m_layout.Clear();
    m_layout.SetTable(m_notes ? g_notesTable : g_plainTable, backdrop);
    // The button starts with the Cancel pictures and gets the OK ones from SetOkButtonImages when
    // the run is over. The two empty slots at the end are for overlay buttons, which these tables
    // do not use.
    const SkinButtonImages images[] = {
        {kButton1,
         {Image(m_skin, kCancelImages[0]), Image(m_skin, kCancelImages[1]), Image(m_skin, kCancelImages[2]),
          Image(m_skin, kCancelImages[3]), nullptr, nullptr}},
        {kProgressBar,
         {Image(m_skin, kProgressImages[0]), Image(m_skin, kProgressImages[1]), nullptr, nullptr, nullptr, nullptr}},
    };
    (void)m_layout.AddButtonImages(images, int(std::size(images)));
    SetFrame(*this, m_skin, background);
    SetCaptionImages(*this, m_skin, 2, kMinimizeImages);
    CHXBmpDlg::OnAttach();
    ModifyStyle(kFrameStyles, WS_MINIMIZEBOX, true);
    // This comes after the style change because the table counts its negative places from the
    // bottom of the client area, and removing the caption and border changes its height. In a
    // client area 400 high the bar lands at y = 320 and the button at 352.
    m_layout.Apply(m_hwnd);
    // The cast holds because both tables flag this entry as kProgress. The pointer is null when
    // the dialog has no such control.
    m_progress = static_cast<CHXProgressBar*>(m_layout.GetControl(kProgressBar));
    if (m_progress)
        m_progress->SetRange(0, 10000, true);
}

void CProgressDlg::OnDetach() {
    CHXBmpDlg::OnDetach();
    // The layout's controls go while their windows are still there.
    m_layout.Clear();
    // The object was deleted by the layout's Clear just above. The skin's pictures are dropped
    // only after the objects that drew with them.
    m_progress = nullptr;
    m_skin.Clear();
}

void CProgressDlg::Paint(HDC dc) {
    // The base class paints first, or it would cover the layout's texts.
    CHXBmpDlg::Paint(dc);
    m_layout.Paint(m_hwnd, dc);
}

int CProgressDlg::WindowProc(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) {
    if (message == WM_DRAWITEM) {
        *result = ReflectDrawItem(m_hwnd, UINT(wParam), reinterpret_cast<DRAWITEMSTRUCT*>(lParam));
        return 0;
    }
    return CHXBmpDlg::WindowProc(message, wParam, lParam, result);
}

// Changes the pictures alone; the caller sets the button's caption. It has an effect only while
// attached, as detaching clears the layout's table.
void CProgressDlg::SetOkButtonImages() {
    m_layout.SetButtonImages(kButton1, Image(m_skin, kOkImages[0]), Image(m_skin, kOkImages[1]),
                             Image(m_skin, kOkImages[2]), Image(m_skin, kOkImages[3]));
}

SkinnedDialogs& GetSkinnedDialogs() {
    // Left to the process's end: its windows and bitmaps are gone by then.
    static SkinnedDialogs* dialogs = new SkinnedDialogs;
    return *dialogs;
}

// Decides whether the installer runs with skinned or plain dialogs, so it has to run before the
// first dialog is made. False is no failure of the install: the reason goes to the error stream
// and the plain templates are used.
bool OpenInstallerSkin(ArchiveHandle dataArchive, const std::string& locale) {
    SkinArchive* skin = SkinArchive::Instance();
    skin->SetName("SkinUpdater.tnk");
    // The locale "enUS" gives the folder "enUS\InstallCD\Unpack\"; without a locale the path
    // starts at "InstallCD\".
    const std::string folder = locale.empty() ? std::string("InstallCD\\Unpack\\") : locale + "\\InstallCD\\Unpack\\";
    if (!skin->OpenFromArchive(dataArchive, folder.c_str())) {
        fprintf(stderr, "Installer: the skin archive %sSkinUpdater.tnk cannot be opened; the plain dialogs are used.\n",
                folder.c_str());
        return false;
    }
    // The archive may be the program's own data: without the dialogs' pictures it is no skin.
    for (const char* picture : {kMessageBackground, kProgressBackground, kNotesBackground}) {
        CSkinResMng check;
        // The locale argument only chose the archive's folder; the pictures are looked up with the
        // product data's locale, just as the dialogs will do it.
        SetSkinLocale(check);
        if (!check.GetBitmap(picture, 0, false)) {
            fprintf(stderr, "Installer: the skin archive %s has no usable %s; the plain dialogs are used.\n",
                    skin->GetPath(), picture);
            // An archive left open would make the dialogs choose their skinned templates. The
            // release comes after the message, which still needs the archive's path.
            SkinArchive::Release();
            return false;
        }
    }
    return true;
}

void CloseInstallerSkin() {
    // Dialogs made after this are plain ones, as the skinned templates are chosen only while the
    // archive is open.
    SkinArchive::Release();
}
