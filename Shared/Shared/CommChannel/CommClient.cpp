/*
 * Runs the installer's end of the launcher channel: Connect opens the channel and registers, the
 * Send methods each build one message and hand it to the channel, and OnMessage acts on what comes
 * in. The senders need m_channel, so they fail before Connect and after Release. SendProgress and
 * CheckLauncher turn a lost launcher into a cancel request on the engine, while SendStatusText and
 * SendComplete only report the failure. Release is final, as Connect refuses once it has run.
 */
#include "Shared/CommChannel/CommClient.h"

#include <cstring>

#include "Shared/CommChannel/ProgressDialog.h"
#include "Platform/Process/Process.h"
#include "System/Net/Net.h"

using namespace CommChannel;

bool IsChannelToken(const std::string& token) {
    if (token.size() != kChannelTokenLength)
        return false;
    for (const char digit : token) {
        if (!((digit >= '0' && digit <= '9') || (digit >= 'a' && digit <= 'f')))
            return false;
    }
    return true;
}

CommClient::CommClient(u_short port) : m_port(port) {
    Net::Startup();
}

CommClient::~CommClient() {
    Release();
}

bool CommClient::Connect(uint32_t kind, InstallerEngine* engine, const std::string& token) {
    // One attempt per object: m_channel stays set after a failed connection or a refused
    // registration, so a second call returns false.
    if (m_channel || m_released || !IsChannelToken(token)) {
        return false;
    }
    m_channel = new CClientChannel();
    // Set before connecting, so a message that arrives as soon as the receive thread runs already
    // finds its handler and engine.
    m_channel->SetMessageHandler(OnMessage, engine);
    if (m_channel->Connect(m_port, "127.0.0.1", &m_receiveThread) != 0) {
        return false;
    }
    m_engine = engine;
    CommMessageHeader message;
    InitHeader(message, nullptr);
    message.code = kCodeRegister;
    message.words[0] = kind;
    message.words[1] = GetCurrentProcessId();
    message.payloadLength = uint32_t(token.size() + 1);
    message.payload = token.c_str();
    return SendAndConfirm(message);
}

bool CommClient::SendProgress(uint32_t done, uint32_t whole) {
    if (!m_channel) {
        return false;
    }
    if (!CheckLauncher()) {
        return false;
    }
    CommMessageHeader message;
    InitHeader(message, nullptr);
    message.code = kCodeProgress;
    message.words[0] = done;
    message.words[1] = whole;
    if (m_channel->Send(message, nullptr, nullptr) == 0) {
        return true;
    }
    // A frame without payload fails only on a connection that is gone: closed, or broken under
    // the send before the receive thread has noticed.
    if ((!m_channel->IsConnected() || m_channel->GetLastError() == kErrorSend) && m_engine) {
        m_engine->RequestCancel();
    }
    return false;
}

bool CommClient::CheckLauncher() {
    if (!m_channel) {
        return false;
    }
    if (!m_channel->HasPeerLeft()) {
        return true;
    }
    if (m_engine) {
        m_engine->RequestCancel();
    }
    return false;
}

bool CommClient::SendStatusText(const char* text, uint32_t value, bool flag) {
    if (!m_channel) {
        return false;
    }
    const char* body = text ? text : "";
    CommMessageHeader message;
    InitHeader(message, nullptr);
    message.code = kCodeStatusText;
    message.words[0] = value;
    message.words[1] = flag ? 1 : 0;
    message.words[2] = 1;
    // Even an empty text sends one byte, since ReadMessage refuses a status text without a
    // payload.
    message.payloadLength = uint32_t(std::strlen(body) + 1);
    message.payload = body;
    return m_channel->Send(message, nullptr, nullptr) == 0;
}

bool CommClient::SendComplete() {
    if (!m_channel) {
        return false;
    }
    CommMessageHeader message;
    InitHeader(message, nullptr);
    message.code = kCodeComplete;
    message.words[0] = 1;
    return SendAndConfirm(message);
}

bool CommClient::SendAndConfirm(CommMessageHeader& message) {
    CommMessageHeader reply;
    // The status travels as an unsigned word: kStatusRefused arrives as 0xFFFFFFFF and the cast
    // makes it -1 again.
    return m_channel->Send(message, nullptr, &reply) == 0 && reply.code == kCodeReply &&
           int32_t(reply.words[0]) == kStatusAccepted;
}

int CommClient::OnMessage(CommMessageHeader& message, void* engine, Route& /*route: never routed*/) {
    if (!engine) {
        return -1;
    }
    switch (message.code) {
    case kCodeComplete:
        static_cast<InstallerEngine*>(engine)->RequestCancel();
        return 0;
    case kCodeToggleWindow:
        // There may be no dialog at this moment; the message still counts as handled.
        if (ProgressDialog* dialog = ProgressDialog::Get()) {
            dialog->ToggleVisible();
        }
        return 0;
    default:
        return -1;
    }
}

void CommClient::Release() {
    // The destructor calls Release again after an explicit call; the flag keeps Net::Shutdown to
    // one call for the constructor's one Net::Startup.
    if (m_released) {
        return;
    }
    m_released = true;
    if (m_receiveThread) {
        (void)Thread::Release(m_receiveThread);  // dropping a reference cannot fail here
        m_receiveThread = nullptr;
    }
    delete m_channel;
    m_channel = nullptr;
    (void)Net::Shutdown();  // always true
}
