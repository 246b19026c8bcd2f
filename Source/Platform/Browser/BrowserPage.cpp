// The browser's pages: litehtml lays them out and calls back here to measure and draw text,
// boxes, borders and images through the stand-in's GDI.
#include "Platform/Browser/BrowserPage.h"

#include <litehtml/litehtml.h>

#include <algorithm>
#include <limits>
#include <map>
#include <vector>

#include "Platform/System/CodePage.h"
#include "Platform/Picture/PictureLoader.h"

namespace {

// The default look of HTML elements: what a browser shows before a page's own styles.
const char kMasterCss[] = R"(
html { display: block; }
head, style, script, title, meta, link, base, noscript, template { display: none; }
body { display: block; margin: 8px; }
div, p, address, blockquote, center, dl, dd, dt, fieldset, form, h1, h2, h3, h4, h5, h6, hr, ul, ol, pre,
  section, article, header, footer, nav, aside, main, figure, figcaption, details, summary { display: block; }
p, blockquote, dl, figure { margin-top: 1em; margin-bottom: 1em; }
blockquote, figure { margin-left: 40px; margin-right: 40px; }
dd { margin-left: 40px; }
h1 { font-size: 2em; margin-top: 0.67em; margin-bottom: 0.67em; font-weight: bold; }
h2 { font-size: 1.5em; margin-top: 0.83em; margin-bottom: 0.83em; font-weight: bold; }
h3 { font-size: 1.17em; margin-top: 1em; margin-bottom: 1em; font-weight: bold; }
h4 { margin-top: 1.33em; margin-bottom: 1.33em; font-weight: bold; }
h5 { font-size: 0.83em; margin-top: 1.67em; margin-bottom: 1.67em; font-weight: bold; }
h6 { font-size: 0.67em; margin-top: 2.33em; margin-bottom: 2.33em; font-weight: bold; }
ul, ol { margin-top: 1em; margin-bottom: 1em; padding-left: 40px; }
ul { list-style-type: disc; }
ol { list-style-type: decimal; }
ul ul, ol ul { list-style-type: circle; margin-top: 0; margin-bottom: 0; }
li { display: list-item; }
hr { border-style: inset; border-width: 1px; margin-top: 0.5em; margin-bottom: 0.5em; color: gray; }
pre, code, kbd, samp, tt { font-family: monospace; }
pre { white-space: pre; margin-top: 1em; margin-bottom: 1em; }
b, strong, th { font-weight: bold; }
i, em, cite, var, dfn, address { font-style: italic; }
u, ins { text-decoration: underline; }
s, strike, del { text-decoration: line-through; }
small { font-size: smaller; }
big { font-size: larger; }
sub { vertical-align: sub; font-size: smaller; }
sup { vertical-align: super; font-size: smaller; }
a { color: #0000EE; text-decoration: underline; cursor: pointer; }
center { text-align: center; }
img { display: inline-block; }
br { display: block; }
table { display: table; border-collapse: separate; border-spacing: 2px; }
thead { display: table-header-group; vertical-align: middle; }
tbody { display: table-row-group; vertical-align: middle; }
tfoot { display: table-footer-group; vertical-align: middle; }
tr { display: table-row; vertical-align: inherit; }
td, th { display: table-cell; vertical-align: inherit; padding: 1px; }
th { text-align: center; }
caption { display: table-caption; text-align: center; }
)";

// Passes through FaceOf unchanged, as it matches none of the generic names there.
const litehtml::tchar_t kDefaultFace[] = "Times New Roman";
// In pixels. The em sizes of the default style sheet build on it, so an h1 at 2em comes to 32.
constexpr int kDefaultFontSize = 16;

// Text must not be null. The buffer gets one unit per input byte, which is enough because UTF-8
// never takes fewer bytes than UTF-16 takes units; the string is then cut to the count actually
// written.
std::u16string Utf16(const char* text) {
    const int length = int(std::char_traits<char>::length(text));
    if (length == 0)
        return {};
    std::u16string out(size_t(length), u'\0');
    const int units = MultiByteToWideChar(CP_UTF8, 0, text, length, out.data(), length);
    if (units <= 0) {
        // Malformed bytes: shown one by one as Latin-1 rather than not at all.
        for (int i = 0; i < length; ++i)
            out[size_t(i)] = char16_t(static_cast<unsigned char>(text[i]));
        return out;
    }
    out.resize(size_t(units));
    return out;
}

// The first family of a CSS list that names one, generic names as the installed families.
std::u16string FaceOf(const char* families) {
    // A null list counts as an empty one and ends up as DejaVu Sans. Families after the first
    // comma are dropped, so "'Courier New', monospace" gives Courier New.
    std::string list(families ? families : "");
    std::string first = list.substr(0, list.find(','));
    first.erase(std::remove(first.begin(), first.end(), '"'), first.end());
    first.erase(std::remove(first.begin(), first.end(), '\''), first.end());
    const auto begin = first.find_first_not_of(" \t");
    // A name of nothing but blanks has no first character to find, so it becomes empty here
    // instead of passing npos to substr.
    first = begin == std::string::npos ? std::string() : first.substr(begin, first.find_last_not_of(" \t") - begin + 1);
    // The match is exact and case-sensitive; a name that isn't one of these three goes to GDI as
    // written.
    if (first == "sans-serif" || first.empty())
        first = "DejaVu Sans";
    else if (first == "serif")
        first = "DejaVu Serif";
    else if (first == "monospace")
        first = "DejaVu Sans Mono";
    return Utf16(first.c_str());
}

// Alpha is lost here, since a COLORREF has no room for it. FillBox deals with translucent colours
// by itself; text and list markers are drawn opaque.
COLORREF ColourOf(const litehtml::web_color& colour) {
    return RGB(colour.red, colour.green, colour.blue);
}

// A null bitmap marks an address that was tried without yielding a picture. The bitmap belongs to
// the image map of State, which deletes it at the end.
struct Image {
    HBITMAP bitmap = nullptr;
    int width = 0;
    int height = 0;
};

bool IsHttp(const std::string& address) {
    return address.rfind("http://", 0) == 0 || address.rfind("https://", 0) == 0;
}

}  // namespace

