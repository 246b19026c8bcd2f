// The GDI object table, device contexts and their state, regions and rectangles.
#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "Platform/Display/Display.h"
#include "Platform/Core/LastError.h"
#include "Platform/Gdi/Surface.h"
#include "Platform/Window/Window.h"

namespace Platform {

// Keeps GDI objects in one locked table keyed by number, so that a handle is just a key and code
// taking one starts by looking it up and checking its kind. Creation code builds an object and
// passes it to Add; a DC stores the handles of its brush, pen, font and bitmap, not pointers, and
// they are looked up again when something draws. ResolveDC brings this together into a surface, an
// origin and a clip region. Icons sit in a second map that shares the table's lock and its handle
// counter. The lock guards the maps, not the fields of an object once it has been found.
void Surface::Allocate(int32_t w, int32_t h, uint32_t fill) {
    width = w;
    height = h;
    owned.assign(size_t(w) * size_t(h), fill);
    top = owned.data();
    stride = w;
}

}  // namespace Platform

namespace {

using Platform::Region;
using Platform::Surface;

// The type tag is what FindAs compares before its unchecked cast, so a derived constructor has to
// pass the tag that belongs to its own struct.
struct Object {
    explicit Object(DWORD kind) : type(kind) {}
    virtual ~Object() = default;
    DWORD type;
    // DeleteObject reports success for a stock object but leaves it in the table, as other DCs may
    // be using it.
    bool stock = false;
};

// The surface's pixels live in one of two places: memory the surface owns, filled by Allocate, or
// dibBits for a DIB section. The surface holds a plain pointer into that memory, so resizing the
// vector later would leave it dangling unless top is set again.
struct BitmapObject : Object {
    BitmapObject() : Object(OBJ_BITMAP) {}
    Surface surface;
    std::vector<uint32_t> dibBits;  // a DIB section's pixels, in the header's row order
    bool dib = false;
    // While this is set, DeleteObject refuses the bitmap and SelectObject refuses to put it into a
    // different DC.
    HDC selectedInto = nullptr;
};

struct BrushObject : Object {
    BrushObject() : Object(OBJ_BRUSH) {}
    bool null = false;
    // When set, colour is ignored for drawing and the dcBrush colour of the DC in use is taken
    // instead, so one stock brush can paint differently in two DCs.
    bool dcBrush = false;
    COLORREF colour = 0;
};

struct PenObject : Object {
    PenObject() : Object(OBJ_PEN) {}
    int style = PS_SOLID;
    int width = 1;
    bool dcPen = false;
    COLORREF colour = 0;
};

struct FontObject : Object {
    FontObject() : Object(OBJ_FONT) {}
    LOGFONTW font{};
};

struct RegionObject : Object {
    RegionObject() : Object(OBJ_REGION) {}
    Region region;
};

// All that SaveDC copies and RestoreDC brings back, the clip region included, because the struct
// is copied whole. A field added here is saved without further work; one added to DcObject is not.
// The handles are not owned: deleting the DC leaves the objects alone.
struct DcState {
    HBITMAP bitmap = nullptr;
    HBRUSH brush = nullptr;
    HPEN pen = nullptr;
    HFONT font = nullptr;
    COLORREF text = 0;
    COLORREF back = 0xFFFFFF;
    COLORREF dcBrush = 0xFFFFFF;
    COLORREF dcPen = 0;
    int bkMode = OPAQUE;
    // Tells "no clip" from "a clip with nothing in it": with an empty region and this flag set,
    // nothing can be drawn.
    bool hasClip = false;
    Region clip;  // device coordinates
    // Kept in the caller's coordinates; LineTo adds the origin when it draws, so a changed
    // viewport also shifts where the next line starts.
    POINT position{0, 0};
    POINT viewport{0, 0};
};

// Either a memory DC, drawing on the bitmap in its state, or a window DC, whose surface is looked
// up from window and client at each use.
struct DcObject : Object {
    DcObject() : Object(OBJ_DC) {}
    bool memory = false;
    HWND window = nullptr;
    bool client = false;
    // Set when MakeWindowDC was given an area. ResolveDC intersects it before any origin is
    // applied, so it uses the same coordinates as the window's visible region.
    bool hasPaintArea = false;
    Region paintArea;
    DcState state;
    std::vector<DcState> saved;
};

// The lock is recursive because DestroyIcon holds it while calling DeleteObject, which takes it
// again; a plain mutex would deadlock there.
struct Table {
    std::recursive_mutex lock;
    std::map<uintptr_t, std::shared_ptr<Object>> objects;
    // Starts far above 31, since BrushColour reads the values 1 to 31 as system colours. It goes
    // up by 4 for each object or icon (0x100000, 0x100004 and so on) and does not go back, so a
    // deleted handle finds nothing instead of a newer object.
    uintptr_t next = 0x00100000u;
    std::vector<HGDIOBJ> stock;
};

Table& Objects() {
    static Table* table = new Table;  // DCs may be released after static destruction
    return *table;
}

HGDIOBJ Add(std::shared_ptr<Object> object) {
    Table& table = Objects();
    std::lock_guard<std::recursive_mutex> hold(table.lock);
    const uintptr_t handle = table.next;
    table.next += 4;
    table.objects[handle] = std::move(object);
    return reinterpret_cast<HGDIOBJ>(handle);
}

// Returns shared ownership, so the object stays alive for the caller even if another thread
// deletes the handle right after the lock is released. A null handle finds nothing, as the counter
// does not start at zero.
std::shared_ptr<Object> Find(HGDIOBJ handle) {
    Table& table = Objects();
    std::lock_guard<std::recursive_mutex> hold(table.lock);
    auto found = table.objects.find(reinterpret_cast<uintptr_t>(handle));
    return found == table.objects.end() ? nullptr : found->second;
}

// Gives null for an unknown handle and for one of another kind. T and type must belong together,
// because the cast itself checks nothing.
template <typename T>
std::shared_ptr<T> FindAs(HGDIOBJ handle, DWORD type) {
    std::shared_ptr<Object> object = Find(handle);
    if (!object || object->type != type) {
        return nullptr;
    }
    return std::static_pointer_cast<T>(object);
}

std::shared_ptr<DcObject> FindDC(HDC dc) {
    return FindAs<DcObject>(dc, OBJ_DC);
}

HGDIOBJ MakeStock(std::shared_ptr<Object> object) {
    object->stock = true;
    return Add(std::move(object));
}

std::shared_ptr<Object> SolidBrush(COLORREF colour, bool null = false) {
    auto brush = std::make_shared<BrushObject>();
    brush->colour = colour;
    brush->null = null;
    return brush;
}

std::shared_ptr<Object> SolidPen(COLORREF colour, int style = PS_SOLID) {
    auto pen = std::make_shared<PenObject>();
    pen->colour = colour;
    pen->style = style;
    return pen;
}

// The face name is copied without its terminator, which the zero-initialised LOGFONTW supplies, so
// it must be shorter than LF_FACESIZE. A negative height asks for a character height instead of a
// cell height: -11 at 96 dots per inch is about 8 points.
std::shared_ptr<Object> Font(const char16_t* face, LONG height, LONG width, LONG weight) {
    auto font = std::make_shared<FontObject>();
    font->font.lfHeight = height;
    font->font.lfWidth = width;
    font->font.lfWeight = weight;
    font->font.lfCharSet = ANSI_CHARSET;
    font->font.lfPitchAndFamily = VARIABLE_PITCH | FF_SWISS;
    std::char_traits<char16_t>::copy(font->font.lfFaceName, face, std::char_traits<char16_t>::length(face));
    return font;
}

// Built once, on first use, and indexed by the stock constants; constants without an entry stay
// null. The default bitmap is pushed after the slot for DC_PEN, and DefaultBitmap relies on it
// being the last element.
const std::vector<HGDIOBJ>& Stock() {
    static const std::vector<HGDIOBJ>* stock = [] {
        auto* made = new std::vector<HGDIOBJ>(DC_PEN + 1, nullptr);
        std::vector<HGDIOBJ>& s = *made;
        s[WHITE_BRUSH] = MakeStock(SolidBrush(0xFFFFFF));
        s[LTGRAY_BRUSH] = MakeStock(SolidBrush(0xC0C0C0));
        s[GRAY_BRUSH] = MakeStock(SolidBrush(0x808080));
        s[DKGRAY_BRUSH] = MakeStock(SolidBrush(0x404040));
        s[BLACK_BRUSH] = MakeStock(SolidBrush(0));
        s[NULL_BRUSH] = MakeStock(SolidBrush(0, true));
        s[WHITE_PEN] = MakeStock(SolidPen(0xFFFFFF));
        s[BLACK_PEN] = MakeStock(SolidPen(0));
        s[NULL_PEN] = MakeStock(SolidPen(0, PS_NULL));
        s[SYSTEM_FONT] = MakeStock(Font(u"System", 16, 7, FW_BOLD));
        s[DEFAULT_GUI_FONT] = MakeStock(Font(u"MS Shell Dlg", -11, 0, FW_NORMAL));
        auto dcBrush = std::make_shared<BrushObject>();
        dcBrush->dcBrush = true;
        s[DC_BRUSH] = MakeStock(dcBrush);
        auto dcPen = std::make_shared<PenObject>();
        dcPen->dcPen = true;
        s[DC_PEN] = MakeStock(dcPen);
        auto bitmap = std::make_shared<BitmapObject>();
        bitmap->surface.Allocate(1, 1);
        s.push_back(MakeStock(bitmap));  // the 1x1 bitmap of new memory DCs
        return made;
    }();
    return *stock;
}

HBITMAP DefaultBitmap() {
    return Stock().back();
}

// Fills in the stock objects, so the first SelectObject of a brush, pen or font has a previous
// handle to return. A window DC keeps a null bitmap, which ResolveDC does not look at.
HGDIOBJ NewDC(std::shared_ptr<DcObject> dc) {
    dc->state.brush = Stock()[WHITE_BRUSH];
    dc->state.pen = Stock()[BLACK_PEN];
    dc->state.font = Stock()[SYSTEM_FONT];
    if (dc->memory) {
        dc->state.bitmap = DefaultBitmap();
    }
    return Add(std::move(dc));
}

bool InvalidHandle() {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
}

int Complexity(const Region& region) {
    return region.Complexity();
}

}  // namespace

