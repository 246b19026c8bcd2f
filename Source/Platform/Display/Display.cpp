// The X display: one connection, an event thread that turns X input into posted Windows
// messages, and shared-memory images that the UI threads put into their windows' X windows.
#include "Platform/Display/Display.h"

#include "Platform/Window/LayeredWindow.h"
#include "Platform/File/Path.h"
#include "Platform/Gdi/Surface.h"
#include "Platform/Process/Thread.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/shape.h>
#include <X11/keysym.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "Platform/Process/Thread.h"

namespace Platform {
bool WindowPictureParts(HWND window, const Surface** surface, bool* hasRegion, const Region** region,
                        std::vector<std::pair<HWND, POINT>>* children);
}  // namespace Platform

namespace {

struct Shown {
    ::Window xWindow = 0;
    XImage* image = nullptr;
    XShmSegmentInfo shm{};
    bool shared = false;
    RECT rect{};
    Platform::Region shape;
    bool shaped = false;
    std::vector<uint32_t> last;  // what was put, to put only changes
    BYTE alpha = 255;            // a layered window's constant alpha, as the window's opacity
    bool iconic = false;         // unmapped while the window is minimized
    std::string name;            // the window's text, as the X window's name
};

struct Connection {
    std::mutex lock;  // the windows map; Xlib's own lock guards the connection
    Display* display = nullptr;
    bool shm = false;
    std::map<HWND, Shown> windows;
    std::map<::Window, HWND> byXWindow;
    std::atomic<bool> lost{false};  // the server went away: windows stay off-screen from then on
    std::atomic<bool> closing{false};
    std::thread events;
};

std::atomic<unsigned> g_changes{1};

constexpr char kActivateAtom[] = "_HX_ACTIVATE";

int IgnoreErrors(Display*, XErrorEvent*) {
    return 0;  // a shared-memory attach refused falls back to plain images
}

int QuietLoss(Display*) {
    return 0;  // ServerLost, called next, keeps the process
}

void ServerLost(Display*, void* connection) {
    static_cast<std::atomic<bool>*>(connection)->store(true);  // instead of ending the process
}

void ReadEvents(Connection* connection);

Connection* Open() {
    const char* name = std::getenv("DISPLAY");
    if (!name || !*name) {
        return nullptr;
    }
    XInitThreads();
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        return nullptr;
    }
    auto* connection = new Connection;  // lives for the process, as the windows it shows may
    connection->display = display;
    connection->shm = XShmQueryExtension(display) != 0;
    XSetErrorHandler(IgnoreErrors);
    XSetIOErrorHandler(QuietLoss);
    XSetIOErrorExitHandler(display, ServerLost, &connection->lost);
    connection->events = std::thread(ReadEvents, connection);
    return connection;
}

// A process that found no server looks again at its next call, so a display named later is
// used; once connected it keeps that connection.
Connection* Opened() {
    static std::atomic<Connection*> connection{nullptr};
    static std::mutex opening;
    if (Connection* open = connection.load(std::memory_order_acquire))
        return open;
    std::lock_guard<std::mutex> hold(opening);
    if (!connection.load(std::memory_order_relaxed))
        connection.store(Open(), std::memory_order_release);
    return connection.load(std::memory_order_relaxed);
}

Connection* Get() {
    Connection* connection = Opened();
    return connection && !connection->lost && !connection->closing ? connection : nullptr;
}

WPARAM KeysOf(unsigned state) {
    WPARAM keys = 0;
    keys |= (state & Button1Mask) ? MK_LBUTTON : 0;
    keys |= (state & Button3Mask) ? MK_RBUTTON : 0;
    keys |= (state & ShiftMask) ? MK_SHIFT : 0;
    keys |= (state & ControlMask) ? MK_CONTROL : 0;
    return keys;
}