namespace Platform {

// Turns a reference found in a page or style sheet into something fetch can take. An empty result
// means there is nothing to fetch, and callers test for it. The result is also the key of the
// image map, so loading and lookup must both go through here.
std::string ResolveAddress(const std::string& base, const std::string& reference) {
    if (reference.empty() || IsHttp(reference) || reference.rfind("file://", 0) == 0)
        return reference;
    // A colon counts as a scheme when it comes before the first slash; with no slash, find gives
    // npos, the largest value, so "mailto:x" qualifies too. The position must be above 1 so that a
    // drive letter, as in "C:/a.bmp", is not taken for a scheme.
    if (reference.find(':') != std::string::npos && reference.find(':') < reference.find('/') &&
        reference.find(':') > 1)
        return {};  // another scheme (data:, javascript:, mailto:): nothing to fetch
    if (IsHttp(base)) {
        const size_t hostStart = base.find("//") + 2;
        // With no slash after the host, find gives npos and min turns it into the end of the
        // string, leaving an empty path.
        const size_t pathStart = std::min(base.find('/', hostStart), base.size());
        // A reference with its own host takes just the scheme from the base: "http:" and
        // "//host/a.png" are joined.
        if (reference.rfind("//", 0) == 0)
            return base.substr(0, hostStart - 2) + reference;
        if (reference[0] == '/')
            return base.substr(0, pathStart) + reference;
        std::string path = base.substr(pathStart);
        // The query goes first, so that a slash inside it is not taken for the end of the folder.
        path = path.substr(0, path.find_first_of("?#"));
        return base.substr(0, pathStart) + path.substr(0, path.rfind('/') + 1) + (path.empty() ? "/" : "") + reference;
    }
    // From here on the base is a local path. A rooted reference or one with a drive letter stands
    // on its own.
    if (reference[0] == '/' || reference[0] == '\\' || (reference.size() > 1 && reference[1] == ':'))
        return reference;
    std::string folder = base.substr(0, base.find_first_of("?#"));
    const size_t slash = folder.find_last_of("/\\");
    // A base without any slash has no folder, and the reference is then used as it is.
    folder = slash == std::string::npos ? std::string() : folder.substr(0, slash + 1);
    return folder + reference;
}

// The container litehtml calls back while it parses, lays out and draws. The document keeps a
// plain pointer to it, so the State must stay at one address and outlive the document.
struct BrowserPage::State final : litehtml::document_container {
    // Called without a null check by load_image and import_css, so it must be set before a
    // document is created.
    Fetch fetch = nullptr;
    // Starts as the page's own address; set_base_url can replace it, after which relative
    // references follow the new one.
    std::string base;
    std::string title;
    // Holds the master style sheet. It is declared before the document, so it is also destroyed
    // after it.
    litehtml::context context;
    std::shared_ptr<litehtml::document> document;
    // Keyed by resolved address, so two spellings that resolve alike share one bitmap.
    std::map<std::string, Image> images;
    // A stack: set_clip pushes, del_clip pops, and BeginDraw applies all the entries together.
    std::vector<litehtml::position> clips;
    HDC measure = nullptr;  // a memory DC for text metrics
    // The viewport, zero until Layout stores it. litehtml reads it back through get_client_rect
    // and get_media_features.
    int width = 0;
    int height = 0;