// Works out afresh where a DC draws, so a newly selected bitmap or a moved window counts from the
// next call on. It fails when the DC, its bitmap or its window cannot be found, and target may
// then be partly written.
bool Platform::ResolveDC(HDC handle, DrawTarget* target) {
    std::shared_ptr<DcObject> dc = FindDC(handle);
    if (!dc) {
        return false;
    }
    Region clip;
    if (dc->memory) {
        std::shared_ptr<BitmapObject> bitmap = FindAs<BitmapObject>(dc->state.bitmap, OBJ_BITMAP);
        if (!bitmap) {
            return false;
        }
        // A plain pointer into the table's object: it holds until the bitmap is deleted, so a
        // DrawTarget is meant for one call and not for keeping.
        target->surface = &bitmap->surface;
        target->originX = 0;
        target->originY = 0;
        clip = Region::FromRect(0, 0, bitmap->surface.width, bitmap->surface.height);
    } else {
        WindowTarget window;
        if (!FindWindowTarget(dc->window, dc->client, &window)) {
            return false;
        }
        target->surface = window.surface;
        target->originX = window.originX;
        target->originY = window.originY;
        clip = window.visible;
        if (dc->hasPaintArea) {
            clip = Region::Combine(clip, dc->paintArea, RegionOp::And);
        }
    }
    if (dc->state.hasClip) {
        // The DC's clip is measured from its origin without the viewport, so a copy is shifted
        // before the viewport is added below. With a window origin of 100 and a viewport of 5, a
        // clip starting at 10 lands on 110, while drawing at 10 lands on 115.
        Region own = dc->state.clip;
        own.Offset(target->originX, target->originY);
        clip = Region::Combine(clip, own, RegionOp::And);
    }
    target->clip = std::move(clip);
    // Added last, so that moving the viewport moves later drawing but not a clip already chosen.
    target->originX += dc->state.viewport.x;
    target->originY += dc->state.viewport.y;
    return true;
}