// The virtual key of an X key symbol (letters and digits are their upper-case characters).
WPARAM VirtualKey(KeySym symbol) {
    if (symbol >= XK_a && symbol <= XK_z) {
        return WPARAM('A' + (symbol - XK_a));
    }
    if ((symbol >= XK_A && symbol <= XK_Z) || (symbol >= XK_0 && symbol <= XK_9) || symbol == XK_space) {
        return WPARAM(symbol);
    }
    switch (symbol) {
    case XK_Return:
        return 0x0D;
    case XK_Escape:
        return 0x1B;
    case XK_BackSpace:
        return 0x08;
    case XK_Tab:
        return 0x09;
    case XK_Left:
        return 0x25;
    case XK_Up:
        return 0x26;
    case XK_Right:
        return 0x27;
    case XK_Down:
        return 0x28;
    default:
        return 0;
    }
}

// Another process asked for one of this process's windows to come forward (a second start of a
// program that runs once): restored when minimized, and raised.
void Activate(Connection* connection, ::Window xWindow) {
    HWND window = nullptr;
    {
        std::lock_guard<std::mutex> hold(connection->lock);
        auto found = connection->byXWindow.find(xWindow);
        if (found != connection->byXWindow.end())
            window = found->second;
    }
    if (!window)
        return;
    (void)PostMessageW(window, WM_SYSCOMMAND, SC_RESTORE, 0);
    XLockDisplay(connection->display);
    XRaiseWindow(connection->display, xWindow);
    XFlush(connection->display);
    XUnlockDisplay(connection->display);
}

void ReadEvents(Connection* connection) {
    Display* display = connection->display;
    while (!connection->lost && !connection->closing) {
        // Only this thread takes events, so nothing comes between the two calls.
        const bool pending = XPending(display) > 0;
        XEvent event{};
        if (pending) {
            XNextEvent(display, &event);
        }
        if (!pending) {
            pollfd fd{ConnectionNumber(display), POLLIN, 0};
            (void)poll(&fd, 1, 100);  // a timeout only reads again
            continue;
        }
        switch (event.type) {
        case ButtonPress:
        case ButtonRelease: {
            const XButtonEvent& button = event.xbutton;
            UINT message = 0;
            if (button.button == Button1) {
                message = event.type == ButtonPress ? WM_LBUTTONDOWN : WM_LBUTTONUP;
            } else if (button.button == Button3) {
                message = event.type == ButtonPress ? WM_RBUTTONDOWN : WM_RBUTTONUP;
            }
            if (message) {
                Platform::InjectMouse(message, POINT{button.x_root, button.y_root}, KeysOf(button.state));
            }
            break;
        }
        case MotionNotify:
            Platform::InjectMouse(WM_MOUSEMOVE, POINT{event.xmotion.x_root, event.xmotion.y_root},
                                  KeysOf(event.xmotion.state));
            break;
        case KeyPress:
        case KeyRelease: {
            const KeySym symbol = XLookupKeysym(&event.xkey, 0);
            if (const WPARAM key = VirtualKey(symbol)) {
                Platform::InjectKey(event.type == KeyPress ? WM_KEYDOWN : WM_KEYUP, key, 1);
            }
            break;
        }
        case Expose: {
            HWND exposed = nullptr;
            {
                std::lock_guard<std::mutex> hold(connection->lock);
                auto found = connection->byXWindow.find(event.xexpose.window);
                if (found != connection->byXWindow.end()) {
                    connection->windows[found->second].last.clear();  // put the whole picture again
                    exposed = found->second;
                }
            }
            if (exposed) {
                Platform::NoteWindowChanged();
                // The server filled what a closed window left with black: the window's thread may
                // wait for a message with nothing to do, so it is given one to present again.
                (void)PostMessageW(exposed, WM_NULL, 0, 0);
            }
            break;
        }
        case ClientMessage:
            if (event.xclient.message_type == XInternAtom(display, kActivateAtom, False))
                Activate(connection, event.xclient.window);
            break;
        default:
            break;
        }
    }
}

void FreeImage(Display* display, Shown& shown) {
    if (!shown.image) {
        return;
    }
    if (shown.shared) {
        XShmDetach(display, &shown.shm);
        XDestroyImage(shown.image);
        shmdt(shown.shm.shmaddr);
    } else {
        XDestroyImage(shown.image);  // frees the pixels too
    }
    shown.image = nullptr;
}