    State() { measure = CreateCompatibleDC(nullptr); }
    ~State() {
        // The document goes first: dropping it hands its fonts back through delete_font, which
        // needs this object still whole.
        document.reset();
        for (auto& [name, image] : images)
            DeleteObject(image.bitmap);
        DeleteDC(measure);
    }

    // Fonts.
    litehtml::uint_ptr create_font(const litehtml::tchar_t* faceName, int size, int weight, litehtml::font_style italic,
                                   unsigned int decoration, litehtml::font_metrics* metrics) override {
        const std::u16string face = FaceOf(faceName);
        // A negative height asks GDI for the character height, which is what a CSS font size
        // means; a positive one would ask for the taller cell.
        HFONT font = CreateFontW(-size, 0, 0, 0, weight, italic == litehtml::fontStyleItalic,
                                 (decoration & litehtml::font_decoration_underline) != 0,
                                 (decoration & litehtml::font_decoration_linethrough) != 0, DEFAULT_CHARSET, 0, 0, 0, 0,
                                 face.c_str());
        if (metrics) {
            HGDIOBJ old = SelectObject(measure, font);
            TEXTMETRICW tm{};
            GetTextMetricsW(measure, &tm);
            SIZE x{};
            GetTextExtentPoint32W(measure, u"x", 1, &x);
            // The font must not stay selected in the shared DC, because GDI does not delete an
            // object that is in use.
            SelectObject(measure, old);
            metrics->ascent = tm.tmAscent;
            metrics->descent = tm.tmDescent;
            metrics->height = tm.tmHeight;
            // An estimate of half the ascent, so 14 gives 7; the floor of 1 keeps tiny fonts from
            // reporting zero.
            metrics->x_height = std::max<int>(1, tm.tmAscent / 2);
            // Asks for spaces to be drawn too when the font has a line under or through it;
            // otherwise the line would break between words.
            metrics->draw_spaces =
                (decoration & (litehtml::font_decoration_underline | litehtml::font_decoration_linethrough)) != 0;
        }
        // The handle now belongs to the document, which gives it back through delete_font.
        return reinterpret_cast<litehtml::uint_ptr>(font);
    }
    void delete_font(litehtml::uint_ptr font) override { DeleteObject(reinterpret_cast<HFONT>(font)); }
    int text_width(const litehtml::tchar_t* text, litehtml::uint_ptr font) override {
        const std::u16string units = Utf16(text);
        // Layout has no target DC, so widths are taken on the memory DC, with the same font and
        // the same UTF-16 conversion that draw_text uses.
        HGDIOBJ old = SelectObject(measure, reinterpret_cast<HFONT>(font));
        SIZE size{};
        GetTextExtentPoint32W(measure, units.c_str(), int(units.size()), &size);
        SelectObject(measure, old);
        return size.cx;
    }
    void draw_text(litehtml::uint_ptr hdc, const litehtml::tchar_t* text, litehtml::uint_ptr font,
                   litehtml::web_color colour, const litehtml::position& at) override {
        HDC dc = reinterpret_cast<HDC>(hdc);
        const int saved = BeginDraw(dc);
        const std::u16string units = Utf16(text);
        HGDIOBJ old = SelectObject(dc, reinterpret_cast<HFONT>(font));
        SetBkMode(dc, TRANSPARENT);
        SetTextColor(dc, ColourOf(colour));
        TextOutW(dc, at.x, at.y, units.c_str(), int(units.size()));
        SelectObject(dc, old);
        RestoreDC(dc, saved);
    }
    // Multiplies before dividing to keep precision, then drops the fraction: 12 pt gives 16 px, 10
    // pt gives 13.
    int pt_to_px(int pt) const override { return pt * 96 / 72; }
    int get_default_font_size() const override { return kDefaultFontSize; }
    const litehtml::tchar_t* get_default_font_name() const override { return kDefaultFace; }

