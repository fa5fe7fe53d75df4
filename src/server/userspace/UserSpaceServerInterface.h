#pragma once
// The server side of the named-pipe link to the user-space server, which runs
// in the console user's session and does there what only that user can do.
// The user-space server creates "tdxCmdPipe.<user>" and "tdxRespPipe.<user>"
// in the user's pipe folder (UserSpacePipe.h), which this side checks and,
// where it is not the user's alone, makes anew; this side opens them on a
// background thread, writes one command frame at a time and reads its reply.

#include "FileInfoList.h"
#include "KivMutex.h"
#include "UserSpacePipe.h"

#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <string>

namespace kiv {

/// Static-only client of the user-space server; any thread. One exchange at a
/// time: every primitive and request holds s_userSpaceFilePtrMtx from its
/// command frame to its last reply byte. The connect thread sets the stream
/// pointers without the lock, so isConnected() needs none either.
class UserSpaceServerInterface
{
public:
    UserSpaceServerInterface() = delete;

    // ----- Pipe primitives; all true on success -----

    /// Writes one frame: the code, then each parameter its command carries as
    /// an int32 length and the bytes. A carried parameter of length 0 is
    /// written as the length 0 alone; a parameter the command does not carry
    /// is written only when its length is above 0. Before the frame, reply
    /// bytes left over from an earlier exchange are discarded; after a reply
    /// that was not read whole, every command but PING first brings the
    /// reply stream back in step (an echoed random marker, everything before
    /// it dropped) or, failing that, resets the link and returns false.
    static bool sendCommand(int code, int length1, const char* data1, int length2, const char* data2);
    /// One uint64 right after a frame (the expected size of LOAD_FILE).
    static bool sendCommandParamSizeT(const size_t& value);
    /// One int32 right after a frame.
    static bool sendCommandParamInt(const int& value);

    /// Status reply; failures as status -1 (not connected, wait failed),
    /// -2 (no reply within 100 ms) or -3 (read failed).
    static bool receiveResponse(int& status);
    /// Status reply; value unchanged on failure.
    static bool receiveResponseInteger(int& value);
    /// Size reply (uint64); value unchanged on failure.
    static bool receiveResponseSizeTValue(size_t& value);
    /// Largest path or file name a reply may carry.
    static constexpr size_t kPathReplyMax = PATH_MAX;
    /// Largest error text a reply may carry (a path and what went wrong).
    static constexpr size_t kMessageReplyMax = 2 * PATH_MAX;

    /// Value reply (int32 length, bytes). For length above 0, value gets a
    /// malloc'ed copy with a NUL behind it, the caller's to free. Length 0,
    /// and every failure, leave value alone. A length above largest is not
    /// kept: its bytes are dropped as they come. Failures in length: -1, -2,
    /// -3 as above, -4 a negative length, -5 a length above largest.
    static bool receiveResponseValue(char*& value, int& length, size_t largest = kPathReplyMax);
    /// Buffer reply (uint64 size, bytes); like receiveResponseValue, with
    /// failures in size as size_t(-1), size_t(-2), size_t(-3) and size_t(-5).
    /// The body is read as it arrives, so memory follows the bytes received,
    /// not the size declared.
    static bool receiveResponseBuffer(char*& buffer, size_t& size, size_t largest = kPathReplyMax);

    // ----- Connection -----

    /// Drops the current connection and starts the connect thread, unless one
    /// is at work already (then true and nothing changes). False only when
    /// the thread cannot be created.
    static bool connectServer();
    /// A connect thread has ended and is not joined yet; the next ping joins it.
    static bool connectThreadUnjoined();
    /// Makes a write to a pipe without reader fail with EPIPE instead of
    /// ending the process; once per process.
    static void installSignalHandler();
    /// Stops and joins the connect thread and closes both pipes, returning
    /// the link to its program-start state. Runs at program exit on its own;
    /// call it earlier only after the callers (the housekeeping worker) have
    /// stopped, else the next ping connects again.
    static void shutdown();
    /// Launches the user-space server application through the "open" tool,
    /// once per process; always true. Nothing in the server calls it: the
    /// user-space server runs as the console user's login item.
    static bool startUserSpaceServer();

    /// The user-space server was reachable at the last periodic check.
    static bool isOnline() { return m_isOnline.load(std::memory_order_relaxed); }
    static void setIsOnline() { m_isOnline.store(true, std::memory_order_relaxed); }
    static void setIsOffline() { m_isOnline.store(false, std::memory_order_relaxed); }

    // ----- Requests -----