// Connection lock and display lock held.
bool MakeImage(Connection& connection, Shown& shown, int width, int height) {
    Display* display = connection.display;
    FreeImage(display, shown);
    Visual* visual = DefaultVisual(display, DefaultScreen(display));
    const int depth = DefaultDepth(display, DefaultScreen(display));
    if (connection.shm) {
        shown.image = XShmCreateImage(display, visual, unsigned(depth), ZPixmap, nullptr, &shown.shm, unsigned(width),
                                      unsigned(height));
        if (shown.image) {
            shown.shm.shmid =
                shmget(IPC_PRIVATE, size_t(shown.image->bytes_per_line) * size_t(height), IPC_CREAT | 0600);
            shown.shm.shmaddr = shown.image->data = static_cast<char*>(shmat(shown.shm.shmid, nullptr, 0));
            shown.shm.readOnly = False;
            const bool attached = shown.shm.shmaddr != reinterpret_cast<char*>(-1) && XShmAttach(display, &shown.shm);
            XSync(display, False);
            shmctl(shown.shm.shmid, IPC_RMID, nullptr);  // gone once both sides detach
            if (attached) {
                shown.shared = true;
                return true;
            }
            if (shown.shm.shmaddr != reinterpret_cast<char*>(-1)) {
                shmdt(shown.shm.shmaddr);
            }
            shown.image->data = nullptr;
            XDestroyImage(shown.image);
            shown.image = nullptr;
        }
    }
    char* pixels = static_cast<char*>(std::calloc(size_t(width) * size_t(height), 4));
    shown.image =
        XCreateImage(display, visual, unsigned(depth), ZPixmap, 0, pixels, unsigned(width), unsigned(height), 32, 0);
    shown.shared = false;
    return shown.image != nullptr;
}

void Hide(Connection& connection, HWND window) {
    auto found = connection.windows.find(window);
    if (found == connection.windows.end()) {
        return;
    }
    XLockDisplay(connection.display);
    FreeImage(connection.display, found->second);
    XDestroyWindow(connection.display, found->second.xWindow);
    XFlush(connection.display);
    XUnlockDisplay(connection.display);
    connection.byXWindow.erase(found->second.xWindow);
    connection.windows.erase(found);
}

// Connection lock held. A window minimized before it was ever shown gets no X window yet.
void Iconify(Connection& connection, HWND window) {
    auto found = connection.windows.find(window);
    if (found == connection.windows.end() || found->second.iconic) {
        return;
    }
    XLockDisplay(connection.display);
    XUnmapWindow(connection.display, found->second.xWindow);
    XFlush(connection.display);
    XUnlockDisplay(connection.display);
    found->second.iconic = true;
}

// Whether a compositing manager runs on the screen: it applies a window's opacity itself.
bool Composited(Display* display) {
    const std::string selection = "_NET_WM_CM_S" + std::to_string(DefaultScreen(display));
    return XGetSelectionOwner(display, XInternAtom(display, selection.c_str(), False)) != None;
}

// What the server shows at a screen point from the windows below one (bottom first): the top one
// there, or the black root.
uint32_t PixelBelow(const Connection& connection, const std::vector<HWND>& below, int32_t x, int32_t y) {
    for (auto window = below.rbegin(); window != below.rend(); ++window) {
        const auto found = connection.windows.find(*window);
        if (found == connection.windows.end())
            continue;
        const Shown& shown = found->second;
        const int32_t width = shown.rect.right - shown.rect.left;
        const int32_t height = shown.rect.bottom - shown.rect.top;
        const int32_t column = x - shown.rect.left;
        const int32_t row = y - shown.rect.top;
        if (shown.iconic || column < 0 || row < 0 || column >= width || row >= height ||
            shown.last.size() != size_t(width) * size_t(height) || (shown.shaped && !shown.shape.Contains(column, row)))
            continue;
        return shown.last[size_t(row) * size_t(width) + size_t(column)];
    }
    return 0;
}