    // Boxes.
    void draw_list_marker(litehtml::uint_ptr hdc, const litehtml::list_marker& marker) override {
        HDC dc = reinterpret_cast<HDC>(hdc);
        const int saved = BeginDraw(dc);
        const litehtml::position& p = marker.pos;
        const int top = p.y;
        HBRUSH brush = CreateSolidBrush(ColourOf(marker.color));
        // Numbers are text in the marker's own font. They end at the right edge of the marker box,
        // so "9." and "10." line up at the dot, and are centred on its height: a box 20 high with
        // text 16 high starts 2 below the top.
        if (marker.marker_type == litehtml::list_style_type_decimal) {
            const std::string number = std::to_string(marker.index) + ".";
            const std::u16string units = Utf16(number.c_str());
            HGDIOBJ old = SelectObject(dc, reinterpret_cast<HFONT>(marker.font));
            SIZE size{};
            GetTextExtentPoint32W(dc, units.c_str(), int(units.size()), &size);
            SetBkMode(dc, TRANSPARENT);
            SetTextColor(dc, ColourOf(marker.color));
            TextOutW(dc, p.x + p.width - size.cx, top + p.height / 2 - size.cy / 2, units.c_str(), int(units.size()));
            SelectObject(dc, old);
        } else if (marker.marker_type == litehtml::list_style_type_square) {
            const RECT box{p.x, top, p.x + p.width, top + p.height};
            FillRect(dc, &box, brush);
        } else if (marker.marker_type != litehtml::list_style_type_none) {
            // An elliptic region leaves out its right and bottom edges, hence the extra 1. Styles
            // without a branch of their own also come here and show as a filled disc.
            HRGN disc = CreateEllipticRgn(p.x, top, p.x + p.width + 1, top + p.height + 1);
            if (marker.marker_type == litehtml::list_style_type_circle) {
                // One pixel smaller on each side, so the difference is a thin ring: for x 10 and
                // width 6 the outer shape spans 10 to 17 and the inner one 11 to 16.
                HRGN inner = CreateEllipticRgn(p.x + 1, top + 1, p.x + p.width, top + p.height);
                CombineRgn(disc, disc, inner, RGN_DIFF);
                DeleteObject(inner);
            }
            FillRgn(dc, disc, brush);
            DeleteObject(disc);
        }
        DeleteObject(brush);
        RestoreDC(dc, saved);
    }
    void load_image(const litehtml::tchar_t* src, const litehtml::tchar_t* baseurl, bool) override {
        const std::string address = ResolveAddress(baseurl && *baseurl ? baseurl : base, src ? src : "");
        // An address already in the map is not fetched again, even if its first try failed.
        if (address.empty() || images.count(address))
            return;
        // The entry is made before the fetch, so each early return below leaves a null bitmap
        // behind as the mark of a failed try.
        Image& image = images[address];
        std::string bytes;
        if (!fetch(address, &bytes))
            return;
        const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
        Platform::Picture picture;
        // Looks at the letters in bytes 1 to 3 of the PNG signature. Data without them is tried as
        // BMP, then as JPEG, whatever the address ends in.
        const bool png = bytes.size() > 8 && bytes.compare(1, 3, "PNG") == 0;
        if (!(png ? DecodePngBytes(data, bytes.size(), &picture)
                  : DecodeBmp(data, bytes.size(), &picture) || DecodeJpeg(data, bytes.size(), &picture)))
            return;
        // AlphaBlend takes premultiplied pixels; the other formats are opaque.
        for (uint32_t& pixel : picture.pixels) {
            const uint32_t alpha = png ? pixel >> 24 : 255;
            // Adding 127 rounds to the nearest value: 200 at alpha 128 gives 25727 / 255, so 100.
            // At alpha 255 the colour comes out unchanged.
            const auto scale = [alpha](uint32_t c) { return (c * alpha + 127) / 255; };
            pixel = (alpha << 24) | (scale((pixel >> 16) & 0xFF) << 16) | (scale((pixel >> 8) & 0xFF) << 8) |
                    scale(pixel & 0xFF);
        }
        image.bitmap = BitmapFromPicture(picture);
        image.width = picture.width;
        image.height = picture.height;
    }
    void get_image_size(const litehtml::tchar_t* src, const litehtml::tchar_t* baseurl, litehtml::size& size) override {
        // Resolves the address just as load_image does. An image that is absent or failed reports
        // 0 by 0.
        const Image* image = FindImage(src, baseurl);
        size.width = image ? image->width : 0;
        size.height = image ? image->height : 0;
    }
    void draw_background(litehtml::uint_ptr hdc, const litehtml::background_paint& paint) override {
        HDC dc = reinterpret_cast<HDC>(hdc);
        const int saved = BeginDraw(dc);
        const litehtml::position& clip = paint.clip_box;
        // Tile may start before the box and run past it; this clip cuts off the overhang.
        IntersectClipRect(dc, clip.left(), clip.top(), clip.right(), clip.bottom());
        if (paint.color.alpha > 0)
            FillBox(dc, clip, paint.color);
        const Image* image = paint.image.empty() ? nullptr : FindImage(paint.image.c_str(), paint.baseurl.c_str());
        // The positive size is a must: Tile steps by it, and a step of zero would never end its
        // loops.
        if (image && image->bitmap && paint.image_size.width > 0 && paint.image_size.height > 0)
            Tile(dc, *image, paint);
        RestoreDC(dc, saved);
    }
    void draw_borders(litehtml::uint_ptr hdc, const litehtml::borders& borders, const litehtml::position& box,
                      bool) override {
        HDC dc = reinterpret_cast<HDC>(hdc);
        const int saved = BeginDraw(dc);
        // A page's widths and places may be anything: the strips are worked out in 64 bits and
        // kept to what an int holds.
        using Wide = long long;
        // Every visible style is painted as a plain filled strip.
        const auto side = [&](const litehtml::border& border, Wide left, Wide top, Wide right, Wide bottom) {
            if (border.width <= 0 || border.style == litehtml::border_style_none ||
                border.style == litehtml::border_style_hidden)
                return;
            const auto fit = [](Wide value) {
                return int(std::clamp<Wide>(value, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
            };
            litehtml::position strip(fit(left), fit(top), fit(right - left), fit(bottom - top));
            FillBox(dc, strip, border.color);
        };
        const Wide left = box.left(), top = box.top(), right = box.right(), bottom = box.bottom();
        // The strips run the full length of the box and overlap at the corners, where the left and
        // right ones, painted last, lie on top. The bottom strip is measured upwards: bottom 50
        // and width 3 cover 47 to 50.
        side(borders.top, left, top, right, top + borders.top.width);
        side(borders.bottom, left, bottom - borders.bottom.width, right, bottom);
        side(borders.left, left, top, left + borders.left.width, bottom);
        side(borders.right, right - borders.right.width, top, right, bottom);
        RestoreDC(dc, saved);
    }

    // The document's surroundings.
    void set_caption(const litehtml::tchar_t* caption) override { title = caption ? caption : ""; }
    void set_base_url(const litehtml::tchar_t* url) override {
        if (url && *url)
            base = ResolveAddress(base, url);
    }
    void link(const std::shared_ptr<litehtml::document>&, const litehtml::element::ptr&) override {}
    void on_anchor_click(const litehtml::tchar_t*, const litehtml::element::ptr&) override {}
    void set_cursor(const litehtml::tchar_t*) override {}
    void transform_text(litehtml::tstring& text, litehtml::text_transform transform) override {
        // Changes ASCII letters alone, which leaves the bytes of longer UTF-8 characters intact.
        // Transforms other than upper and lower case leave the text as it is.
        for (char& c : text) {
            if (transform == litehtml::text_transform_uppercase && c >= 'a' && c <= 'z')
                c = char(c - 'a' + 'A');
            else if (transform == litehtml::text_transform_lowercase && c >= 'A' && c <= 'Z')
                c = char(c - 'A' + 'a');
        }
    }
    void import_css(litehtml::tstring& text, const litehtml::tstring& url, litehtml::tstring& baseurl) override {
        // A sheet imported by another sheet is resolved against that sheet's address, otherwise
        // against the page's.
        const std::string address = ResolveAddress(baseurl.empty() ? base : baseurl, url);
        text.clear();
        if (!address.empty() && fetch(address, &text))
            baseurl = address;
    }
    void set_clip(const litehtml::position& clip, const litehtml::border_radiuses&, bool, bool) override {
        // The corner radii are not used; clipping is by plain rectangle.
        clips.push_back(clip);
    }
    void del_clip() override {
        if (!clips.empty())
            clips.pop_back();
    }
    void get_client_rect(litehtml::position& client) const override {
        client = litehtml::position(0, 0, width, height);
    }
    std::shared_ptr<litehtml::element> create_element(const litehtml::tchar_t*, const litehtml::string_map&,
                                                      const std::shared_ptr<litehtml::document>&) override {
        // Null tells litehtml to build its own element for the tag.
        return nullptr;
    }
    void get_media_features(litehtml::media_features& media) const override {
        media.type = litehtml::media_type_screen;
        media.width = width;
        media.height = height;
        // The device is reported as having the size of the viewport, so media queries on either
        // get the same answer.
        media.device_width = width;
        media.device_height = height;
        media.color = 8;
        media.monochrome = 0;
        media.color_index = 256;
        media.resolution = 96;
    }
    void get_language(litehtml::tstring& language, litehtml::tstring& culture) const override {
        language = "en";
        culture.clear();
    }

    // Helpers.
    int BeginDraw(HDC dc) {
        // The caller must pass the returned value to RestoreDC. IntersectClipRect can only narrow
        // the clip, so without that each drawing call would shrink the area left for the next.
        const int saved = SaveDC(dc);
        for (const litehtml::position& clip : clips)
            IntersectClipRect(dc, clip.left(), clip.top(), clip.right(), clip.bottom());
        return saved;
    }
    // Gives null both for an unknown address and for a failed load. The pointer leads into the
    // map, whose entries stay in place when others are added.
    const Image* FindImage(const char* src, const char* baseurl) const {
        const auto found = images.find(ResolveAddress(baseurl && *baseurl ? baseurl : base, src ? src : ""));
        return found == images.end() || !found->second.bitmap ? nullptr : &found->second;
    }
    void FillBox(HDC dc, const litehtml::position& box, const litehtml::web_color& colour) {
        const RECT rect{box.left(), box.top(), box.right(), box.bottom()};
        if (colour.alpha == 255) {
            HBRUSH brush = CreateSolidBrush(ColourOf(colour));
            FillRect(dc, &rect, brush);
            DeleteObject(brush);
            return;
        }
        // A translucent colour: one pixel stretched over the box at the colour's opacity.
        const uint32_t pixel = (uint32_t(colour.red) << 16) | (uint32_t(colour.green) << 8) | colour.blue;
        HBITMAP dot = CreateBitmap(1, 1, 1, 32, &pixel);
        HDC source = CreateCompatibleDC(dc);
        HGDIOBJ old = SelectObject(source, dot);
        // The opacity comes from the constant alpha alone; the last 0 in the blend function means
        // the pixel's own alpha byte is ignored.
        AlphaBlend(dc, rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top, source, 0, 0, 1, 1,
                   BLENDFUNCTION{AC_SRC_OVER, 0, colour.alpha, 0});
        // The bitmap has to leave the DC before it can be deleted.
        SelectObject(source, old);
        DeleteDC(source);
        DeleteObject(dot);
    }
    void Tile(HDC dc, const Image& image, const litehtml::background_paint& paint) {
        // The painted size of one tile, which may differ from the bitmap's own size; AlphaBlend
        // scales between the two. Both must be above zero.
        const int w = paint.image_size.width;
        const int h = paint.image_size.height;
        const litehtml::position& clip = paint.clip_box;
        // litehtml gives the image's place in page coordinates already.
        int startX = paint.position_x;
        int startY = paint.position_y;
        // Without repetition the end lies one tile from the start, so the loops below draw exactly
        // one.
        int endX = startX + w;
        int endY = startY + h;
        const bool repeatX =
            paint.repeat == litehtml::background_repeat_repeat || paint.repeat == litehtml::background_repeat_repeat_x;
        const bool repeatY =
            paint.repeat == litehtml::background_repeat_repeat || paint.repeat == litehtml::background_repeat_repeat_y;
        if (repeatX) {
            // Steps back by whole tiles until one covers the left edge, which keeps the pattern in
            // phase: from 50 with width 20 and the edge at 0 it goes 30, 10, -10.
            while (startX > clip.left())
                startX -= w;
            endX = clip.right();
        }
        if (repeatY) {
            while (startY > clip.top())
                startY -= h;
            endY = clip.bottom();
        }
        HDC source = CreateCompatibleDC(dc);
        HGDIOBJ old = SelectObject(source, image.bitmap);
        for (int y = startY; y < endY; y += h) {
            for (int x = startX; x < endX; x += w)
                AlphaBlend(dc, x, y, w, h, source, 0, 0, image.width, image.height,
                           BLENDFUNCTION{AC_SRC_OVER, 0, 255, AC_SRC_ALPHA});
        }
        SelectObject(source, old);
        DeleteDC(source);
    }
};

BrowserPage::BrowserPage() : m_state(std::make_unique<State>()) {
    // Must come before a document is made, as the document takes its default styles from this
    // context.
    m_state->context.load_master_stylesheet(kMasterCss);
}

// Defined here because destroying the unique_ptr needs the full State type.
BrowserPage::~BrowserPage() = default;

std::unique_ptr<BrowserPage> BrowserPage::Load(const std::string& address, Fetch fetch) {
    std::string html;
    const bool fetched = fetch(address, &html);
    auto page = FromHtml(fetched ? html : std::string(), address, fetch);
    // A failed fetch still gives a page, but one without a document: Loaded is false, the height
    // is 0 and Draw paints plain white.
    if (!fetched)
        page->m_state->document.reset();
    return page;
}

std::unique_ptr<BrowserPage> BrowserPage::FromHtml(const std::string& html, const std::string& base, Fetch fetch) {
    std::unique_ptr<BrowserPage> page(new BrowserPage);
    State& state = *page->m_state;
    // The fetch and base must be in place before the document is created, since parsing can
    // already call back for style sheets and images.
    state.fetch = fetch;
    state.base = base;
    // The text is passed as a C string, so it ends at the first zero byte.
    state.document = litehtml::document::createFromUTF8(html.c_str(), &state, &state.context);
    return page;
}

bool BrowserPage::Loaded() const {
    return m_state->document != nullptr;
}

const std::string& BrowserPage::Title() const {
    return m_state->title;
}

int BrowserPage::Layout(int width, int height) {
    // Stored before anything else, because media_changed below reads the size back through
    // get_media_features.
    m_state->width = width;
    m_state->height = height;
    if (!m_state->document)
        return 0;
    // Media queries are matched again before rendering, so the layout uses the styles that fit the
    // new size.
    m_state->document->media_changed();
    // Layout gets a width of at least 1, even for a window shrunk to nothing.
    m_state->document->render(std::max(width, 1));
    return m_state->document->height();
}

int BrowserPage::Height() const {
    return m_state->document ? m_state->document->height() : 0;
}

void BrowserPage::Draw(HDC dc, int scrollY, const RECT& area) {
    HBRUSH white = CreateSolidBrush(RGB(255, 255, 255));
    // Painted before the document test, so an unloaded page still clears its area.
    FillRect(dc, &area, white);
    DeleteObject(white);
    if (!m_state->document)
        return;
    const litehtml::position clip(area.left, area.top, area.right - area.left, area.bottom - area.top);
    // Moves the page up by the scroll distance: with scrollY 100, page row 100 lands on row 0 of
    // the DC. The clip is in DC coordinates and lets litehtml pass over what falls outside the
    // area. Layout must have run first, as drawing uses the positions it worked out.
    m_state->document->draw(reinterpret_cast<litehtml::uint_ptr>(dc), 0, -scrollY, &clip);
}

}  // namespace Platform
