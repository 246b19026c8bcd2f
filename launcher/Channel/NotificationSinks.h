#pragma once
// What the launcher's main window hears from the channel server: the patch as a whole, the
// downloader program and the updater. Called on the channel's receive threads and the monitor
// thread, so an implementation only stores figures and posts window messages. The message
// operations return the status of the reply to the tool.
#include <cstdint>

#include "Platform/Core/Types.h"
#include "Shared/CommChannel/CommMessage.h"

class Communicator;

class PatchNotificationSink {
public:
    virtual ~PatchNotificationSink() = default;
    virtual void CancelPatch() = 0;
    // 1000 (the downloader) or 1001 (the updater) registered.
    virtual void OnClientRegistered(uint32_t id) = 0;
};

class DownloaderNotificationSink {
public:
    virtual ~DownloaderNotificationSink() = default;
    virtual int32_t OnDownloaderFinished(const CommMessageHeader& message, Communicator& communicator) = 0;
    virtual int32_t OnDownloaderProgress(const CommMessageHeader& message, Communicator& communicator) = 0;
    virtual int32_t OnDownloaderStateChange(const CommMessageHeader& message, Communicator& communicator) = 0;
    virtual HWND GetOwnerWindow() = 0;
};

class UpdaterNotificationSink {
public:
    virtual ~UpdaterNotificationSink() = default;
    virtual int32_t OnUpdaterFinished(const CommMessageHeader& message, Communicator& communicator) = 0;
    virtual int32_t OnUpdaterProgress(const CommMessageHeader& message, Communicator& communicator) = 0;
    virtual int32_t OnUpdaterWarning(const CommMessageHeader& message, Communicator& communicator) = 0;
    virtual HWND GetOwnerWindow() = 0;
};
