#pragma once
// The installer's one progress window, as far as the channel client uses it: the installer's
// progress dialog implements it and registers itself while it exists.
#include <atomic>

class ProgressDialog {
public:
    // A visible window is hidden (SW_HIDE); a hidden one is shown (SW_SHOW), made the foreground
    // window and given the keyboard focus. Acts directly on the calling thread.
    virtual void ToggleVisible() = 0;

    // The registered window, or null while there is none.
    static ProgressDialog* Get() { return s_instance.load(); }
    // Registers the window (null: none).
    static void Set(ProgressDialog* dialog) { s_instance.store(dialog); }

protected:
    ~ProgressDialog() = default;

private:
    static inline std::atomic<ProgressDialog*> s_instance{nullptr};
};
