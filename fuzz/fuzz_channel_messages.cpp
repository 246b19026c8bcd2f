// Arbitrary bytes as what the launcher's two tools send on the channel: the downloader and the
// updater, each connected and registered on loopback as the tools the launcher started, send
// messages made from the input (tool, code, argument words, payload) to a running launcher
// channel, whose handlers hand them to the patch controller. A tool whose connection the
// launcher ends registers again and is let in.
#include <cstdlib>
#include <cstring>
#include <string>

#include "Channel/Communicator.h"
#include "Patch/PatchController.h"
#include "Platform/Process/Process.h"
#include "Shared/CommChannel/HXcc.h"
#include "System/Net/Net.h"
#include "System/Thread/Thread.h"

#include "fuzz/FuzzInput.h"

namespace {

class NoListener : public Patch::ProgressListener {
public:
    void OnRecord(const Patch::ProgressRecord&) override {}
};

// What the launcher sends a tool (the end of its run, its window shown) is taken and dropped.
int IgnoreMessage(CommMessageHeader&, void*, CommChannel::Route&) {
    return 0;
}

uint32_t NoLoggingFlags() {
    return 0;
}

bool WaitForState(Communicator& communicator, int32_t state) {
    for (int waited = 0; waited < 10000 && communicator.GetState() != state; waited += 5)
        (void)Thread::Sleep(5);  // a sleep reports nothing useful
    return communicator.GetState() == state;
}

// A launcher channel with both tools registered, made once for the whole run.
struct Channel {
    NoListener listener;
    Patch::PatchController controller{&listener};
    CommChannel::CClientChannel tools[2];
    bool ready = false;

    Channel() {
        Net::Startup();
        Communicator& communicator = controller.GetCommunicator();
        communicator.SetPort(0);
        communicator.SetMonitorPeriod(Communicator::kManualTicks);
        communicator.SetLoggingFlagsReader(NoLoggingFlags);
        ready = communicator.Start(&controller, &controller, &controller) &&
                Register(0, Communicator::kKindDownloader, Communicator::kWaitingForDownloader,
                         Communicator::kDownloaderRegistered) &&
                Register(1, Communicator::kKindUpdater, Communicator::kWaitingForUpdater,
                         Communicator::kUpdaterRegistered);
    }

    bool Reregister(int tool) {
        tools[tool].Shutdown();
        return tool == 0 ? Register(0, Communicator::kKindDownloader, Communicator::kWaitingForDownloader,
                                    Communicator::kDownloaderRegistered)
                         : Register(1, Communicator::kKindUpdater, Communicator::kWaitingForUpdater,
                                    Communicator::kUpdaterRegistered);
    }

    bool Register(int tool, uint32_t kind, int32_t waiting, int32_t registered) {
        Communicator& communicator = controller.GetCommunicator();
        communicator.SetState(waiting);
        std::string token;
        if (!communicator.IssueToken(kind, token))
            return false;
        communicator.ExpectProcess(kind, GetCurrentProcessId());
        tools[tool].SetMessageHandler(IgnoreMessage, nullptr);
        if (tools[tool].Connect(communicator.GetPort(), "127.0.0.1", nullptr) != 0)
            return false;
        CommMessageHeader message;
        CommChannel::InitHeader(message, nullptr);
        message.code = CommChannel::kCodeRegister;
        message.words[0] = kind;
        message.words[1] = GetCurrentProcessId();
        message.payload = token.c_str();
        message.payloadLength = uint32_t(token.size() + 1);
        CommMessageHeader reply;
        return tools[tool].Send(message, nullptr, &reply) == 0 && reply.words[0] == 0 &&
               WaitForState(communicator, registered);
    }
};

Channel*& TheChannel() {
    static Channel* channel = nullptr;
    return channel;
}

void StopChannel() {
    if (Channel* channel = TheChannel()) {
        for (CommChannel::CClientChannel& tool : channel->tools)
            tool.Shutdown();
        channel->controller.GetCommunicator().Stop();
    }
}

const uint16_t kCodes[] = {CommChannel::kCodeComplete, CommChannel::kCodeProgress, CommChannel::kCodeStatusText,
                           CommChannel::kCodeToggleWindow, CommChannel::kCodeRegister, CommChannel::kCodeHello};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Channel* channel = [] {
        Channel* made = TheChannel() = new Channel;  // lives for the run, as the launcher's does
        // Its threads end before the process's modules shut down at exit.
        std::atexit([] { StopChannel(); });
        return made;
    }();
    if (!channel->ready)
        std::abort();
    Fuzz::Input input(data, size);
    const std::vector<uint8_t> rest = input.Rest();
    size_t at = 0;
    for (int sent = 0; sent < 8 && at < rest.size(); ++sent) {
        Fuzz::Input fields(rest.data() + at, rest.size() - at);
        const uint8_t selector = fields.Byte();
        const int tool = selector & 1;
        CommMessageHeader message;
        CommChannel::InitHeader(message, nullptr);
        message.code = (selector & 0x80) ? uint16_t(fields.Uint16())
                                         : kCodes[(selector >> 1) % (sizeof(kCodes) / sizeof(kCodes[0]))];
        for (uint32_t& word : message.words)
            word = fields.Uint16() | fields.Uint16() << 16;
        const size_t length = fields.Byte();
        at += 1 + ((selector & 0x80) ? 2 : 0) + 4 * CommChannel::kArgumentWords + 1;
        std::string payload(reinterpret_cast<const char*>(rest.data()) + std::min(at, rest.size()),
                            std::min(length, rest.size() - std::min(at, rest.size())));
        at += payload.size();
        // A text ends with its zero byte, as the tools send it: the channel ends the connection
        // of one without (the frame target covers that), and each new connection costs a second.
        if (message.code == CommChannel::kCodeStatusText)
            payload += '\0';
        if (!payload.empty()) {
            message.payload = payload.data();
            message.payloadLength = uint32_t(payload.size());
        }
        // The tool's run goes on: a message that ended it does not end the next one's.
        channel->controller.GetCommunicator().SetState(tool == 0 ? Communicator::kDownloaderRegistered
                                                                 : Communicator::kUpdaterRegistered);
        CommMessageHeader reply;
        // The launcher may end a tool's connection for what it sent: the tool registers again,
        // as a restarted one would, and that must be let in.
        if (channel->tools[tool].Send(message, nullptr, &reply) != 0 && !channel->Reregister(tool))
            std::abort();
    }
    return 0;
}