HDC Platform::MakeWindowDC(HWND window, bool client, const Region* paintArea) {
    auto dc = std::make_shared<DcObject>();
    dc->window = window;
    dc->client = client;
    if (paintArea) {
        dc->hasPaintArea = true;
        dc->paintArea = *paintArea;
    }
    return NewDC(std::move(dc));
}

// The shared pointer ends with this function, so the result is valid only while the handle stays
// in the table. Use it before anything can delete the region.
const Platform::Region* Platform::RegionOf(HRGN handle) {
    std::shared_ptr<RegionObject> region = FindAs<RegionObject>(handle, OBJ_REGION);
    return region ? &region->region : nullptr;
}

HRGN Platform::MakeRegion(const Region& region) {
    auto object = std::make_shared<RegionObject>();
    object->region = region;
    return Add(std::move(object));
}

// Null for anything that is not a bitmap. As with RegionOf, the pointer lasts no longer than the
// table's entry.
Platform::Surface* Platform::BitmapSurface(HBITMAP handle) {
    std::shared_ptr<BitmapObject> bitmap = FindAs<BitmapObject>(handle, OBJ_BITMAP);
    return bitmap ? &bitmap->surface : nullptr;
}

bool Platform::GetTextState(HDC handle, TextState* state) {
    std::shared_ptr<DcObject> dc = FindDC(handle);
    if (!dc) {
        return false;
    }
    *state = TextState{dc->state.font, dc->state.text, dc->state.back, dc->state.bkMode};
    return true;
}

namespace Platform {
// The brush and pen colours a DC draws with (DC_BRUSH and DC_PEN take the DC's colours).
bool DrawingColours(HDC handle, bool* brushNull, COLORREF* brush, bool* penNull, COLORREF* pen) {
    std::shared_ptr<DcObject> dc = FindDC(handle);
    if (!dc) {
        return false;
    }
    // DeleteObject does not refuse a brush or pen that is still selected. Its handle then finds
    // nothing here and counts as null, so the DC draws without it.
    std::shared_ptr<BrushObject> b = FindAs<BrushObject>(dc->state.brush, OBJ_BRUSH);
    std::shared_ptr<PenObject> p = FindAs<PenObject>(dc->state.pen, OBJ_PEN);
    *brushNull = !b || b->null;
    *brush = b ? (b->dcBrush ? dc->state.dcBrush : b->colour) : 0;
    *penNull = !p || p->style == PS_NULL;
    *pen = p ? (p->dcPen ? dc->state.dcPen : p->colour) : 0;
    return true;
}

bool BrushColour(HDC handle, HBRUSH brush, bool* null, COLORREF* colour) {
    std::shared_ptr<BrushObject> b = FindAs<BrushObject>(brush, OBJ_BRUSH);
    if (!b) {
        // A system colour index plus one stands for that colour's brush.
        const auto index = reinterpret_cast<uintptr_t>(brush);
        // The table has been tried first, and real handles start far above this range.
        // COLOR_WINDOW + 1, for instance, is 6 and gives GetSysColor(5); a null brush is 0 and
        // fails.
        if (index >= 1 && index <= 31) {
            *null = false;
            *colour = GetSysColor(int(index - 1));
            return true;
        }
        return false;
    }
    // The DC matters just for the DC brush, so an unknown DC is no failure here: that brush then
    // falls back to white.
    std::shared_ptr<DcObject> dc = FindDC(handle);
    *null = b->null;
    *colour = b->dcBrush ? (dc ? dc->state.dcBrush : 0xFFFFFF) : b->colour;
    return true;
}

POINT* CurrentPosition(HDC handle) {
    std::shared_ptr<DcObject> dc = FindDC(handle);
    return dc ? &dc->state.position : nullptr;  // the DC outlives the call using it
}
}  // namespace Platform

// The reference DC is ignored, as surfaces here all use 32-bit pixels. Until a bitmap is selected,
// the new DC draws on the shared 1x1 default.
HDC CreateCompatibleDC(HDC) {
    auto dc = std::make_shared<DcObject>();
    dc->memory = true;
    dc->type = OBJ_DC;
    return NewDC(std::move(dc));
}

