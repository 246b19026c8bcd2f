/*
 * Wraps a client channel to the launcher: Connect registers the program, the Send methods each
 * build one message, and OnMessage turns incoming commands into atomic flags. The receive thread
 * writes those flags and the program's own thread polls them through EndRequested and
 * WaitForEndRequest, so no lock is needed. Connect has to succeed before the other calls are of
 * use, because a channel without a connection reads as an end request.
 */
#include "Downloaders/ToolChannel.h"

#include "Platform/Process/Process.h"
#include "System/Net/Net.h"
#include "System/Thread/Thread.h"

using namespace CommChannel;

ToolChannel::ToolChannel() {
    Net::Startup();
    m_channel.SetMessageHandler(OnMessage, this);
}

ToolChannel::~ToolChannel() {
    // The channel is shut down before the wait, and the network layer last. The wait gives up
    // after about 10 seconds.
    m_channel.Shutdown();
    // A handler still running holds this object: wait for it, bounded.
    for (int waited = 0; m_running.load() != 0 && waited < 10000; waited += 10) {
        (void)Thread::Sleep(10);  // a sleep reports nothing useful
    }
    (void)Net::Shutdown();  // always true
}

bool ToolChannel::Connect(u_short port, const std::string& token) {
    if (m_channel.Connect(port, "127.0.0.1", nullptr) != 0) {
        return false;
    }
    CommMessageHeader message;
    InitHeader(message, nullptr);
    message.code = kCodeRegister;
    message.words[0] = 1000;
    message.words[1] = GetCurrentProcessId();
    message.payload = token.c_str();
    // The terminating zero is sent with the token.
    message.payloadLength = uint32_t(token.size() + 1);
    CommMessageHeader reply;
    return m_channel.Send(message, nullptr, &reply) == 0 && int32_t(reply.words[0]) == kStatusAccepted;
}

bool ToolChannel::SendProgress(uint32_t done, uint32_t whole, uint32_t rate) {
    CommMessageHeader message;
    InitHeader(message, nullptr);
    message.code = kCodeProgress;
    message.words[0] = done;
    message.words[1] = whole;
    message.words[2] = rate;
    // No reply header is passed here, unlike in the other messages, so success says nothing of an
    // answer.
    return m_channel.Send(message, nullptr, nullptr) == 0;
}

bool ToolChannel::SendText(TextKind kind, const std::string& title, const std::string& text) {
    // Kept in a local because the message holds a bare pointer into it, which must stay valid
    // until Send returns.
    const std::string body = title + kTitleSeparator + text;
    CommMessageHeader message;
    InitHeader(message, nullptr);
    message.code = kCodeStatusText;
    message.words[0] = kind;
    message.words[2] = 1;  // UTF-8
    message.payload = body.c_str();
    message.payloadLength = uint32_t(body.size() + 1);
    CommMessageHeader reply;
    return m_channel.Send(message, nullptr, &reply) == 0;
}

bool ToolChannel::SendEnd(uint32_t result) {
    CommMessageHeader message;
    InitHeader(message, nullptr);
    message.code = kCodeComplete;
    message.words[0] = result;
    CommMessageHeader reply;
    return m_channel.Send(message, nullptr, &reply) == 0;
}

bool ToolChannel::EndRequested() const {
    // A lost connection counts as a request, so the program does not run on without its launcher.
    return m_endRequested.load() || !m_channel.IsConnected();
}

bool ToolChannel::WaitForEndRequest(uint32_t milliseconds) const {
    // The flag is tested before the time, so 0 milliseconds makes a single poll. Time is counted
    // in sleeps of 10: a limit of 25 gives up at 30.
    for (uint32_t waited = 0; !EndRequested(); waited += 10) {
        if (waited >= milliseconds) {
            return false;
        }
        (void)Thread::Sleep(10);  // a sleep reports nothing useful
    }
    return true;
}

int ToolChannel::OnMessage(CommMessageHeader& message, void* context, Route&) {
    auto* self = static_cast<ToolChannel*>(context);
    // Raised before anything else and lowered last, because the destructor watches this count to
    // learn when the object is no longer in use.
    ++self->m_running;
    if (message.code == kCodeComplete) {
        self->m_endRequested.store(true);
    } else if (message.code == kCodeToggleWindow) {
        ++self->m_toggles;  // no window to show: the state is kept and reported in the log
    }
    --self->m_running;
    return 0;
}