// Without a compositor the server shows a half-transparent window opaque: its picture is laid
// over what the windows below it show, as Windows composes a layered window.
void Compose(const Connection& connection, const std::vector<HWND>& below, const RECT& rect, BYTE alpha,
             Platform::Picture& picture) {
    const uint32_t over = alpha;
    const uint32_t under = 255 - over;
    for (int32_t row = 0; row < picture.height; ++row) {
        for (int32_t column = 0; column < picture.width; ++column) {
            uint32_t& pixel = picture.pixels[size_t(row) * size_t(picture.width) + size_t(column)];
            const uint32_t back = PixelBelow(connection, below, rect.left + column, rect.top + row);
            uint32_t mixed = 0xFF000000u;
            for (int shift = 0; shift < 24; shift += 8)
                mixed |= ((((pixel >> shift) & 0xFF) * over + ((back >> shift) & 0xFF) * under + 127) / 255) << shift;
            pixel = mixed;
        }
    }
}

// The X window's name is the window's text, so that other programs find it by its title.
void Name(Display* display, Shown& shown, HWND window) {
    WCHAR text[256] = {};
    (void)GetWindowTextW(window, text, 256);
    const std::string name = Platform::ToUtf8(Platform::WideString(text));
    if (name == shown.name)
        return;
    shown.name = name;
    XChangeProperty(display, shown.xWindow, XInternAtom(display, "_NET_WM_NAME", False),
                    XInternAtom(display, "UTF8_STRING", False), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(name.data()), int(name.size()));
    XStoreName(display, shown.xWindow, name.c_str());
}

// Connection lock held; `below` are the windows presented before this one in the pass.
void Present(Connection& connection, HWND window, const std::vector<HWND>& below) {
    Display* display = connection.display;
    Platform::Picture picture;
    RECT rect;
    if (!Platform::CaptureWindow(window, &picture) || !GetWindowRect(window, &rect) || picture.width == 0 ||
        picture.height == 0) {
        return;
    }
    const Platform::Surface* surface = nullptr;
    const Platform::Region* region = nullptr;
    bool hasRegion = false;
    std::vector<std::pair<HWND, POINT>> children;
    (void)Platform::WindowPictureParts(window, &surface, &hasRegion, &region,
                                       &children);  // the window was just captured
    Shown& shown = connection.windows[window];
    XLockDisplay(display);
    if (!shown.xWindow) {
        XSetWindowAttributes attributes{};
        attributes.override_redirect = True;
        attributes.background_pixel = 0;
        attributes.event_mask =
            ButtonPressMask | ButtonReleaseMask | PointerMotionMask | KeyPressMask | KeyReleaseMask | ExposureMask;
        shown.xWindow = XCreateWindow(display, DefaultRootWindow(display), rect.left, rect.top, unsigned(picture.width),
                                      unsigned(picture.height), 0, CopyFromParent, InputOutput, CopyFromParent,
                                      CWOverrideRedirect | CWBackPixel | CWEventMask, &attributes);
        connection.byXWindow[shown.xWindow] = window;
        XMapRaised(display, shown.xWindow);
    } else if (!EqualRect(&rect, &shown.rect)) {
        XMoveResizeWindow(display, shown.xWindow, rect.left, rect.top, unsigned(picture.width),
                          unsigned(picture.height));
    }
    if (shown.iconic) {
        XMapRaised(display, shown.xWindow);
        shown.iconic = false;
        shown.last.clear();
    }
    if (!shown.image || shown.image->width != picture.width || shown.image->height != picture.height) {
        shown.last.clear();
        if (!MakeImage(connection, shown, picture.width, picture.height)) {
            XUnlockDisplay(display);
            return;
        }
    }
    if (hasRegion != shown.shaped || (hasRegion && !(*region == shown.shape))) {
        if (hasRegion) {
            std::vector<XRectangle> rects;
            for (const auto& [xs, ys] : region->Rects()) {
                rects.push_back(XRectangle{short(xs.left), short(ys.left),
                                           static_cast<unsigned short>(xs.right - xs.left),
                                           static_cast<unsigned short>(ys.right - ys.left)});
            }
            XShapeCombineRectangles(display, shown.xWindow, ShapeBounding, 0, 0, rects.data(), int(rects.size()),
                                    ShapeSet, YXBanded);
        } else {
            XShapeCombineMask(display, shown.xWindow, ShapeBounding, 0, 0, None, ShapeSet);
        }
        shown.shaped = hasRegion;
        shown.shape = hasRegion ? *region : Platform::Region();
    }
    Name(display, shown, window);
    const BYTE alpha = Platform::LayeredWindowAlpha(window);
    const bool composited = Composited(display);
    if (alpha != 255 && !composited)
        Compose(connection, below, rect, alpha, picture);
    const BYTE opacity = composited ? alpha : 255;
    if (opacity != shown.alpha) {
        const Atom opacity = XInternAtom(display, "_NET_WM_WINDOW_OPACITY", False);
        const unsigned long value = 0x01010101ul * opacity;  // the compositor applies it
        if (opacity == 255) {
            XDeleteProperty(display, shown.xWindow, opacity);
        } else {
            XChangeProperty(display, shown.xWindow, opacity, XA_CARDINAL, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(&value), 1);
        }
        shown.alpha = opacity;
    }
    shown.rect = rect;
    if (shown.last != picture.pixels) {
        for (int32_t y = 0; y < picture.height; ++y) {
            std::memcpy(shown.image->data + y * shown.image->bytes_per_line,
                        &picture.pixels[size_t(y) * size_t(picture.width)], size_t(picture.width) * 4);
        }
        GC gc = DefaultGC(display, DefaultScreen(display));
        if (shown.shared) {
            XShmPutImage(display, shown.xWindow, gc, shown.image, 0, 0, 0, 0, unsigned(picture.width),
                         unsigned(picture.height), False);
        } else {
            XPutImage(display, shown.xWindow, gc, shown.image, 0, 0, 0, 0, unsigned(picture.width),
                      unsigned(picture.height));
        }
        XSync(display, False);  // the shared pixels are the server's until it has put them
        shown.last = std::move(picture.pixels);
    }
    XUnlockDisplay(display);
}

}  // namespace

