// The core's assertion handler.
#include "System/Debug/Debug.h"
#include "System/File/File.h"
#include "System/Log/Log.h"
#include "System/Log/LogState.h"
#include "System/String/String.h"
#include "System/Time/Time.h"

namespace {

constexpr size_t kSourceCapacity = 256;
constexpr size_t kLineCapacity = 2048;
constexpr size_t kFolderCapacity = 512;

// The log lives beside the executable; without a folder there is nowhere to write.
void AppendToAssertLog(const char* line) {
    char path[kFolderCapacity + 32];
    if (!Log::Internal::GetExecutableFolder(path, kFolderCapacity))
        return;
    String::Append(path, "Errors", sizeof(path));
    (void)File::CreateDirectory(path, true, false);  // it may be there already: the open decides
    String::Append(path, "/Assert.log", sizeof(path));
    Log::Internal::ReplaceSeparators(path, '/', '\\');
    File::Handle handle = nullptr;
    if (!File::Open(path, File::kOpenWrite | File::kOpenAppend | File::kOpenShareRead | File::kOpenShareWrite, handle))
        return;
    uint32_t count = uint32_t(String::Length(line));
    // The assertion log is the report of last resort: a failure here has nowhere to go.
    (void)File::Write(handle, line, count);
    (void)File::Close(handle);
}

}  // namespace

void Debug::AssertionFailed(const char* expression, const char* message, const char* sourceFile, int line) {
    const Time::Calendar now = Time::TimestampToCalendar(Time::Now());
    char source[kSourceCapacity];
    String::CopyForwardSlashPathN(source, sourceFile ? sourceFile : "", sizeof(source));
    char text[kLineCapacity];
    String::Format(text, sizeof(text), "%04d/%02d/%02d %02d:%02d:%02d  %s(%d) : Assertion failed: %s  \"%s\"\n",
                   now.year, now.month, now.day, now.hour, now.minute, now.second, source, line,
                   expression ? expression : "", message ? message : "");
    Debug::Print(text);
    AppendToAssertLog(text);
    Debug::FatalPrint(nullptr);
}
