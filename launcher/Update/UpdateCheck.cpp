/*
 * Reports the installed component versions to the patch server, turns its answer into update
 * records and keeps the outcome for later callers. CheckForUpdates runs the chain once under a
 * lock: it collects the components, posts them through FetchVersionInfo and PostVersionReport, and
 * parses and checks each reply. Success or failure then stands until ResetUpdateCheck. After a
 * success ComputeNeededUpdates asks the server again with the versions each answer would install,
 * to count the rounds. The round counters live apart from the check's state and are cleared by
 * ResetUpdateRounds.
 */
#include "Update/UpdateCheck.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "App/Paths.h"
#include "Product/Product.h"
#include "Shared/Version/ComponentBlueprint.h"
#include "System/File/File.h"
#include "System/String/String.h"
#include "System/Thread/Sync.h"
#include "System/URL/Fetchers.h"
#include "System/URL/URL.h"

namespace Launcher {

namespace {

constexpr int kPostTries = 3;
constexpr uint32_t kFirstTimeoutMs = 2000;
constexpr size_t kElementCapacity = 1024;

// While obtained and failed are both false the server has not been asked yet; CheckForUpdates sets
// one of them, never both.
struct CheckState {
    std::mutex lock;
    std::vector<UpdateRecord> needed;
    bool obtained = false;
    bool failed = false;  // this round's check failed: it is not asked again until a reset
};

CheckState& State() {
    static CheckState state;
    return state;
}

std::atomic<int> g_roundCount{0};
std::atomic<int> g_roundsStarted{0};

std::string EscapeXml(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&apos;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// The element formatted into its buffer, as long as it fits whole; a cut element would make the
// report unreadable.
bool AppendElement(std::string& report, const char* format, const std::string& a, const std::string& b = "",
                   const std::string& c = "", const std::string& d = "") {
    char element[kElementCapacity];
    const size_t written = String::Format(element, sizeof(element), format, a.c_str(), b.c_str(), c.c_str(), d.c_str());
    // A length of 1023 or more counts as cut, because a full buffer cannot be told from a cut one.
    // The longest element that passes has 1022 characters.
    if (written + 1 >= sizeof(element))
        return false;
    report += element;
    return true;
}

// The engine's timeout counts only silence, so a server dripping its answer would hold the
// check for ever: the whole answer has this many timeouts' time, and one that is not whole by
// then ends as timed out.
constexpr uint32_t kTimeoutsPerAnswer = 4;

// Waits for the request's end; the completion status.
uint32_t AwaitAnswer(HttpPostCallback& callback, uint32_t timeoutMs) {
    HANDLE event = callback.GetEvent();
    // With the first time-out of 2000 ms the whole answer gets 8000 ms.
    if (Event::WaitTimeout(timeoutMs * kTimeoutsPerAnswer, &event)) {
        return callback.GetStatus();
    }
    // The callback belongs to the caller, who resets it for another try or destroys it, so the
    // request must have ended before this returns. That is why the wait after the cancel has no
    // limit.
    callback.Cancel();
    (void)Event::Wait(event);  // the engine ends a cancelled request at once
    if (callback.GetStatus() != Halvorix::URL::kStatusCancelled) {
        return callback.GetStatus();  // it ended by itself meanwhile
    }
    LauncherLog("The patch server's answer did not come whole within %u ms.\n", timeoutMs * kTimeoutsPerAnswer);
    return Halvorix::URL::kStatusTimedOut;
}

// Neither record sorts before the other. ComputeNeededUpdates compares a record with its updated
// copy here, so it needs an ordering that leaves the version out.
bool SameCodes(const Version::ComponentRecord& a, const Version::ComponentRecord& b) {
    return !Version::ComponentRecord::Less(a, b) && !Version::ComponentRecord::Less(b, a);
}

}  // namespace

// The lock is held during the server requests, so a second caller waits and then gets the stored
// result instead of posting again. On failure the list handed out is empty.
bool CheckForUpdates(std::vector<UpdateRecord>& updates) {
    updates.clear();
    CheckState& state = State();
    std::lock_guard<std::mutex> hold(state.lock);
    if (!state.obtained && !state.failed) {
        state.needed.clear();
        InstalledComponents installed;
        if (CollectInstalledComponents(installed) && FetchVersionInfo(installed, state.needed)) {
            state.obtained = true;
            ComputeNeededUpdates(installed, state.needed);
        } else {
            // Finding no installed component ends here as well, just like a failed post.
            state.failed = true;
        }
    }
    updates = state.needed;
    return state.obtained;
}

void ResetUpdateCheck() {
    CheckState& state = State();
    std::lock_guard<std::mutex> hold(state.lock);
    state.needed.clear();
    state.obtained = false;
    state.failed = false;
}

// Appends to the list without clearing it. False when there is no registry or when none of its
// blueprints finds a component.
bool CollectInstalledComponents(InstalledComponents& installed) {
    Version::BlueprintRegistry* registry = GetProduct()->GetComponentRegistry();
    if (!registry)
        return false;
    registry->Fill();
    bool found = false;
    for (const Version::ComponentBlueprint& blueprint : registry->GetBlueprints()) {
        Version::ComponentRecord* record = nullptr;
        if (!blueprint.FindComponent(&record))
            continue;
        installed.push_back(*record);
        // FindComponent hands over a record on the heap; the list holds a copy, so this one is
        // freed here.
        delete record;
        found = true;
    }
    return found;
}

bool FetchVersionInfo(const InstalledComponents& installed, std::vector<UpdateRecord>& updates) {
    updates.clear();
    Product* product = GetProduct();
    ReplyMap replies;
    const std::string program =
        product->GetComponentRegistry() ? product->GetComponentRegistry()->GetProgramCode() : "";
    if (!PostVersionReport(product->GetPatchServer(), program, installed, replies)) {
        LauncherLog("Failed to retrieve version information from Kettlemoor.\n");
        return false;
    }
    // Records are gathered aside and handed over together: one unreadable reply or forbidden path
    // discards the whole answer and leaves updates empty.
    std::vector<UpdateRecord> parsed;
    for (const auto& [component, text] : replies) {
        UpdateRecord record;
        record.product = Version::CodeToString(component.GetProduct());
        record.component = Version::CodeToString(component.GetComponent());
        if (!ParseUpdateText(text, record) || !IsPathInsideFolder(record.localPath)) {
            LauncherLog("Unable to process version information from Kettlemoor.\n");
            return false;
        }
        parsed.push_back(record);
    }
    updates = std::move(parsed);
    return true;
}

// Works on its own copy of the installed list, raising versions in it round by round. If the
// server names an update, then another for the resulting version, then nothing, the estimate is 2.
// An estimate that is not zero is kept until ResetUpdateRounds.
void ComputeNeededUpdates(InstalledComponents installed, const std::vector<UpdateRecord>& updates) {
    if (updates.empty() || g_roundCount.load() != 0)
        return;
    int rounds = 0;
    std::vector<UpdateRecord> pending = updates;
    while (!pending.empty()) {
        // Without this limit a server that names an update for every version would keep the loop,
        // and the lock of CheckForUpdates, going for ever.
        if (rounds == kMaxUpdateRounds) {
            LauncherLog("The patch server keeps naming updates; the estimate stops at %d rounds.\n", rounds);
            break;
        }
        ++rounds;
        InstalledComponents next;
        for (const UpdateRecord& update : pending) {
            for (const Version::ComponentRecord& record : installed) {
                if (Version::CodeToString(record.GetProduct()) == update.product &&
                    Version::CodeToString(record.GetComponent()) == update.component)
                    next.emplace_back(record.GetProduct(), record.GetComponent(), record.GetSourcePath(),
                                      update.targetVersion);
            }
        }
        // Components without an update this round are carried over unchanged, so that the next
        // report is still complete.
        for (const Version::ComponentRecord& record : installed) {
            bool updated = false;
            for (const Version::ComponentRecord& made : next)
                updated = updated || SameCodes(record, made);
            if (!updated)
                next.push_back(record);
        }
        installed = std::move(next);
        (void)FetchVersionInfo(installed, pending);  // a failed post leaves nothing pending
    }
    g_roundCount = rounds;
}

// A false result means that no try brought a readable answer, or that the report or the event
// could not be made. With each try timing out, the time-outs are 2000, 4000 and 8000 ms; other
// failures retry at once with the time-out unchanged.
bool PostVersionReport(const std::string& url, const std::string& program, const InstalledComponents& installed,
                       ReplyMap& replies) {
    const std::string report = BuildVersionReport(program, installed);
    if (report.empty())
        return false;
    // The callback is given the report's characters by pointer; report is declared first and so
    // outlives it.
    HttpPostCallback callback(report.c_str());
    if (!callback.GetEvent())
        return false;
    uint32_t timeout = kFirstTimeoutMs;
    callback.SetTimeoutMs(timeout);
    for (int attempt = 0; attempt < kPostTries; ++attempt) {
        if (DownloadURL(url.c_str(), &callback)) {
            const uint32_t status = AwaitAnswer(callback, timeout);
            if (status == Halvorix::URL::kStatusSuccess) {
                if (callback.GetAnswer().empty())
                    return true;  // nothing to report: no update is needed
                VersionReplyParser parser;
                parser.Init(installed);
                if (parser.Parse(callback.GetAnswer())) {
                    parser.TakeResults(replies);
                    return true;
                }
                LauncherLog("The patch server's answer is not readable.\n");
            } else if (status == Halvorix::URL::kStatusRefused) {
                LauncherLog("The patch server's answer is longer than %u bytes.\n", HttpPostCallback::kAnswerLimit);
            } else if (status == Halvorix::URL::kStatusTimedOut) {
                timeout *= 2;
                callback.SetTimeoutMs(timeout);
            }
        }
        // The same callback serves each try, so what the last one left is cleared before the next
        // request.
        callback.Reset();
    }
    return false;
}

// An empty string means that an element did not fit. Even a report without components holds the
// version element, so the two cannot be confused.
std::string BuildVersionReport(const std::string& program, const InstalledComponents& installed) {
    std::string report;
    if (!AppendElement(report, "<version program=\"%s\">", EscapeXml(program)))
        return std::string();
    for (const Version::ComponentRecord& record : installed) {
        if (!AppendElement(report, "<record program=\"%s\" component=\"%s\" version=\"%s\" />",
                           EscapeXml(Version::CodeToString(record.GetProduct())),
                           EscapeXml(Version::CodeToString(record.GetComponent())), EscapeXml(record.GetVersionText())))
            return std::string();
    }
    report += "</version>";
    return report;
}

// Fields are cut at each ';' and the blanks right after it are skipped, so "u; f; m; v" gives "u",
// "f", "m" and "v". A fourth ';' ends the reading and the rest is ignored. The record's four
// fields are written even when the result is false.
bool ParseUpdateText(const std::string& text, UpdateRecord& record) {
    std::string fields[4];
    size_t field = 0;
    for (size_t at = 0; at < text.size() && field < 4; ++at) {
        if (text[at] == ';') {
            ++field;
            while (at + 1 < text.size() && text[at + 1] == ' ')
                ++at;
            continue;
        }
        fields[field] += text[at];
    }
    record.url = fields[0];
    record.localPath = fields[1];
    record.md5 = fields[2];
    record.targetVersion = fields[3];
    return !fields[0].empty() && !fields[1].empty() && !fields[2].empty() && !fields[3].empty();
}

bool IsPathInsideFolder(const std::string& path) {
    // Rooted paths are refused, and so is a ':' anywhere, which covers drive letters and stream
    // names.
    if (path.empty() || path[0] == '/' || path[0] == '\\' || path.find(':') != std::string::npos)
        return false;
    size_t start = 0;
    // An end at path.size() moves start one past the size, which ends the loop before substr could
    // throw. "a/../b" is refused, while "a/./b" and "a..b" pass.
    while (start <= path.size()) {
        size_t end = path.find_first_of("/\\", start);
        if (end == std::string::npos)
            end = path.size();
        const std::string name = path.substr(start, end - start);
        // Windows drops trailing dots and blanks: ". ." and "..." name the parent too.
        if (name.find_first_not_of(". ") == std::string::npos && std::count(name.begin(), name.end(), '.') >= 2)
            return false;
        start = end + 1;
    }
    return true;
}

int GetUpdateRoundCount() {
    return g_roundCount.load();
}

int GetUpdateRoundsStarted() {
    return g_roundsStarted.load();
}

void StartUpdateRound() {
    ++g_roundsStarted;
}

void ResetUpdateRounds() {
    g_roundCount = 0;
    g_roundsStarted = 0;
}

}  // namespace Launcher
