// The rich edit control: its text and colours, selection, line layout, scrolling and painting.
#include "Platform/Window/RichEdit.h"

#include <memory>

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/Ole/OleContainer.h"
#include "Platform/Ole/OleStatic.h"

namespace {

// An RGB colour has 0 in its top byte, so this value cannot be mistaken for one. It is resolved to
// a system colour when painting or answering a query, not when stored. The background uses it too,
// and there it stands for COLOR_WINDOW.
constexpr COLORREF kAuto = 0xFF000000u;  // the window text colour, whatever it is
constexpr int kMargin = 1;
// An embedded object stands in the text as one character.
constexpr char16_t kObjectCharacter = u'\uFFFC';

struct Line {
    size_t start;
    size_t end;  // past the last character shown (the paragraph's '\r' is not)
};

// The state of one control. Text and colours must keep the same length, since painting and
// formatting index both with the same position; code that changes one has to change the other.
// Selection ends are character positions with selStart <= selEnd, and equal ends are a caret.
struct RichText {
    std::u16string text;
    std::vector<COLORREF> colours;  // one per character
    COLORREF defaultColour = kAuto;
    // The colour given to characters put in by ReplaceSelection. Formatting sets it, and moving
    // the selection returns it to defaultColour.
    COLORREF insertColour = kAuto;
    COLORREF background = kAuto;
    HFONT font = nullptr;
    LONG selStart = 0;
    LONG selEnd = 0;
    // An index into the wrapped lines that Layout makes, not into paragraphs, so its meaning
    // depends on the control's width and font.
    int firstLine = 0;
    int top = 0;  // of the formatting rectangle
    IRichEditOle* ole = nullptr;  // made on the first EM_GETOLEINTERFACE
};

// Guards Texts() and Hosts(). A std::mutex cannot be taken twice by one thread, so code that may
// send this control a message or call its TextObjects has to run after it is released.
std::mutex& Lock() {
    static std::mutex lock;
    return lock;
}

// An entry appears the first time a window is looked up and goes at WM_NCDESTROY.
std::map<HWND, RichText>& Texts() {
    static auto* texts = new std::map<HWND, RichText>;
    return *texts;
}

// Rich edit's own paragraph ends: "\r\n" and "\n" become '\r'.
std::u16string Paragraphs(const WCHAR* text) {
    std::u16string out;
    for (; text && *text; ++text) {
        // Dropping the '\r' of a pair leaves its '\n' to be turned into '\r' on the next step, so
        // "a\r\nb\nc" becomes "a\rb\rc". A lone '\r' is kept. Reading text[1] stays within the
        // string, as at worst it is the terminator. Null text gives an empty string.
        if (*text == u'\r' && text[1] == u'\n')
            continue;
        out.push_back(*text == u'\n' ? u'\r' : char16_t(*text));
    }
    return out;
}

// A negative or too large end means the end of the text, and reversed ends are swapped. In a text
// of 10 characters, 0 and -1 select everything, and 8 and 3 become 3 to 8.
void ClampSelection(RichText& rich) {
    const LONG length = LONG(rich.text.size());
    if (rich.selStart < 0 || rich.selStart > length)
        rich.selStart = length;
    if (rich.selEnd < 0 || rich.selEnd > length)
        rich.selEnd = length;
    if (rich.selStart > rich.selEnd)
        std::swap(rich.selStart, rich.selEnd);
}

void Select(RichText& rich, LONG start, LONG end) {
    rich.selStart = start;
    rich.selEnd = end;
    ClampSelection(rich);
    rich.insertColour = rich.defaultColour;
}

// Puts text in place of the selection and leaves the caret after it. An empty selection makes this
// an insertion, and empty text a deletion. With "abcd", selection 1 to 3 and "X", the result is
// "aXd" with the caret at 2.
void ReplaceSelection(RichText& rich, const std::u16string& text) {
    ClampSelection(rich);
    const size_t at = size_t(rich.selStart);
    rich.text.replace(at, size_t(rich.selEnd - rich.selStart), text);
    // The colours go through the same erase and insert as the text, which keeps one per character;
    // the new ones take insertColour.
    rich.colours.erase(rich.colours.begin() + long(at), rich.colours.begin() + rich.selEnd);
    rich.colours.insert(rich.colours.begin() + long(at), text.size(), rich.insertColour);
    rich.selStart = rich.selEnd = LONG(at + text.size());
}

// Where the control's objects go into its text: at the caret, as one character each.
class TextObjects final : public Platform::ObjectHost {
public:
    explicit TextObjects(HWND window) : m_window(window) {}
    LONG CaretPosition() override;
    void ObjectInserted(const Platform::EmbeddedObject& object) override;

private:
    HWND m_window;
};

// Owns the hosts handed to the OLE interfaces as plain pointers. Each sits behind a unique_ptr, so
// its address stays put, and it must live until its interface has been detached from it.
std::map<HWND, std::unique_ptr<TextObjects>>& Hosts() {
    static auto* hosts = new std::map<HWND, std::unique_ptr<TextObjects>>;
    return *hosts;
}

// Takes the lock itself, so it must not be called by code that already holds it.
LONG TextObjects::CaretPosition() {
    std::lock_guard<std::mutex> hold(Lock());
    RichText& rich = Texts()[m_window];
    ClampSelection(rich);
    return rich.selStart;
}

void TextObjects::ObjectInserted(const Platform::EmbeddedObject& object) {
    {
        std::lock_guard<std::mutex> hold(Lock());
        RichText& rich = Texts()[m_window];
        // Collapsing the selection at the object's position first makes the replacement a pure
        // insertion, so no selected text is lost.
        rich.selStart = rich.selEnd = object.position;
        ReplaceSelection(rich, std::u16string(1, kObjectCharacter));
    }
    // Called once the inner block has released the lock.
    InvalidateRect(m_window, nullptr, TRUE);
}

// The object at a character of the text, drawn at (x, y) no taller than the line; its width.
int DrawObjectAt(HDC dc, const RichText& rich, size_t at, int x, int y, int lineHeight) {
    for (const Platform::EmbeddedObject& object : Platform::EmbeddedObjects(rich.ole)) {
        SIZE size{};
        if (object.position != LONG(at) || !Platform::StaticObjectSize(object.object, &size))
            continue;
        (void)Platform::DrawEmbeddedObject(object.object, dc,
                                           RECT{x, y, x + size.cx, y + std::min<LONG>(size.cy, lineHeight)});
        // Only the drawn height is cut to the line. The full width is returned, so the text after
        // the object starts where RunWidth reckons it does.
        return size.cx;
    }
    return 0;
}

int TextWidth(HDC dc, const char16_t* text, size_t length) {
    SIZE size{};
    (void)GetTextExtentPoint32W(dc, text, int(length), &size);
    return size.cx;
}

// The width of text[start, end): an object counts as wide as its picture.
int RunWidth(HDC dc, const RichText& rich, size_t start, size_t end) {
    const std::u16string& text = rich.text;
    int width = 0;
    for (size_t run = start; run < end;) {
        size_t runEnd = run;
        while (runEnd < end && text[runEnd] != kObjectCharacter)
            ++runEnd;
        width += TextWidth(dc, text.data() + run, runEnd - run);
        if (runEnd == end)
            break;
        // -1 marks that no sized object stands here, which differs from an object 0 wide. The
        // character's own glyph is then measured instead.
        int object = -1;
        for (const Platform::EmbeddedObject& embedded : Platform::EmbeddedObjects(rich.ole)) {
            SIZE size{};
            if (embedded.position == LONG(runEnd) && Platform::StaticObjectSize(embedded.object, &size))
                object = size.cx;
        }
        width += object >= 0 ? object : TextWidth(dc, text.data() + runEnd, 1);
        run = runEnd + 1;
    }
    return width;
}

// Word-wrapped lines of the text in the width.
std::vector<Line> Layout(HDC dc, const RichText& rich, int width) {
    const std::u16string& text = rich.text;
    std::vector<Line> lines;
    size_t start = 0;
    while (start <= text.size()) {
        size_t paragraphEnd = text.find(u'\r', start);
        if (paragraphEnd == std::u16string::npos)
            paragraphEnd = text.size();
        size_t lineStart = start;
        // The body runs once even for an empty paragraph, so blank lines take up a line too.
        do {
            size_t end = paragraphEnd;
            // Starts from the whole rest of the paragraph and backs up to the previous space until
            // it fits. If "one two three" has room for "one two", end goes from 13 to 7. With no
            // space left after the line's start, it gives up one character at a time, which splits
            // a long word.
            while (end > lineStart && RunWidth(dc, rich, lineStart, end) > width) {
                const size_t space = text.rfind(u' ', end - 1);
                end = (space != std::u16string::npos && space > lineStart) ? space : end - 1;
            }
            // Without this a very narrow control would make no progress and loop forever.
            if (end == lineStart && paragraphEnd > lineStart)
                end = lineStart + 1;  // one character wider than the line still goes on it
            lines.push_back(Line{lineStart, end});
            lineStart = end;
            // The spaces at a break belong to neither line. In the example above the next line
            // starts at 8, and spaces that end a paragraph do not start a line of their own.
            while (lineStart < paragraphEnd && text[lineStart] == u' ')
                ++lineStart;
        } while (lineStart < paragraphEnd);
        if (paragraphEnd == text.size())
            break;
        start = paragraphEnd + 1;
    }
    return lines;
}

int LineHeight(HDC dc) {
    TEXTMETRICW metrics{};
    (void)GetTextMetricsW(dc, &metrics);
    // At least 1, because Measure divides by it and Paint steps down by it.
    return std::max<int>(1, metrics.tmHeight);
}

struct Measured {
    std::vector<Line> lines;
    int lineHeight;
    int visibleLines;
};

// Lays the text out as Paint does, with the same font and width, so line counts and scroll limits
// agree with what is drawn. It needs its own DC because it runs outside painting.
Measured Measure(HWND window, const RichText& rich) {
    RECT client;
    GetClientRect(window, &client);
    HDC dc = GetDC(window);
    HGDIOBJ previous = SelectObject(dc, rich.font ? rich.font : GetStockObject(DEFAULT_GUI_FONT));
    Measured measured{Layout(dc, rich, std::max(1, int(client.right - 2 * kMargin))), LineHeight(dc), 0};
    SelectObject(dc, previous);
    ReleaseDC(window, dc);
    // Counts whole lines below the formatting rectangle's top: a height of 100 with top 4 and
    // lines of 16 gives 6. It is at least 1, so a page scroll moves even in a tiny control.
    measured.visibleLines = std::max(1, int(client.bottom - rich.top) / measured.lineHeight);
    return measured;
}

void ScrollTo(HWND window, RichText& rich, int line) {
    const Measured measured = Measure(window, rich);
    // The last line that may stand at the top still leaves a full page: 20 lines with 6 visible
    // give 14. When everything fits it is 0 and the text cannot scroll.
    const int last = std::max(0, int(measured.lines.size()) - measured.visibleLines);
    rich.firstLine = std::clamp(line, 0, last);
}

// Works on a copy and without the lock, since BeginPaint can send the window messages that come
// back to RichEditMessage.
void Paint(HWND window, const RichText& rich) {
    PAINTSTRUCT paint;
    HDC dc = BeginPaint(window, &paint);
    RECT client;
    GetClientRect(window, &client);
    const COLORREF back = rich.background == kAuto ? GetSysColor(COLOR_WINDOW) : rich.background;
    HBRUSH brush = CreateSolidBrush(back);
    FillRect(dc, &client, brush);
    DeleteObject(brush);
    // The font has to be selected before the height and the layout are measured.
    SelectObject(dc, rich.font ? rich.font : GetStockObject(DEFAULT_GUI_FONT));
    SetBkMode(dc, TRANSPARENT);
    const int height = LineHeight(dc);
    const std::vector<Line> lines = Layout(dc, rich, std::max(1, int(client.right - 2 * kMargin)));
    int y = rich.top;
    // Starts at the scrolled line and stops at the first one below the client area; a line partly
    // in view is still drawn.
    for (size_t index = size_t(rich.firstLine); index < lines.size() && y < client.bottom; ++index, y += height) {
        int x = kMargin;
        for (size_t run = lines[index].start; run < lines[index].end;) {
            if (rich.text[run] == kObjectCharacter && rich.ole) {
                x += DrawObjectAt(dc, rich, run, x, y, height);
                ++run;
                continue;
            }
            // Gathers neighbours of the same colour into one TextOutW call, stopping before an
            // object. Starting at run + 1 guarantees progress, also for an object character drawn
            // as plain text when there is no OLE interface.
            size_t runEnd = run + 1;
            while (runEnd < lines[index].end && rich.colours[runEnd] == rich.colours[run] &&
                   rich.text[runEnd] != kObjectCharacter)
                ++runEnd;
            SetTextColor(dc, rich.colours[run] == kAuto ? GetSysColor(COLOR_WINDOWTEXT) : rich.colours[run]);
            TextOutW(dc, x, y, rich.text.data() + run, int(runEnd - run));
            x += TextWidth(dc, rich.text.data() + run, runEnd - run);
            run = runEnd;
        }
    }
    EndPaint(window, &paint);
}

LRESULT SetCharFormat(RichText& rich, WPARAM scope, const CHARFORMAT2W* format) {
    // A null format fails with 0. One without CFM_COLOR returns 1 but changes nothing, as colour
    // is the only attribute kept.
    if (!format || !(format->dwMask & CFM_COLOR))
        return format != nullptr;
    const COLORREF colour = (format->dwEffects & CFE_AUTOCOLOR) ? kAuto : format->crTextColor;
    // SCF_ALL recolours the existing text, SCF_SELECTION the selected part, and both set the
    // colour of the next insertion. With neither, existing characters keep their colours and the
    // new default applies to text set later.
    if (scope & SCF_ALL) {
        std::fill(rich.colours.begin(), rich.colours.end(), colour);
        rich.insertColour = colour;
    } else if (scope & SCF_SELECTION) {
        ClampSelection(rich);
        std::fill(rich.colours.begin() + rich.selStart, rich.colours.begin() + rich.selEnd, colour);
        rich.insertColour = colour;
    } else {
        rich.defaultColour = colour;
        rich.insertColour = colour;
    }
    return TRUE;
}

LRESULT GetCharFormat(const RichText& rich, WPARAM scope, CHARFORMAT2W* format) {
    if (!format)
        return 0;
    COLORREF colour = rich.defaultColour;
    // A selection reports the colour of its first character, even if others differ; a caret
    // reports what an insertion would get.
    if (scope & SCF_SELECTION)
        colour = rich.selStart < rich.selEnd ? rich.colours[size_t(rich.selStart)] : rich.insertColour;
    format->dwMask = CFM_COLOR;
    format->dwEffects = colour == kAuto ? CFE_AUTOCOLOR : 0;
    format->crTextColor = colour == kAuto ? GetSysColor(COLOR_WINDOWTEXT) : colour;
    return format->dwMask;
}

// Messages after which RichEditMessage repaints the whole control. Selection changes are not among
// them, since Paint draws no highlight.
bool Invalidates(UINT message) {
    switch (message) {
    case WM_SETTEXT:
    case EM_SETTEXTEX:
    case EM_SETCHARFORMAT:
    case EM_SETBKGNDCOLOR:
    case EM_SETRECT:
    case EM_LINESCROLL:
    case EM_SCROLL:
    case WM_VSCROLL:
    case WM_MOUSEWHEEL:
        return true;
    default:
        return false;
    }
}

// Runs with the lock held. Messages it does not know come back with handled false, and the caller
// passes them to DefWindowProcW after unlocking.
LRESULT Handle(HWND window, RichText& rich, UINT message, WPARAM wParam, LPARAM lParam, bool* handled) {
    *handled = true;
    switch (message) {
    case WM_SETFONT:
        rich.font = reinterpret_cast<HFONT>(wParam);
        return 0;
    case WM_GETFONT:
        return reinterpret_cast<LRESULT>(rich.font);
    case WM_SETTEXT:
        rich.text = Paragraphs(reinterpret_cast<LPCWSTR>(lParam));
        rich.colours.assign(rich.text.size(), rich.defaultColour);
        Select(rich, 0, 0);
        rich.firstLine = 0;
        return TRUE;
    case WM_GETTEXTLENGTH:
        return LRESULT(rich.text.size());
    case WM_GETTEXT: {
        auto* buffer = reinterpret_cast<LPWSTR>(lParam);
        if (!buffer || wParam == 0)
            return 0;
        // wParam counts the terminator, so a buffer of 5 gets 4 characters and a null, and the
        // result is 4.
        const size_t copied = std::min(rich.text.size(), size_t(wParam) - 1);
        std::char_traits<char16_t>::copy(buffer, rich.text.data(), copied);
        buffer[copied] = 0;
        return LRESULT(copied);
    }
    case EM_SETTEXTEX: {
        const auto* how = reinterpret_cast<const SETTEXTEX*>(wParam);
        const std::u16string text = Paragraphs(reinterpret_cast<LPCWSTR>(lParam));
        // ST_SELECTION inserts at the selection in the current insertion colour. Otherwise, or
        // with no SETTEXTEX, all the text is replaced and takes the default colour.
        if (how && (how->flags & ST_SELECTION)) {
            ReplaceSelection(rich, text);
        } else {
            rich.text = text;
            rich.colours.assign(text.size(), rich.defaultColour);
            Select(rich, 0, 0);
        }
        return 1;
    }
    case EM_SETSEL:
        Select(rich, LONG(wParam), LONG(lParam));
        return 0;
    case EM_GETSEL:
        if (wParam)
            *reinterpret_cast<DWORD*>(wParam) = DWORD(rich.selStart);
        if (lParam)
            *reinterpret_cast<DWORD*>(lParam) = DWORD(rich.selEnd);
        return MAKELPARAM(rich.selStart, rich.selEnd);
    case EM_EXSETSEL: {
        const auto* range = reinterpret_cast<const CHARRANGE*>(lParam);
        if (range)
            Select(rich, range->cpMin, range->cpMax);
        return rich.selEnd;
    }
    case EM_EXGETSEL:
        if (auto* range = reinterpret_cast<CHARRANGE*>(lParam))
            *range = CHARRANGE{rich.selStart, rich.selEnd};
        return 0;
    case EM_SETCHARFORMAT:
        return SetCharFormat(rich, wParam, reinterpret_cast<const CHARFORMAT2W*>(lParam));
    case EM_GETCHARFORMAT:
        return GetCharFormat(rich, wParam, reinterpret_cast<CHARFORMAT2W*>(lParam));
    case EM_SETRECT:
        // Only the rectangle's top is used, and a negative one becomes 0. Null puts the text back
        // at the top.
        rich.top = lParam ? std::max(0, int(reinterpret_cast<const RECT*>(lParam)->top)) : 0;
        return 0;
    case EM_SETBKGNDCOLOR: {
        const COLORREF previous = rich.background == kAuto ? GetSysColor(COLOR_WINDOW) : rich.background;
        // A nonzero wParam asks for the system window colour and lParam is then ignored. The
        // result is the earlier colour, already resolved.
        rich.background = wParam ? kAuto : COLORREF(lParam);
        return LRESULT(previous);
    }
    case EM_GETOLEINTERFACE:
        if (!lParam)
            return FALSE;
        if (!rich.ole) {
            // The host is stored before the interface is made, because the interface is given a
            // plain pointer to it.
            auto& host = Hosts()[window];
            host = std::make_unique<TextObjects>(window);
            rich.ole = Platform::CreateRichEditOle(host.get());
        }
        // The caller gets a reference of its own. The one from creation stays with the control
        // until WM_NCDESTROY releases it.
        rich.ole->AddRef();
        *reinterpret_cast<void**>(lParam) = rich.ole;
        return TRUE;
    case EM_GETLINECOUNT:
        return LRESULT(Measure(window, rich).lines.size());
    case EM_GETFIRSTVISIBLELINE:
        return rich.firstLine;
    case EM_LINESCROLL:
        ScrollTo(window, rich, rich.firstLine + int(lParam));
        return TRUE;
    case WM_MOUSEWHEEL:
        // 120 is one wheel notch and moves three lines; rolling up is positive, so it is
        // subtracted. Multiplying before dividing keeps part of a notch: a delta of 40 still moves
        // one line.
        ScrollTo(window, rich, rich.firstLine - 3 * int(short(HIWORD(wParam))) / 120);
        return 0;
    case EM_SCROLL:
    case WM_VSCROLL: {
        const int page = Measure(window, rich).visibleLines;
        switch (LOWORD(wParam)) {
        case SB_LINEUP:
            ScrollTo(window, rich, rich.firstLine - 1);
            break;
        case SB_LINEDOWN:
            ScrollTo(window, rich, rich.firstLine + 1);
            break;
        case SB_PAGEUP:
            ScrollTo(window, rich, rich.firstLine - page);
            break;
        case SB_PAGEDOWN:
            ScrollTo(window, rich, rich.firstLine + page);
            break;
        case SB_THUMBPOSITION:
        case SB_THUMBTRACK:
            // The thumb position is taken as a line number, and ScrollTo brings it into range.
            ScrollTo(window, rich, int(short(HIWORD(wParam))));
            break;
        default:
            break;
        }
        return 0;
    }
    default:
        *handled = false;
        return 0;
    }
}

}  // namespace