bool Platform::DisplayScreenSize(int* width, int* height) {
    Connection* connection = Get();
    if (!connection) {
        return false;
    }
    XLockDisplay(connection->display);
    const int screen = DefaultScreen(connection->display);
    *width = DisplayWidth(connection->display, screen);
    *height = DisplayHeight(connection->display, screen);
    XUnlockDisplay(connection->display);
    return true;
}

bool Platform::DisplayActive() {
    return Get() != nullptr;
}

void Platform::NoteWindowChanged() {
    ++g_changes;
}

bool Platform::PresentWindows() {
    // Presenting captures windows, and a capture that paints asks for a present again while this
    // one holds the connection's lock: the next present shows that drawing.
    thread_local bool presenting = false;
    thread_local unsigned presented = 0;
    const unsigned changes = g_changes.load();
    if (presenting || changes == presented) {
        return false;
    }
    presented = changes;
    Connection* connection = Get();
    if (!connection) {
        return false;
    }
    std::vector<HWND> windows;
    TopLevelWindows(&windows);
    const DWORD self = GetCurrentThreadId();
    presenting = true;
    std::lock_guard<std::mutex> hold(connection->lock);
    std::vector<HWND> gone;
    for (auto& [window, shown] : connection->windows) {
        if (!IsWindow(window) || (WindowThread(window) == self && !IsWindowVisible(window))) {
            gone.push_back(window);
        }
    }
    for (HWND window : gone) {
        Hide(*connection, window);
    }
    // Back to front: windows mapped in one pass are raised in turn, so they stack as they do here.
    std::vector<HWND> below;
    for (auto window = windows.rbegin(); window != windows.rend(); ++window) {
        if (WindowThread(*window) == self && IsWindowVisible(*window)) {
            if (IsIconic(*window)) {
                Iconify(*connection, *window);
            } else {
                Present(*connection, *window, below);
                below.push_back(*window);
            }
        }
    }
    presenting = false;
    return true;
}

unsigned long Platform::DisplayWindowOf(HWND window) {
    Connection* connection = Get();
    if (!connection) {
        return 0;
    }
    std::lock_guard<std::mutex> hold(connection->lock);
    auto found = connection->windows.find(window);
    return found == connection->windows.end() ? 0 : found->second.xWindow;
}

