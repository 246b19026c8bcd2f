/*
 * Sends message boxes to one process-wide handler, held in an atomic pointer so that it can be
 * swapped while other threads use it. The pointer is never null, so MessageBox calls it unchecked.
 */
#include "Framework/MessageBox.h"

#include <atomic>
#include <cstdio>

namespace Framework {

namespace {

int WriteToStandardError(HWND, const std::string& text, const std::string& caption, uint32_t type) {
    std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
    // The low four bits select the buttons: 0x34 (yes/no with a warning icon) gives 4, hence
    // IDYES.
    return (type & 0xF) == MB_YESNO ? IDYES : IDOK;
}

std::atomic<MessageBoxHandler>& Handler() {
    static std::atomic<MessageBoxHandler> handler{&WriteToStandardError};
    return handler;
}

}  // namespace

int MessageBox(HWND owner, const std::string& text, const std::string& caption, uint32_t type) {
    return Handler().load()(owner, text, caption, type);
}

MessageBoxHandler SetMessageBoxHandler(MessageBoxHandler handler) {
    return Handler().exchange(handler ? handler : &WriteToStandardError);
}

}  // namespace Framework