BOOL DeleteDC(HDC handle) {
    std::shared_ptr<DcObject> dc = FindDC(handle);
    if (!dc) {
        return InvalidHandle();
    }
    if (dc->memory) {
        // Clears the mark so that the bitmap can be deleted or selected into another DC; without
        // this it would stay tied to a DC that no longer exists.
        if (auto bitmap = FindAs<BitmapObject>(dc->state.bitmap, OBJ_BITMAP)) {
            bitmap->selectedInto = nullptr;
        }
    } else {
        Platform::NoteWindowChanged();  // what was drawn into the window is to be shown
    }
    Table& table = Objects();
    std::lock_guard<std::recursive_mutex> hold(table.lock);
    table.objects.erase(reinterpret_cast<uintptr_t>(handle));
    return TRUE;
}

int SaveDC(HDC handle) {
    std::shared_ptr<DcObject> dc = FindDC(handle);
    if (!dc) {
        return 0;
    }
    // The new depth is the level RestoreDC takes: the first save returns 1, which leaves 0 free to
    // mean failure.
    dc->saved.push_back(dc->state);
    return int(dc->saved.size());
}

BOOL RestoreDC(HDC handle, int saved) {
    std::shared_ptr<DcObject> dc = FindDC(handle);
    if (!dc) {
        return FALSE;
    }
    const int depth = int(dc->saved.size());
    // A negative number counts back from the newest save: at depth 3, -1 gives level 3 and -3
    // gives level 1. Both 0 and -4 fall outside the range below and fail, for 0 stays 0 and -4
    // becomes 0.
    const int level = saved < 0 ? depth + saved + 1 : saved;
    if (level < 1 || level > depth) {
        return FALSE;
    }
    if (dc->memory && dc->saved[size_t(level - 1)].bitmap != dc->state.bitmap) {
        if (auto old = FindAs<BitmapObject>(dc->state.bitmap, OBJ_BITMAP)) {
            old->selectedInto = nullptr;
        }
        if (auto back = FindAs<BitmapObject>(dc->saved[size_t(level - 1)].bitmap, OBJ_BITMAP)) {
            back->selectedInto = handle;
        }
    }
    dc->state = dc->saved[size_t(level - 1)];
    // The restored level goes too, with those above it: restoring level 2 of 3 leaves one saved
    // state.
    dc->saved.resize(size_t(level - 1));
    return TRUE;
}

int GetDeviceCaps(HDC handle, int index) {
    Platform::DrawTarget target;
    switch (index) {
    case LOGPIXELSX:
    case LOGPIXELSY:
        return 96;
    case BITSPIXEL:
        return 32;
    case HORZRES:
        // The size is that of the surface drawn on, so a memory DC reports its bitmap's width, not
        // a screen's.
        return Platform::ResolveDC(handle, &target) ? target.surface->width : 0;
    case VERTRES:
        return Platform::ResolveDC(handle, &target) ? target.surface->height : 0;
    default:
        return 0;
    }
}

// Returns the handle that was selected before, for the caller to put back later. A region is the
// exception: it returns the kind of region as a number.
HGDIOBJ SelectObject(HDC handle, HGDIOBJ object) {
    std::shared_ptr<DcObject> dc = FindDC(handle);
    std::shared_ptr<Object> selected = Find(object);
    if (!dc || !selected) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    HGDIOBJ previous = nullptr;
    switch (selected->type) {
    case OBJ_BITMAP: {
        auto bitmap = std::static_pointer_cast<BitmapObject>(selected);
        // Bitmaps go into memory DCs, and into one at a time. Selecting a bitmap again into the DC
        // that already holds it is let through.
        if (!dc->memory || (bitmap->selectedInto && bitmap->selectedInto != handle)) {
            return nullptr;
        }
        // The old mark is cleared before the new one is set. If the same bitmap is selected again
        // both steps touch one object, and the other order would leave it unmarked and deletable
        // while in use.
        if (auto old = FindAs<BitmapObject>(dc->state.bitmap, OBJ_BITMAP)) {
            old->selectedInto = nullptr;
        }
        previous = dc->state.bitmap;
        dc->state.bitmap = object;
        // The default bitmap is left unmarked here, since many memory DCs hold it at once.
        if (!bitmap->stock) {
            bitmap->selectedInto = handle;
        }
        return previous;
    }
    // Brushes, pens and fonts carry no mark, so one of them may be selected into several DCs
    // together.
    case OBJ_BRUSH:
        previous = dc->state.brush;
        dc->state.brush = object;
        return previous;
    case OBJ_PEN:
        previous = dc->state.pen;
        dc->state.pen = object;
        return previous;
    case OBJ_FONT:
        previous = dc->state.font;
        dc->state.font = object;
        return previous;
    case OBJ_REGION: {
        const int kind = SelectClipRgn(handle, object);
        return reinterpret_cast<HGDIOBJ>(static_cast<intptr_t>(kind));
    }
    default:
        return nullptr;
    }
}

BOOL DeleteObject(HGDIOBJ handle) {
    std::shared_ptr<Object> object = Find(handle);
    // A DC is refused because DeleteDC has more to do: it releases the selected bitmap or reports
    // the window as changed.
    if (!object || object->type == OBJ_DC) {
        return FALSE;
    }
    if (object->stock) {
        return TRUE;
    }
    if (object->type == OBJ_BITMAP && std::static_pointer_cast<BitmapObject>(object)->selectedInto) {
        return FALSE;  // still selected into a DC
    }
    Table& table = Objects();
    std::lock_guard<std::recursive_mutex> hold(table.lock);
    table.objects.erase(reinterpret_cast<uintptr_t>(handle));
    return TRUE;
}

