/*
 * Makes a small skin in memory, stores it in an archive and dresses a real dialog with what it
 * reads back, so the picture tests go through the same loading path as a skin on disk. Drawn faces
 * become BMP bytes, the bytes become archive members, and Build loads each member into a bitmap
 * that the scene owns and the controls borrow. Build has to succeed before SetStates or the window
 * getters are of use. The click count and the open archive are shared by the whole process, so
 * only one scene should live at a time.
 */
#include "SkinScene.h"

#include <cstring>
#include <string>
#include <vector>

#include "Shared/SkinHandling/SkinArchive.h"
#include "packages/tarnok/KFileCreate.h"
#include "packages/tarnok/KFileWrite.h"

namespace SkinTest {
namespace {

// A window procedure has no scene to write to, so the count is global. Build sets it back to 0.
int g_clicks = 0;

// The skin's dialog: it reflects owner-draw requests to the buttons and counts clicks.
LRESULT CALLBACK DialogProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_DRAWITEM)
        return ReflectDrawItem(window, UINT(wParam), reinterpret_cast<DRAWITEMSTRUCT*>(lParam));
    // The high word of wParam is the notification code and the low word the control's id. The id
    // is not looked at, so a click on any button counts.
    if (message == WM_COMMAND && HIWORD(wParam) == BN_CLICKED)
        ++g_clicks;
    return DefWindowProcW(window, message, wParam, lParam);
}

const char16_t* DialogClass() {
    // The static makes registration run once per process, since registering the same class name
    // again would fail. Later scenes reuse the result.
    static const bool done = [] {
        WNDCLASSEXW windowClass{};
        windowClass.cbSize = sizeof windowClass;
        windowClass.lpfnWndProc = DialogProcedure;
        windowClass.lpszClassName = u"HxSkinSceneDialog";
        return RegisterClassExW(&windowClass) != 0;
    }();
    return done ? u"HxSkinSceneDialog" : nullptr;
}

// A skin image: 0x00RRGGBB pixels, top row first.
struct Image {
    int width;
    int height;
    std::vector<uint32_t> pixels;
};

constexpr uint32_t kKey = 0xFF00FF;

// A face with a lighter rim and key-coloured corners of the given size.
Image Face(int width, int height, uint32_t face, uint32_t rim, int corner) {
    // Every pixel starts as face; the loops then lay the rim over it and the key colour over the
    // rim, so a cut corner loses its rim too.
    Image image{width, height, std::vector<uint32_t>(size_t(width) * height, face)};
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            uint32_t& p = image.pixels[size_t(y) * width + x];
            if (x == 0 || y == 0 || x == width - 1 || y == height - 1)
                p = rim;
            // cx and cy tell how deep the pixel lies in a corner zone, 0 outside it. With width 80
            // and corner 4, x = 0 gives 4, x = 3 gives 1, and on the right x = 76 gives 1 and x =
            // 79 gives 4. Pixels with cx + cy > 4 are cut, so the top rows lose 4, 3, 2 and 1
            // pixels at each side. A corner of 0 cuts nothing.
            const int cx = x < corner ? corner - x : (x >= width - corner ? x - (width - corner - 1) : 0);
            const int cy = y < corner ? corner - y : (y >= height - corner ? y - (height - corner - 1) : 0);
            if (cx + cy > corner)
                p = kKey;
        }
    }
    return image;
}