namespace {

// Reads a rectangle of an X window (0: the screen's root; a width below 0: the whole window)
// through a connection of its own: what the server holds, not what this side last put.
bool ReadXWindow(::Window xWindow, int x, int y, int width, int height, Platform::Picture* picture) {
    Display* reader = XOpenDisplay(nullptr);
    if (!reader) {
        return false;
    }
    if (!xWindow) {
        xWindow = DefaultRootWindow(reader);
    }
    XWindowAttributes attributes{};
    bool read = false;
    if (XGetWindowAttributes(reader, xWindow, &attributes)) {
        if (width < 0) {
            width = attributes.width;
            height = attributes.height;
        }
        XImage* image = width > 0 && height > 0
                            ? XGetImage(reader, xWindow, x, y, unsigned(width), unsigned(height), AllPlanes, ZPixmap)
                            : nullptr;
        if (image) {
            picture->width = width;
            picture->height = height;
            picture->pixels.resize(size_t(width) * size_t(height));
            for (int row = 0; row < height; ++row) {
                for (int column = 0; column < width; ++column) {
                    picture->pixels[size_t(row) * size_t(width) + size_t(column)] =
                        uint32_t(XGetPixel(image, column, row)) | 0xFF000000u;
                }
            }
            XDestroyImage(image);
            read = true;
        }
    }
    XCloseDisplay(reader);
    return read;
}

}  // namespace

bool Platform::ReadDisplayWindow(HWND window, Picture* picture) {
    const unsigned long xWindow = DisplayWindowOf(window);
    if (!xWindow || !picture) {
        return false;
    }
    return ReadXWindow(xWindow, 0, 0, -1, -1, picture);
}

bool Platform::ReadDisplayArea(const RECT& area, Picture* picture) {
    if (!Get() || !picture) {
        return false;
    }
    return ReadXWindow(0, area.left, area.top, area.right - area.left, area.bottom - area.top, picture);
}

bool Platform::DisplayWindowMapped(HWND window) {
    const unsigned long xWindow = DisplayWindowOf(window);
    if (!xWindow) {
        return false;
    }
    Display* reader = XOpenDisplay(nullptr);  // what the server holds
    if (!reader) {
        return false;
    }
    XWindowAttributes attributes{};
    const bool mapped = XGetWindowAttributes(reader, xWindow, &attributes) && attributes.map_state != IsUnmapped;
    XCloseDisplay(reader);
    return mapped;
}

bool Platform::ActivateDisplayWindowNamed(const std::string& title) {
    Connection* connection = Get();
    if (!connection || title.empty())
        return false;
    Display* display = XOpenDisplay(nullptr);  // the other program's windows, as the server has them
    if (!display)
        return false;
    const Atom nameAtom = XInternAtom(display, "_NET_WM_NAME", False);
    ::Window root = 0, parent = 0;
    ::Window* children = nullptr;
    unsigned count = 0;
    ::Window target = 0;
    if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) {
        std::lock_guard<std::mutex> hold(connection->lock);
        for (unsigned i = 0; i < count && !target; ++i) {
            if (connection->byXWindow.count(children[i]))
                continue;  // this process's own
            Atom type = 0;
            int format = 0;
            unsigned long items = 0, left = 0;
            unsigned char* value = nullptr;
            if (XGetWindowProperty(display, children[i], nameAtom, 0, 1024, False, AnyPropertyType, &type, &format,
                                   &items, &left, &value) == Success &&
                value) {
                if (format == 8 && std::string(reinterpret_cast<const char*>(value), items) == title)
                    target = children[i];
                XFree(value);
            }
        }
        XFree(children);
    }
    if (target) {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = target;
        event.xclient.message_type = XInternAtom(display, kActivateAtom, False);
        event.xclient.format = 32;
        (void)XSendEvent(display, target, False, NoEventMask, &event);  // to the window's creator
        XSync(display, False);
    }
    XCloseDisplay(display);
    return target != 0;
}

void Platform::CloseDisplay() {
    Connection* connection = Opened();
    if (!connection || connection->closing.exchange(true)) {
        return;
    }
    connection->events.join();
    std::lock_guard<std::mutex> hold(connection->lock);
    while (!connection->windows.empty()) {
        Hide(*connection, connection->windows.begin()->first);
    }
    XCloseDisplay(connection->display);
}