HGDIOBJ GetStockObject(int index) {
    // The upper bound also keeps the default bitmap, stored one place after DC_PEN, out of
    // callers' reach.
    if (index < 0 || index > DC_PEN) {
        return nullptr;
    }
    return Stock()[size_t(index)];
}

DWORD GetObjectType(HGDIOBJ handle) {
    std::shared_ptr<Object> object = Find(handle);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    // Both kinds of DC carry the tag OBJ_DC so that FindDC finds either; the difference is made
    // just for the caller here.
    if (object->type == OBJ_DC && std::static_pointer_cast<DcObject>(object)->memory) {
        return OBJ_MEMDC;
    }
    return object->type;
}

int GetObjectW(HGDIOBJ handle, int size, LPVOID buffer) {
    std::shared_ptr<Object> object = Find(handle);
    if (!object) {
        return 0;
    }
    // Without a buffer the answer is the size needed. A buffer that is too small gets the leading
    // bytes and their count, so a caller can ask for part of a structure.
    auto give = [&](const void* data, int length) {
        if (!buffer) {
            return length;
        }
        const int copied = std::min(size, length);
        std::memcpy(buffer, data, size_t(std::max(copied, 0)));
        return copied;
    };
    switch (object->type) {
    case OBJ_BITMAP: {
        auto bitmap = std::static_pointer_cast<BitmapObject>(object);
        // Pixels take four bytes and rows have no padding, so a width of 10 gives 40 bytes a row.
        // The pixel pointer is given for DIB sections alone.
        BITMAP info{0,
                    bitmap->surface.width,
                    bitmap->surface.height,
                    bitmap->surface.width * 4,
                    1,
                    32,
                    bitmap->dib ? bitmap->dibBits.data() : nullptr};
        // A DIB section queried with a smaller size, or with no buffer, is answered as a plain
        // BITMAP below.
        if (bitmap->dib && buffer && size >= int(sizeof(DIBSECTION))) {
            // A DIB section asked for this much tells its header too (its height as a count
            // of rows, whichever way they run).
            DIBSECTION section{};
            section.dsBm = info;
            section.dsBmih.biSize = sizeof(BITMAPINFOHEADER);
            section.dsBmih.biWidth = info.bmWidth;
            section.dsBmih.biHeight = info.bmHeight;
            section.dsBmih.biPlanes = 1;
            section.dsBmih.biBitCount = 32;
            section.dsBmih.biCompression = BI_RGB;
            section.dsBmih.biSizeImage = DWORD(info.bmWidthBytes) * DWORD(info.bmHeight);
            return give(&section, int(sizeof section));
        }
        return give(&info, int(sizeof info));
    }
    case OBJ_BRUSH: {
        auto brush = std::static_pointer_cast<BrushObject>(object);
        LOGBRUSH info{brush->null ? UINT(BS_NULL) : UINT(BS_SOLID), brush->colour, 0};
        return give(&info, int(sizeof info));
    }
    case OBJ_PEN: {
        auto pen = std::static_pointer_cast<PenObject>(object);
        LOGPEN info{UINT(pen->style), POINT{pen->width, 0}, pen->colour};
        return give(&info, int(sizeof info));
    }
    case OBJ_FONT:
        return give(&std::static_pointer_cast<FontObject>(object)->font, int(sizeof(LOGFONTW)));
    default:
        return 0;
    }
}