// 32-bit top-down BMP, as a skin would hold it.
std::string Bmp(const Image& image) {
    const uint32_t pixelBytes = uint32_t(image.pixels.size() * 4);
    // 14 bytes of file header and 40 of info header. Fields not set below stay zero, which for the
    // compression field means plain uncompressed pixels.
    std::string out(54, '\0');
    // The fields are copied with memcpy because some, such as the one at offset 2, are not
    // aligned. The byte order is the host's, which has to be little-endian for a BMP.
    auto put32 = [&](size_t at, uint32_t v) { std::memcpy(&out[at], &v, 4); };
    auto put16 = [&](size_t at, uint16_t v) { std::memcpy(&out[at], &v, 2); };
    out[0] = 'B';
    out[1] = 'M';
    put32(2, 54 + pixelBytes);
    put32(10, 54);
    put32(14, 40);
    put32(18, uint32_t(image.width));
    // A negative height marks the rows as running top to bottom, the order Image keeps them in.
    put32(22, uint32_t(-image.height));
    put16(26, 1);
    put16(28, 32);
    out.append(reinterpret_cast<const char*>(image.pixels.data()), pixelBytes);
    return out;
}

// Reads back just the form that Bmp writes: 32-bit pixels and a negative height. Anything else
// gives null. The caller owns the bitmap.
HBITMAP FromBmp(const uint8_t* data, uint64_t size) {
    if (size < 54 || data[0] != 'B' || data[1] != 'M')
        return nullptr;
    int32_t width = 0;
    int32_t height = 0;
    uint32_t offset = 0;
    std::memcpy(&offset, data + 10, 4);
    std::memcpy(&width, data + 18, 4);
    std::memcpy(&height, data + 22, 4);
    // The sum is made in 64 bits, so large dimensions do not wrap at 32. The dialog picture needs
    // 54 + 300 * 190 * 4 = 228054 bytes.
    if (width <= 0 || height >= 0 || offset + uint64_t(width) * -height * 4 > size)
        return nullptr;
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = width;
    // The negative height is passed on, so the section is top-down as well and the pixels can be
    // copied in one piece.
    info.bmiHeader.biHeight = height;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    void* bits = nullptr;
    HBITMAP bitmap = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    if (bitmap)
        std::memcpy(bits, data + offset, size_t(width) * -height * 4);
    return bitmap;
}

struct Member {
    const char* name;
    Image image;
};

// The names have to match those Build loads, and the count of 14 is checked there. The button and
// check pictures share the size 80 by 26 so that the overlays cover the whole button; the checks
// are key-coloured inside, leaving only their rim.
std::vector<Member> SkinMembers() {
    return {
        {"Dialog.bmp", Face(300, 190, 0x1C2430, 0x5A6A80, 0)},
        {"ButtonNormal.bmp", Face(80, 26, 0x2E4A6A, 0x6C8CB0, 4)},
        {"ButtonHover.bmp", Face(80, 26, 0x3C6A96, 0xA0C4E8, 4)},
        {"ButtonPressed.bmp", Face(80, 26, 0x1A2C40, 0x40607E, 4)},
        {"ButtonDisabled.bmp", Face(80, 26, 0x3A3A3A, 0x5A5A5A, 4)},
        {"CheckOn.bmp", Face(80, 26, kKey, 0x40D040, 3)},
        {"CheckOff.bmp", Face(80, 26, kKey, 0x707070, 3)},
        {"CloseNormal.bmp", Face(16, 16, 0x803030, 0xC06060, 2)},
        {"CloseHover.bmp", Face(16, 16, 0xB04040, 0xF08080, 2)},
        {"ClosePressed.bmp", Face(16, 16, 0x602020, 0x904040, 2)},
        {"CloseDisabled.bmp", Face(16, 16, 0x404040, 0x606060, 2)},
        {"MinNormal.bmp", Face(16, 16, 0x306030, 0x60A060, 2)},
        {"ProgressFrame.bmp", Face(200, 16, 0x101010, 0x808080, 2)},
        {"ProgressFill.bmp", Face(200, 16, 0xD09020, 0xF0C060, 2)},
    };
}

