// Small process and system helpers the whole code base shares: lines that describe the machine
// for the log and the crash report, error texts, CRC-32, module folders, threads, starting the
// program again and holding off a shutdown.
//
// Failures leave the reason in errno.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// ---- Machine description lines ----------------------------------------------------------------
// Each makes one line. With a stream the bare text goes there, followed by a line feed; without
// one the line goes to the log in the form given below. With a buffer the bare text is also
// copied there. False (and nothing written) when there is nothing to tell.

// "CPU: <model>" or "CPU: <n> x <model>" from /proc/cpuinfo, with " (virtualized)" when the
// processor reports a hypervisor. No line without a model name, or for 64 processors and more.
bool LogCpuLine(std::FILE* stream = nullptr, char* buf = nullptr, size_t size = 0);
// The same from another cpuinfo file.
bool LogCpuLineFrom(const char* cpuinfoPath, std::FILE* stream, char* buf, size_t size);
// The distribution's name (PRETTY_NAME, else NAME) from os-release of the machine root. Logged
// as "running on <name>".
bool LogOsLine(std::FILE* stream = nullptr, char* buf = nullptr, size_t size = 0);
// Host and user name. Logged as "logged in as HOST\user"; the bare text is "User: HOST\user".
bool LogUserLine(std::FILE* stream = nullptr, char* buf = nullptr, size_t size = 0);

// ---- Error texts --------------------------------------------------------------------------------
// The system's message for an errno value, without trailing blanks and line breaks. Returns buf.
char* FormatSystemError(uint32_t code, char* buf, size_t size);
// Logs "<text> <code> <message>", the code in decimal up to 0x80000000 and as eight hexadecimal
// digits above, where only composed result codes live. Leaves errno as it was.
void LogSystemError(const char* text, uint32_t code);

// ---- Checksum -----------------------------------------------------------------------------------
// The IEEE 802.3 CRC-32 continued from `crc` (start with 0). 0 for null data.
uint32_t Crc32Update(uint32_t crc, const void* data, size_t length);

// ---- Files and names ----------------------------------------------------------------------------
// The full file name of the module (program or shared library) holding the address `module`;
// null means the program's own executable, named as it was started even after it was replaced
// on disk. Empty with errno set when no module holds the address.
std::string ModuleFilePath(const void* module);
// The full file name of the module holding the address `module` (null: the program's own
// executable) cut after its last slash, which stays. False when the name cannot be read or does
// not fit (ERANGE); the buffer is then empty.
bool ModuleFolder(const void* module, char* buf, size_t size);
// The part after the last slash of the same name.
bool ModuleBaseName(const void* module, char* buf, size_t size);
// "HOST\user" for the effective user (its number when the user database has no name for it).
// The buffer is emptied first; false for a null buffer or one too small (ERANGE).
bool HostAndUserName(char* buf, size_t size);
// The size of a shared memory object (or any file) as its low 32 bits; 0 when it cannot be read.
uint32_t SharedObjectSize(int fd);

// ---- Threads ------------------------------------------------------------------------------------
// A thread handle of ours. The thread runs detached: it ends by itself and the handle only lets
// the owner wait for that. Release every handle with CloseThread, before or after the end.
struct ThreadHandle;
using ThreadEntry = void (*)(void* parameter);
constexpr uint32_t kWaitForever = 0xFFFFFFFFu;

// Starts entry(parameter) at once with the default stack size. Stores the kernel's thread id
// (as the logs show it) in *threadId when given. Null with errno set when no thread could start.
ThreadHandle* StartThread(ThreadEntry entry, void* parameter, uint32_t* threadId = nullptr);
// True when the thread has ended or ends within `milliseconds` (kWaitForever: no limit); false
// for a null handle or a time-out.
bool WaitThread(ThreadHandle* thread, uint32_t milliseconds);
void CloseThread(ThreadHandle* thread);

// ---- Processes and the session ------------------------------------------------------------------
// Starts the program's own executable again with `parameters` (split at blanks; quoted words
// stay together), in the program's folder, detached in a session of its own. The running
// instance goes on. On failure logs "RespawnProcess" with the error, sets errno and returns
// false.
bool RespawnProcess(const char* parameters);
// Starts a program with the argument list `argv` (argv[0] is the program: a path when it holds a
// slash, else looked up in PATH), without a shell, detached in a session of its own with the
// home folder as its working folder. Nothing is logged here. False with errno (ENOENT when the
// program is not found, EACCES when it is not executable, or what starting it gave).
bool StartProgram(const std::vector<std::string>& argv);
// Keeps the machine from shutting down while `text` is the reason: takes a "block" inhibitor for
// "shutdown" from the login manager (logind, over the system bus) with "ZORV-Client" as who and
// `text` (cut to 255 bytes) as why. A new text replaces the held inhibitor; null releases
// it. Where there is no system bus or login manager it logs that once and returns false; the
// program goes on without the block. Messages from other processes need no filter to be opened
// for them here: the client's endpoint is a socket of mode 0600 whose peers are checked.
bool SetShutdownBlockReason(const char* text);
// True while an inhibitor taken above is held.
bool ShutdownBlockHeld();