namespace Platform {

LRESULT RichEditMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCDESTROY) {
        // The state is taken out of the maps under the lock and let go after it. The host variable
        // lives until the return, so it outlasts the detaching and release of the interface.
        IRichEditOle* ole = nullptr;
        std::unique_ptr<TextObjects> host;
        {
            std::lock_guard<std::mutex> hold(Lock());
            ole = Texts()[window].ole;
            Texts().erase(window);
            auto found = Hosts().find(window);
            if (found != Hosts().end()) {
                host = std::move(found->second);
                Hosts().erase(found);
            }
        }
        // The objects are released outside the lock (closing one may call back).
        if (ole) {
            // Clients may hold references from EM_GETOLEINTERFACE, so the interface can outlive
            // the window. It is detached first because its host is destroyed when this returns.
            Platform::DetachObjectHost(ole);
            ole->Release();
        }
        return DefWindowProcW(window, message, wParam, lParam);
    }
    if (message == WM_PAINT) {
        RichText copy;
        {
            std::lock_guard<std::mutex> hold(Lock());
            copy = Texts()[window];
        }
        Paint(window, copy);
        return 0;
    }
    bool handled = false;
    LRESULT result = 0;
    bool scrolled = false;
    {
        std::lock_guard<std::mutex> hold(Lock());
        RichText& rich = Texts()[window];
        // Comparing before and after means the parent hears EN_VSCROLL only when the first line
        // really moved, not for a scroll stopped at either end. WM_SETTEXT on a scrolled control
        // counts as a move too.
        const int firstLine = rich.firstLine;
        result = Handle(window, rich, message, wParam, lParam, &handled);
        scrolled = rich.firstLine != firstLine;
    }
    if (!handled)
        return DefWindowProcW(window, message, wParam, lParam);
    if (Invalidates(message))
        InvalidateRect(window, nullptr, TRUE);
    // Told outside the lock: the parent asks the control where it is now.
    if (scrolled)
        SendMessageW(GetParent(window), WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(window), EN_VSCROLL),
                     reinterpret_cast<LPARAM>(window));
    return result;
}

}  // namespace Platform