bool WriteSkin(const std::string& path) {
    ArchiveHandle archive = 0;
    if (!KFileCreateArchive(path.c_str(), 0, 0, &archive, nullptr))
        return false;
    bool ok = true;
    for (const Member& member : SkinMembers()) {
        const std::string bytes = Bmp(member.image);
        KFileHandle* file = nullptr;
        if (!KFileCreateFile(archive, member.name, bytes.size(), 0, &file)) {
            ok = false;
            continue;
        }
        // The call stands before "&& ok" so that it still runs after an earlier failure. A
        // member's file is closed even when writing failed, and the archive likewise.
        ok = KFileWriteFile(file, bytes.data(), uint32_t(bytes.size())) && ok;
        ok = KFileCloseFile(file) && ok;
    }
    return KFileCloseArchive(archive) && ok;
}

}  // namespace

Scene::Scene() = default;

// The order matters: the controls let go of their windows first, then the dialog and its children
// are destroyed, and only then are the bitmaps they drew with deleted. The archive is released
// before the folder member removes the file. The handle checks let a scene whose Build stopped
// halfway be destroyed too.
Scene::~Scene() {
    for (CHXBmpButton& button : m_buttons)
        if (button.GetHwnd())
            button.Detach();
    for (CHXCustomWnd* control : std::initializer_list<CHXCustomWnd*>{&m_progress, &m_static, &m_scroll, &m_frame})
        if (control->GetHwnd())
            control->Detach();
    if (m_dialog)
        DestroyWindow(m_dialog);
    for (HBITMAP bitmap : m_bitmaps)
        if (bitmap)
            DeleteObject(bitmap);
    SkinArchive::Release();
}

HBITMAP Scene::Load(const char* name) {
    void* data = nullptr;
    uint64_t size = 0;
    // A member that cannot be read is not counted, so m_loaded falls short of 14. One that is read
    // but does not decode is counted and stored as null. Build tests for both.
    if (!SkinArchive::Instance()->ReadFile(name, &data, &size))
        return nullptr;
    HBITMAP bitmap = FromBmp(static_cast<const uint8_t*>(data), size);
    SkinArchive::FreeFileData(data);
    // There are 16 slots and Build fills 14, so a scene is built once.
    m_bitmaps[m_loaded++] = bitmap;
    return bitmap;
}

int Scene::Clicks() const {
    return g_clicks;
}

