#pragma once
// Log channels: numbered channels that append timestamped lines to text files. A file stays open
// between lines; a writer thread closes it once it has been open too long or idle too long.
// Lines are written synchronously by the calling thread, through the File:: stack.
//
// The first call starts the log system (and the writer thread); the shutdown of the module
// "Halvorix::Log" ends it, after which every call does nothing. Channel numbers are 0 or greater.
//
// Also the core's assertion handler, which appends to "Errors/Assert.log" beside the executable.
#include <cstddef>
#include <cstdint>

namespace Log {

// Options of a channel. A zero (or null) open mode, header function, open limit, idle limit or
// base folder means that channel 0's value applies; "off" and "no timestamp" apply when set on
// the channel or on channel 0.
constexpr int kOptionOpenMode = 0;       // text: the open mode of a C stream ("a", "w", "r+", ...)
constexpr int kOptionStartupHeader = 1;  // HeaderFunction: written when a file is first opened in a run
constexpr int kOptionDateHeader = 2;     // HeaderFunction: written when such a file is created anew
constexpr int kOptionOff = 3;            // number: nonzero switches the channel off
constexpr int kOptionNoTimestamp = 4;    // number: nonzero drops the "hh:mm:ss.tttt " prefix
constexpr int kOptionMaxOpen = 5;        // number: longest time a file stays open, ms
constexpr int kOptionMaxIdle = 6;        // number: longest time a file stays open after a write, ms
constexpr int kOptionBaseFolder = 7;     // text: folder of relative file names (copied, '/' separators)
constexpr int kOptionCount = 8;

// Returns a header text allocated through Memory::Allocate (String::Duplicate); the log frees it
// after writing it.
typedef char* (*HeaderFunction)();

// Appends one line to the named file through the channel, unless the channel or channel 0 is off.
// The format is the C run time's (vsnprintf); the caller supplies the line end. A line whose file
// cannot be opened or written is reported on the standard error stream instead.
void Printf(int channel, const char* fileName, const char* format, ...);

// Option numbers outside 0-7, and values of the wrong kind for the option, are ignored; 0 clears
// any option. The open mode text is kept as given and must outlive its use.
void SetChannelOption(int channel, int option, int value);
void SetChannelOption(int channel, int option, const char* text);
void SetChannelOption(int channel, int option, HeaderFunction function);

// Closes every open log file now.
void Flush(int channel);

// The log lock, taken by Printf, SetChannelOption and Flush. The first Lock starts the log system;
// Lock makes sure the channel exists and fails only after shutdown. Unlock only after a Lock that
// succeeded.
bool Lock(int channel);
void Unlock();

// The path a file name of the channel is written to:
// - '\' and '/' both separate; a file name with an absolute folder is taken as it is, a relative
//   one below the base folder (channel 0's, or channel 0's followed by the channel's own when only
//   channel 0's is absolute, or the channel's own);
// - in the name part "%T" becomes the start time as yymmdd-hhmmss, "%Y" its date as yymmdd, "%%" a
//   '%'; any other '%' pair is dropped;
// - the result has '\' separators.
// With createFolders the folder chain is created through the file layer. False, and an empty
// destination, when the file name exceeds 1,024 bytes or the path does not fit with 20 bytes to
// spare; a path is never cut.
[[nodiscard]] bool MakeFilePath(int channel, const char* fileName, char* destination, size_t capacity,
                                bool createFolders);

// MakeFilePath with the file name part stamped with the local date and time now:
// "yymmdd-hhmmss-" in front of it. One name per second, so callers that need a fresh folder
// look at the folder part.
[[nodiscard]] bool MakeDatedPath(int channel, const char* fileName, char* destination, size_t capacity,
                                 bool createFolders);

// The shutdown of the module "Halvorix::Log": stops the writer thread, waits for the log calls
// that have begun on other threads, closes every file and frees the log state. Not to be called
// while holding the log lock.
void Shutdown();

// The writer thread: every 100 ms it looks at the clock, and every 5 s it closes idle files.
uint32_t WriterThreadProc(void* argument);

// Closes every open file whose channel's open or idle limit has passed (all: every open file).
// The caller holds the log lock.
void CloseIdleFiles(bool all);

// The default header functions of channel 0.
char* StartupHeader();
char* DateHeader();

namespace Detail {

// After Shutdown: lets the next call start the log system anew (tests start over with it).
void AllowRestart();

}  // namespace Detail

}  // namespace Log

namespace Debug {

// Appends "yyyy/mm/dd hh:mm:ss  file(line) : Assertion failed: expression  "message"" (UTC) to
// "Errors/Assert.log" beside the executable, echoes it to the standard error stream and ends the
// program, whether or not the file could be written.
[[noreturn]] void AssertionFailed(const char* expression, const char* message, const char* sourceFile, int line);

}  // namespace Debug
