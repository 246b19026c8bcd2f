#include "Application/MessageDialogs.h"

#include <atomic>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "Application/InstallEngine.h"
#include "Application/InstallLocation.h"
#include "Application/InstallerState.h"
#include "Application/TextUtils.h"
#include "Patching/LineWriter.h"
#include "ScriptEngine/SymbolTable.h"
#include "Shared/CommChannel/CommClient.h"

namespace {

std::atomic<bool> g_messageShowing{false};

std::string LocalTimeText() {
    const time_t now = time(nullptr);
    char text[32] = {};
    ctime_r(&now, text);
    std::string line = text;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    return line;
}

void WriteErrorsLog(const std::string& path, const StatusList& statuses, const char* clicked) {
    LineWriter writer;
    if (writer.OpenForAppend(path.c_str()).IsFailure() && writer.Create(path.c_str()).IsFailure())
        return;
    InstallerStatus status = writer.WriteLine("");
    status.Merge(writer.WriteLine("====  Message Log " + LocalTimeText() + "  ===="));
    for (const InstallerStatus& each : statuses)
        status.Merge(writer.WriteLine(std::string(GetLevelName(each.GetLevel())) + ": " + each.Text()));
    status.Merge(writer.WriteLine(std::string("CLICKED: ") + (clicked ? clicked : "")));
    status.Merge(writer.Close());
    if (status.IsFailure())
        fprintf(stderr, "Installer: the message log %s could not be written: %s\n", path.c_str(),
                status.Text().c_str());
}

}  // namespace

const char* GetLevelName(InstallerStatus::Level level) {
    switch (level) {
    case InstallerStatus::SUCCESS:
        return "SUCCESS";
    case InstallerStatus::MESSAGE:
        return "MESSAGE";
    case InstallerStatus::WARNING:
        return "WARNING";
    case InstallerStatus::ERROR:
        return "  ERROR";
    case InstallerStatus::CANCEL:
        return " CANCEL";
    }
    return "UNKNOWN";
}

int ShowMessage(const StatusList& statuses, const char* header, const char* button1, const char* button2,
                int defaultAnswer) {
    const std::string errors = GetOptionString("errors");
    if (!errors.empty()) {
        WriteErrorsLog(errors, statuses, defaultAnswer == 1 ? button1 : button2);
        return defaultAnswer;
    }
    if (statuses.size() == 1 && statuses[0].GetLevel() == InstallerStatus::CANCEL && statuses[0].Text().empty() &&
        button2 == nullptr) {
        return 1;
    }
    g_messageShowing = true;
    int answer = defaultAnswer;
    if (::InstallEngine.IsChannelConnected()) {
        answer = ::InstallEngine.ReportMessage(statuses, header, button2);
    } else {
        fprintf(stderr, "%s\n", header ? header : "");
        for (const InstallerStatus& status : statuses) {
            if (!status.Text().empty())
                fprintf(stderr, "  %s: %s\n", GetLevelName(status.GetLevel()), status.Text().c_str());
        }
    }
    g_messageShowing = false;
    return answer;
}

int ShowStatusMessage(const InstallerStatus& status, const char* header, const char* button1, const char* button2,
                      int defaultAnswer) {
    return ShowMessage(StatusList{status}, header, button1, button2, defaultAnswer);
}

bool IsMessageShowing() {
    return g_messageShowing;
}

namespace ProgressState {

namespace {

struct State {
    std::mutex lock;
    bool exists = false;
    bool cancelEnabled = false;
    std::string notesPath;
    std::string caption;
    std::string text;
    int percent = 0;
    int position = 0;
};

State& Progress() {
    static State state;
    return state;
}

CommClient* Channel() {
    return ::InstallerState.hiddenProcessing ? ::InstallerState.commClient : nullptr;
}

}  // namespace

void Create(const std::string& notesPath) {
    State& state = Progress();
    std::lock_guard<std::mutex> hold(state.lock);
    state.exists = true;
    state.cancelEnabled = true;
    state.notesPath = notesPath;
}

void Destroy() {
    State& state = Progress();
    std::lock_guard<std::mutex> hold(state.lock);
    state.exists = false;
}

bool Exists() {
    State& state = Progress();
    std::lock_guard<std::mutex> hold(state.lock);
    return state.exists;
}

void SetProgress(float fraction, const std::string& text) {
    if (!(fraction >= 0.0f))
        fraction = 0.0f;
    if (fraction > 1.0f)
        fraction = 1.0f;
    State& state = Progress();
    int percent = 0;
    {
        std::lock_guard<std::mutex> hold(state.lock);
        state.position = int(fraction * 10000.0f);
        percent = int(fraction * 100.0f + 0.499999f);
        state.percent = percent;
        const std::string title = GetInstallerTitle();
        state.caption = text.empty() ? FormatString("%d%% - %s", percent, title.c_str())
                                     : FormatString("%d%% - %s - %s", percent, title.c_str(), text.c_str());
    }
    if (CommClient* channel = Channel())
        (void)channel->SendProgress(uint32_t(percent) * 10000u, 1000000u);
}

void SetText(const std::string& text) {
    {
        State& state = Progress();
        std::lock_guard<std::mutex> hold(state.lock);
        state.text = text;
    }
    if (CommClient* channel = Channel())
        (void)channel->SendStatusText(text.c_str(), 0, false);
}

void EnableCancel(bool enable) {
    State& state = Progress();
    std::lock_guard<std::mutex> hold(state.lock);
    state.cancelEnabled = enable;
}

bool IsCancelEnabled() {
    State& state = Progress();
    std::lock_guard<std::mutex> hold(state.lock);
    return state.cancelEnabled;
}

void SetDone() {
    EnableCancel(true);
    if (CommClient* channel = Channel())
        (void)channel->SendComplete();
}

std::string GetCaption() {
    State& state = Progress();
    std::lock_guard<std::mutex> hold(state.lock);
    return state.caption;
}

int GetPercent() {
    State& state = Progress();
    std::lock_guard<std::mutex> hold(state.lock);
    return state.percent;
}

int GetBarPosition() {
    State& state = Progress();
    std::lock_guard<std::mutex> hold(state.lock);
    return state.position;
}

}  // namespace ProgressState