bool Scene::Build(int x, int y) {
    g_clicks = 0;
    if (!WriteSkin(m_folder.Join("HXskin.tnk")))
        return false;
    // The archive object is shared, so one left open by an earlier scene is dropped before this
    // folder's skin is opened.
    SkinArchive::Release();
    if (!SkinArchive::Instance()->Open(m_folder.Path().c_str(), true))
        return false;
    HBITMAP background = Load("Dialog.bmp");
    HBITMAP states[4] = {Load("ButtonNormal.bmp"), Load("ButtonHover.bmp"), Load("ButtonPressed.bmp"),
                         Load("ButtonDisabled.bmp")};
    HBITMAP checkOn = Load("CheckOn.bmp");
    HBITMAP checkOff = Load("CheckOff.bmp");
    HBITMAP close[4] = {Load("CloseNormal.bmp"), Load("CloseHover.bmp"), Load("ClosePressed.bmp"),
                        Load("CloseDisabled.bmp")};
    HBITMAP minimise = Load("MinNormal.bmp");
    HBITMAP frame = Load("ProgressFrame.bmp");
    HBITMAP fill = Load("ProgressFill.bmp");
    if (m_loaded != 14)
        return false;
    for (int i = 0; i < m_loaded; ++i)
        if (!m_bitmaps[i])
            return false;

    m_dialog = CreateWindowExW(0, DialogClass(), u"Skinned dialog", WS_POPUP | WS_VISIBLE, x, y, 10, 10, nullptr,
                               nullptr, nullptr, nullptr);
    if (!m_dialog)
        return false;
    m_frame.SetBitmap(background, 0, 0);
    m_frame.SetCaptionButtonBitmaps(1, close[0], close[1], close[2], close[3]);
    // One picture serves all four states, so this caption button looks the same in each.
    m_frame.SetCaptionButtonBitmaps(2, minimise, minimise, minimise, minimise);
    m_frame.Attach(m_dialog);
    SendMessageW(m_dialog, WM_SIZE, 0, 0);

    const char16_t* labels[kButtons] = {u"Normal", u"Hover", u"Pressed", u"Disabled", u"Checked"};
    for (int i = 0; i < kButtons; ++i) {
        // Three buttons to a row: button 2 lands at (192, 36) and button 4 at (102, 70). The third
        // column ends at 272, just short of the scroll bar at 276.
        const int bx = 12 + (i % 3) * 90;
        const int by = 36 + (i / 3) * 34;
        m_buttonWindows[i] = CreateWindowExW(0, u"Button", labels[i], WS_CHILD | WS_VISIBLE, bx, by, 80, 26, m_dialog,
                                             reinterpret_cast<HMENU>(intptr_t(100 + i)), nullptr, nullptr);
        if (!m_buttonWindows[i])
            return false;
        m_buttons[i].SetStateBitmaps(states[0], states[1], states[2], states[3]);
        // The button gets the dialog's background with its own position as the offset, so that
        // what shows at its cut corners lines up with the dialog around it.
        m_buttons[i].SetBitmap(background, bx, by);
        m_buttons[i].SetDrawText(true);
        m_buttons[i].Attach(m_buttonWindows[i]);
        m_buttons[i].SizeToBitmap();
        // The same 4 as the corner size of the button faces, so the window's shape follows the
        // picture's cut corners.
        m_buttons[i].SetShape(4);
    }
    m_buttons[4].SetOverlayBitmaps(checkOn, checkOff);

    HWND progress = CreateWindowExW(0, u"msctls_progress32", u"", WS_CHILD | WS_VISIBLE, 12, 110, 10, 10, m_dialog,
                                    nullptr, nullptr, nullptr);
    HWND label =
        CreateWindowExW(0, u"Static", u"Installing the skin: half way there", WS_CHILD | WS_VISIBLE | SS_CENTER, 12,
                        134, 200, 40, m_dialog, nullptr, nullptr, nullptr);
    HWND scroll = CreateWindowExW(0, u"ScrollBar", u"", WS_CHILD | WS_VISIBLE | SBS_VERT, 276, 36, 17, 140, m_dialog,
                                  nullptr, nullptr, nullptr);
    if (!progress || !label || !scroll)
        return false;
    // The frame picture is 200 by 16 with a rim; leaving 2 pixels on each side keeps the fill, 196
    // by 12, inside it.
    const RECT fillRect{2, 2, 198, 14};
    m_progress.SetBitmaps(fill, frame, &fillRect);
    m_progress.SetBitmap(background, 12, 110);
    m_progress.Attach(progress);
    m_progress.SizeToBitmap();
    // A progress bar's range is 0 to 100 unless changed, so 50 is half way.
    SendMessageW(progress, PBM_SETPOS, 50, 0);
    m_static.SetBitmap(background, 12, 134);
    m_static.SetColors(0xE0E0E0, 0x7F7F7F, 0);
    m_static.SetExtraFormat(DT_VCENTER);
    m_static.Attach(label);
    m_scroll.Attach(scroll);
    (void)m_scroll.SetRange(0, 100, false);  // a valid range cannot fail
    // Range and page size come before the position, so 40 is set against the final scale.
    m_scroll.SetPageSize(25, false);
    m_scroll.SetPos(40, true);
    return true;
}

// The states are set by messages sent straight to the buttons, so no pointer has to move. The
// press on button 2 has no release and setting a check sends no click notice, so Clicks stays at
// 0.
void Scene::SetStates() {
    SendMessageW(m_buttonWindows[1], WM_MOUSEHOVER, 0, 0);
    SendMessageW(m_buttonWindows[2], WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(5, 5));
    EnableWindow(m_buttonWindows[3], FALSE);
    SendMessageW(m_buttonWindows[4], BM_SETCHECK, BST_CHECKED, 0);
}

}  // namespace SkinTest