HBITMAP CreateCompatibleBitmap(HDC, int width, int height) {
    // The product is taken in 64 bits, as two large ints would overflow before the comparison. The
    // limit of 2^28 pixels is one gigabyte at four bytes each.
    if (width < 0 || height < 0 || int64_t(width) * height > (int64_t(1) << 28)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto bitmap = std::make_shared<BitmapObject>();
    // A zero extent becomes one pixel, so a request for 0 by 5 makes a bitmap of 1 by 5 and the
    // surface is not empty.
    bitmap->surface.Allocate(std::max(width, 1), std::max(height, 1));
    return Add(std::move(bitmap));
}

HBITMAP CreateBitmap(int width, int height, UINT, UINT bitsPerPixel, const void* bits) {
    HBITMAP made = CreateCompatibleBitmap(nullptr, width, height);
    if (made && bits && bitsPerPixel == 32) {
        Surface* surface = Platform::BitmapSurface(made);
        // One block copy is enough because Allocate lays rows top down with a stride equal to the
        // width. The caller's own extents set the length, so a zero width copies nothing into the
        // one-pixel-wide bitmap.
        std::memcpy(surface->top, bits, size_t(width) * size_t(height) * 4);
    }
    return made;
}

// A gigabyte of pixels: what no picture of this system needs.
constexpr int64_t kMostDibPixels = int64_t(1) << 28;

// The surface and the pointer handed out through bits share the same memory: what the caller
// writes there is drawn without a further call, and what is drawn can be read back. The pointer is
// valid until the bitmap is deleted.
HBITMAP CreateDIBSection(HDC, const BITMAPINFO* info, UINT, void** bits, HANDLE, DWORD) {
    if (!info || info->bmiHeader.biBitCount != 32 || info->bmiHeader.biCompression != BI_RGB ||
        info->bmiHeader.biWidth <= 0 || info->bmiHeader.biHeight == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const int32_t width = info->bmiHeader.biWidth;
    const bool bottomUp = info->bmiHeader.biHeight > 0;
    const int32_t height = bottomUp ? info->bmiHeader.biHeight : -info->bmiHeader.biHeight;
    if (int64_t(width) * height > kMostDibPixels) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    auto bitmap = std::make_shared<BitmapObject>();
    bitmap->dib = true;
    bitmap->dibBits.assign(size_t(width) * size_t(height), 0);
    Surface& s = bitmap->surface;
    s.width = width;
    s.height = height;
    // A bottom-up section stores its last row first, so the surface starts at the far end and
    // steps backwards. With width 4 and height 3, row 0 begins at pixel 8, row 1 at 4 and row 2 at
    // 0; drawing code can still count rows from the top.
    s.stride = bottomUp ? -width : width;
    s.top = bottomUp ? bitmap->dibBits.data() + size_t(height - 1) * size_t(width) : bitmap->dibBits.data();
    if (bits) {
        *bits = bitmap->dibBits.data();
    }
    return Add(std::move(bitmap));
}

// Makes a top-down DIB section from pixels already in memory, without copying them. The count must
// match the extents exactly. On failure the caller's vector is untouched, as it is moved from only
// after the checks.
HBITMAP Platform::DibSectionOwning(int32_t width, int32_t height, std::vector<uint32_t>&& pixels) {
    if (width <= 0 || height <= 0 || pixels.size() != size_t(width) * size_t(height)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (int64_t(width) * height > kMostDibPixels) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    auto bitmap = std::make_shared<BitmapObject>();
    bitmap->dib = true;
    bitmap->dibBits = std::move(pixels);
    Surface& s = bitmap->surface;
    s.width = width;
    s.height = height;
    s.stride = width;
    // Taken after the move, from the vector that now holds the pixels.
    s.top = bitmap->dibBits.data();
    return Add(std::move(bitmap));
}

HBRUSH CreateSolidBrush(COLORREF colour) {
    // The top byte is dropped, so 0x01FF0000 is stored as 0x00FF0000 and GetObjectW reports a
    // plain colour.
    return Add(SolidBrush(colour & 0xFFFFFF));
}

HPEN CreatePen(int style, int width, COLORREF colour) {
    auto pen = std::make_shared<PenObject>();
    pen->style = style;
    // A width of zero asks GDI for a one-pixel pen, so it is stored as 1; negative widths end up
    // the same.
    pen->width = std::max(width, 1);
    pen->colour = colour & 0xFFFFFF;
    return Add(std::move(pen));
}

namespace {
// Shared body of the setters below: the member pointer picks the field, the old value is returned,
// and failure is the answer for an unknown DC.
template <typename Field, typename Value>
Value Swap(HDC handle, Field DcState::*field, Value value, Value failure) {
    std::shared_ptr<DcObject> dc = FindDC(handle);
    if (!dc) {
        return failure;
    }
    const Value previous = Value(dc->state.*field);
    dc->state.*field = value;
    return previous;
}
template <typename Field>
Field Get(HDC handle, Field DcState::*field, Field failure) {
    std::shared_ptr<DcObject> dc = FindDC(handle);
    return dc ? dc->state.*field : failure;
}
}  // namespace

COLORREF SetTextColor(HDC dc, COLORREF colour) {
    return Swap(dc, &DcState::text, colour, CLR_INVALID);
}
COLORREF GetTextColor(HDC dc) {
    return Get(dc, &DcState::text, CLR_INVALID);
}
COLORREF SetBkColor(HDC dc, COLORREF colour) {
    return Swap(dc, &DcState::back, colour, CLR_INVALID);
}
COLORREF GetBkColor(HDC dc) {
    return Get(dc, &DcState::back, CLR_INVALID);
}

int SetBkMode(HDC dc, int mode) {
    // Checked before the swap, so an unknown mode changes nothing. Both valid modes are non-zero,
    // which lets 0 mean failure.
    if (mode != TRANSPARENT && mode != OPAQUE) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    return Swap(dc, &DcState::bkMode, mode, 0);
}

BOOL SetViewportOrgEx(HDC handle, int x, int y, POINT* previous) {
    std::shared_ptr<DcObject> dc = FindDC(handle);
    if (!dc) {
        return FALSE;
    }
    if (previous) {
        *previous = dc->state.viewport;
    }
    dc->state.viewport = POINT{x, y};
    return TRUE;
}

HRGN CreateRectRgn(int left, int top, int right, int bottom) {
    return Platform::MakeRegion(Region::FromRect(left, top, right, bottom));
}

HRGN CreateEllipticRgn(int left, int top, int right, int bottom) {
    return Platform::MakeRegion(Region::FromEllipse(left, top, right, bottom));
}

HRGN CreatePolygonRgn(const POINT* points, int count, int fillMode) {
    if (!points || count < 0 || (fillMode != ALTERNATE && fillMode != WINDING)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::vector<Platform::PointF> corners;
    for (int i = 0; i < count; ++i) {
        corners.push_back(Platform::PointF{double(points[i].x), double(points[i].y)});
    }
    const Platform::FillMode mode = fillMode == WINDING ? Platform::FillMode::Winding : Platform::FillMode::Alternate;
    return Platform::MakeRegion(Region::FromPolygon(corners, mode));
}

int CombineRgn(HRGN dest, HRGN a, HRGN b, int mode) {
    auto out = FindAs<RegionObject>(dest, OBJ_REGION);
    auto first = FindAs<RegionObject>(a, OBJ_REGION);
    // A copy takes one source, so b is ignored for RGN_COPY and may be null; first stands in for
    // it to pass the check below.
    auto second = mode == RGN_COPY ? first : FindAs<RegionObject>(b, OBJ_REGION);
    if (!out || !first || !second || mode < RGN_AND || mode > RGN_COPY) {
        return ERROR;
    }
    // Indexed by mode - 1, so the order must follow the constants from RGN_AND (1) to RGN_COPY
    // (5). The range check above keeps the index within the five entries.
    static const Platform::RegionOp ops[] = {Platform::RegionOp::And, Platform::RegionOp::Or, Platform::RegionOp::Xor,
                                             Platform::RegionOp::Diff, Platform::RegionOp::Copy};
    // The result is assigned once it is complete, so dest may be one of the sources too.
    out->region = Region::Combine(first->region, second->region, ops[mode - 1]);
    return Complexity(out->region);
}

BOOL PtInRegion(HRGN handle, int x, int y) {
    const Region* region = Platform::RegionOf(handle);
    return region && region->Contains(x, y);
}

BOOL EqualRgn(HRGN a, HRGN b) {
    const Region* first = Platform::RegionOf(a);
    const Region* second = Platform::RegionOf(b);
    // A handle that is not a region equals nothing, not even itself.
    return first && second && *first == *second;
}

int OffsetRgn(HRGN handle, int dx, int dy) {
    auto region = FindAs<RegionObject>(handle, OBJ_REGION);
    if (!region) {
        return ERROR;
    }
    region->region.Offset(dx, dy);
    return Complexity(region->region);
}

int GetRgnBox(HRGN handle, RECT* box) {
    const Region* region = Platform::RegionOf(handle);
    if (!region || !box) {
        return ERROR;
    }
    region->Bounds(&box->left, &box->top, &box->right, &box->bottom);
    return Complexity(*region);
}

BOOL SetRectRgn(HRGN handle, int left, int top, int right, int bottom) {
    auto region = FindAs<RegionObject>(handle, OBJ_REGION);
    if (!region) {
        return FALSE;
    }
    region->region = Region::FromRect(left, top, right, bottom);
    return TRUE;
}

// The DC takes a copy of the region, so the caller may change or delete its own afterwards. A null
// region removes the clip, while an unknown handle returns ERROR and leaves the present clip as it
// was.
int SelectClipRgn(HDC handle, HRGN region) {
    std::shared_ptr<DcObject> dc = FindDC(handle);
    if (!dc) {
        return ERROR;
    }
    if (!region) {
        dc->state.hasClip = false;
        dc->state.clip = Region();
        return SIMPLEREGION;
    }
    const Region* clip = Platform::RegionOf(region);
    if (!clip) {
        return ERROR;
    }
    dc->state.hasClip = true;
    dc->state.clip = *clip;
    return Complexity(*clip);
}

namespace {
int ChangeClip(HDC handle, int left, int top, int right, int bottom, Platform::RegionOp op) {
    std::shared_ptr<DcObject> dc = FindDC(handle);
    if (!dc) {
        return ERROR;
    }
    Region rect = Region::FromRect(left, top, right, bottom);
    // The rectangle comes in the caller's coordinates and the clip is kept without the viewport:
    // with a viewport x of 5, a left edge of 10 is stored as 15.
    rect.Offset(dc->state.viewport.x, dc->state.viewport.y);
    if (!dc->state.hasClip) {
        dc->state.hasClip = true;
        // With no clip set there is nothing to intersect or to cut from, so a rectangle reaching
        // about 67 million pixels each way stands for "everywhere". It stays well inside 32 bits,
        // which leaves room for the offset ResolveDC adds.
        dc->state.clip = Region::FromRect(-0x4000000, -0x4000000, 0x4000000, 0x4000000);
    }
    dc->state.clip = Region::Combine(dc->state.clip, rect, op);
    return Complexity(dc->state.clip);
}
}  // namespace

int IntersectClipRect(HDC dc, int left, int top, int right, int bottom) {
    return ChangeClip(dc, left, top, right, bottom, Platform::RegionOp::And);
}

int ExcludeClipRect(HDC dc, int left, int top, int right, int bottom) {
    return ChangeClip(dc, left, top, right, bottom, Platform::RegionOp::Diff);
}

int GetClipBox(HDC handle, RECT* box) {
    Platform::DrawTarget target;
    if (!box || !Platform::ResolveDC(handle, &target)) {
        return ERROR;
    }
    target.clip.Bounds(&box->left, &box->top, &box->right, &box->bottom);
    // The box is turned back into the caller's coordinates by undoing origin and viewport. For an
    // empty clip it is left as Bounds wrote it, since shifting would give an empty box a position.
    if (!target.clip.Empty()) {
        OffsetRect(box, -target.originX, -target.originY);
    }
    return Complexity(target.clip);
}

BOOL SetRect(RECT* rect, int left, int top, int right, int bottom) {
    if (!rect) {
        return FALSE;
    }
    *rect = RECT{left, top, right, bottom};
    return TRUE;
}

BOOL SetRectEmpty(RECT* rect) {
    return SetRect(rect, 0, 0, 0, 0);
}

BOOL IsRectEmpty(const RECT* rect) {
    // A missing rectangle counts as empty, and so does one whose edges meet or are the wrong way
    // round.
    return !rect || rect->right <= rect->left || rect->bottom <= rect->top;
}

BOOL OffsetRect(RECT* rect, int dx, int dy) {
    if (!rect) {
        return FALSE;
    }
    rect->left += dx;
    rect->right += dx;
    rect->top += dy;
    rect->bottom += dy;
    return TRUE;
}

// Negative amounts shrink the rectangle. Nothing stops the edges from crossing: a width of 4 with
// dx -3 ends up at -2, which IsRectEmpty reports as empty.
BOOL InflateRect(RECT* rect, int dx, int dy) {
    if (!rect) {
        return FALSE;
    }
    rect->left -= dx;
    rect->right += dx;
    rect->top -= dy;
    rect->bottom += dy;
    return TRUE;
}

BOOL UnionRect(RECT* out, const RECT* a, const RECT* b) {
    if (!out || !a || !b) {
        return FALSE;
    }
    // An empty rectangle adds nothing, wherever it lies, instead of stretching the union to its
    // corner. If both are empty, out becomes b and the result is FALSE.
    if (IsRectEmpty(a)) {
        *out = *b;
    } else if (IsRectEmpty(b)) {
        *out = *a;
    } else {
        *out = RECT{std::min(a->left, b->left), std::min(a->top, b->top), std::max(a->right, b->right),
                    std::max(a->bottom, b->bottom)};
    }
    return !IsRectEmpty(out);
}

BOOL PtInRect(const RECT* rect, POINT point) {
    // The right and bottom edges lie outside: for edges 0 and 10, the point 9 is in and 10 is not,
    // so adjoining rectangles do not share a point.
    return rect && point.x >= rect->left && point.x < rect->right && point.y >= rect->top && point.y < rect->bottom;
}

BOOL EqualRect(const RECT* a, const RECT* b) {
    return a && b && a->left == b->left && a->top == b->top && a->right == b->right && a->bottom == b->bottom;
}

namespace {
// The icon owns both bitmaps and DestroyIcon deletes them. The mask may be null; the colour bitmap
// is required when the icon is made.
struct IconObject {
    HBITMAP colour;
    HBITMAP mask;
};
// Use it with the table's lock held. Icon handles come from the table's counter, so none equals an
// object's handle, and DeleteObject does not find an icon.
std::map<uintptr_t, IconObject>& Icons() {
    static auto* icons = new std::map<uintptr_t, IconObject>;
    return *icons;
}
}  // namespace

namespace Platform {
// The handles still belong to the icon, so the caller must not delete them. For an unknown icon
// the outputs are left unwritten.
bool IconBitmaps(HICON icon, HBITMAP* colour, HBITMAP* mask) {
    Table& table = Objects();
    std::lock_guard<std::recursive_mutex> hold(table.lock);
    auto found = Icons().find(reinterpret_cast<uintptr_t>(icon));
    if (found == Icons().end()) {
        return false;
    }
    *colour = found->second.colour;
    *mask = found->second.mask;
    return true;
}
}  // namespace Platform

HICON CreateIconIndirect(ICONINFO* info) {
    if (!info || !info->hbmColor || !Platform::BitmapSurface(info->hbmColor)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // The icon keeps copies: the caller still owns and deletes the bitmaps it passed.
    auto copy = [](HBITMAP from) -> HBITMAP {
        const Surface* source = Platform::BitmapSurface(from);
        if (!source) {
            return nullptr;
        }
        HBITMAP made = CreateCompatibleBitmap(nullptr, source->width, source->height);
        Surface* target = Platform::BitmapSurface(made);
        // Copied row by row because the source may be a bottom-up DIB section, whose rows run
        // backwards in memory, while the copy runs top down.
        for (int32_t y = 0; y < source->height; ++y) {
            std::memcpy(target->Row(y), source->Row(y), size_t(source->width) * 4);
        }
        return made;
    };
    const HBITMAP colour = copy(info->hbmColor);
    // A missing or unknown mask gives null here, and the icon is made without one.
    const HBITMAP mask = copy(info->hbmMask);
    Table& table = Objects();
    std::lock_guard<std::recursive_mutex> hold(table.lock);
    const uintptr_t handle = table.next;
    table.next += 4;
    Icons()[handle] = IconObject{colour, mask};
    return reinterpret_cast<HICON>(handle);
}

BOOL DestroyIcon(HICON icon) {
    Table& table = Objects();
    std::lock_guard<std::recursive_mutex> hold(table.lock);
    auto found = Icons().find(reinterpret_cast<uintptr_t>(icon));
    if (found == Icons().end()) {
        return FALSE;
    }
    (void)DeleteObject(found->second.colour);  // the icon's own copies, never selected
    if (found->second.mask) {
        (void)DeleteObject(found->second.mask);
    }
    Icons().erase(found);
    return TRUE;
}

HFONT CreateFontIndirectW(const LOGFONTW* font) {
    if (!font) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto made = std::make_shared<FontObject>();
    made->font = *font;
    // The caller's name may fill the whole array, so the last place is forced to zero and later
    // readers find an end.
    made->font.lfFaceName[LF_FACESIZE - 1] = 0;
    return Add(std::move(made));
}

HFONT CreateFontW(int height, int width, int escapement, int orientation, int weight, DWORD italic, DWORD underline,
                  DWORD strikeOut, DWORD charSet, DWORD outPrecision, DWORD clipPrecision, DWORD quality,
                  DWORD pitchAndFamily, LPCWSTR face) {
    LOGFONTW font{height,
                  width,
                  escapement,
                  orientation,
                  weight,
                  BYTE(italic),
                  BYTE(underline),
                  BYTE(strikeOut),
                  BYTE(charSet),
                  BYTE(outPrecision),
                  BYTE(clipPrecision),
                  BYTE(quality),
                  BYTE(pitchAndFamily),
                  {}};
    if (face) {
        // Leaves room for the terminator, which the zeroed array already holds: of a 40-character
        // name the first 31 are kept.
        const size_t length = std::min<size_t>(std::char_traits<char16_t>::length(face), LF_FACESIZE - 1);
        std::char_traits<char16_t>::copy(font.lfFaceName, face, length);
    }
    return CreateFontIndirectW(&font);
}