    /// Both pipe streams are open. Takes no lock.
    static bool isConnected();
    /// Sends PING; when a stream is missing or the ping can't be written,
    /// starts reconnecting and returns false.
    static bool pingServer();
    /// Asks the user-space server to create path, "${HOME}" expanded, with its
    /// missing parents. True when the expanded path came back (in
    /// createdPath); that does not prove the folder was created.
    static bool createDirectory(std::string path, std::string& createdPath);
    /// Like createDirectory, but only expands "${HOME}"; nothing is created.
    static bool translatePath(std::string path, std::string& translatedPath);
    /// Writes size bytes at data to fileName ("${HOME}" expanded by the
    /// user-space server). True only when the user-space server answered
    /// with its empty success value; the wait grows with the size. answered,
    /// when given, tells whether the user-space server replied at all.
    static bool saveFile(std::string fileName, const char* data, uint32_t size, bool* answered = nullptr);
    /// Writes size bytes at data into fileName at offset, which must be the
    /// file's present size (a file saveFile began): one piece of a file sent
    /// in several, so that no side holds it whole. True only on the empty
    /// success value; answered as for saveFile.
    static bool appendFile(std::string fileName, const char* data, uint32_t size, uint64_t offset,
                           bool* answered = nullptr);
    /// Reads path, which must still have the size and modification time
    /// (nanoseconds) it was listed with. On true, buffer (malloc'ed, NUL
    /// behind, the caller's to free) holds bufferSize bytes; for bufferSize 0
    /// it is left untouched. A reply of more than size bytes fails. changed,
    /// when given, tells whether the file was refused for having changed.
    static bool getFileBuffer(std::string path, const uint64_t& size, uint64_t modified, char*& buffer,
                              uint64_t& bufferSize, bool* changed = nullptr);
    /// Deletes path (a folder with its contents). True only on the empty
    /// success value.
    static bool deleteFile(std::string path);
    /// Puts text (UTF-8) on the console user's clipboard. True only when the
    /// user-space server answered that its clipboard took it.
    static bool updatePasteBuffer(const std::string& text);
    /// The console user's clipboard text (UTF-8). On true, length 0 means no
    /// text and buffer untouched; else buffer (malloc'ed, NUL behind) is the
    /// caller's to free. A text above "Server.Copy.MaxSize" is dropped as it
    /// comes: true with its length and buffer untouched.
    static bool getClipboardBuffer(char*& buffer, int& length);
    /// Shows text as a desktop notification of the console user.
    static bool notifyUser(const std::string& text);
    /// Sends the shutdown code, which the user-space server ignores.
    static bool shutdownUserSpaceServer();
    /// Lists the files of the folder path (clipboard false) or the files on
    /// the console user's clipboard (clipboard true) and merges them into
    /// list: unknown path-and-size pairs are appended, with their
    /// modification time, in state
    /// STATE_IN_DIRECTORY or STATE_ON_CLIPBOARD; a clipboard listing re-marks
    /// a known entry STATE_ON_CLIPBOARD. Returns how many entries were
    /// appended or re-marked; 0 after any failure.
    static int getFileInformation(std::string path, FileInfoList& list, bool clipboard);

    /// START_AUDIO_CAPTURE with the capture command (program, section sign,
    /// arguments); true when the frame was written.
    static bool sendAudioSourceParameter(const std::string& command);
    /// RESTART_AUDIO_CAPTURE; true when the frame was written.
    static bool restartAudioSource();
    /// STOP_AUDIO_CAPTURE; true when the frame was written.
    static bool stopAudioSource();
    /// A pipe of the console user's that may be used: a FIFO owned by that
    /// user (or root) and closed to everybody else, in the user's pipe folder,
    /// which must be the user's and closed to everybody else as well.
    static bool pipeIsTrusted(FILE* file, const std::string& path, const std::string& user);

    /// Command pipe (unbuffered); null while not connected.
    static std::atomic<FILE*> m_writeFilePtr;
    /// Response pipe; only its descriptor is read. Null while not connected.
    static std::atomic<FILE*> m_readFilePtr;
    static std::atomic<bool> m_isOnline;
    /// Serialises every use of the two streams; recursive.
    static KivMutex s_userSpaceFilePtrMtx;

private:
    static void* connectToUserServerThread(void* startSignal);
};

/// SIGPIPE action of the process. It does nothing: it only keeps a write to a
/// pipe without reader from ending the process, so that the write fails with
/// EPIPE and the writer reports it (logging is not safe in a signal handler).
void kivPipeSignalHandler(int signalNumber);

/// States of the entries that getFileInformation adds or re-marks.
enum FileInfoState : int
{
    STATE_IN_DIRECTORY = 1,
    STATE_ON_CLIPBOARD = 2,
    STATE_HANDLED = 4,
    STATE_REFUSED = 12,
    STATE_UNCONFIRMED = 0x80
};

/// Asks the user-space server to create a folder in the console user's session.
bool createDirectory(std::string path, std::string& mappedPath);

} // namespace kiv
