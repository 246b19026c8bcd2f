#pragma once
// The base of the windows that hear the launcher's broadcasts (Listeners.h keeps their handles).
class CListener {
public:
    virtual ~CListener() = default;
};
