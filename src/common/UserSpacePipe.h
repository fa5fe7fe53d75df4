#pragma once
// The vocabulary of the pipes between the server and the user-space server in
// the console user's session: where the pipes lie, the codes that open the
// command frames and the status codes of the replies. Both ends include this
// header, so they cannot drift apart.

#include <cstdint>
#include <string>

namespace kiv {

/// The int32 code that opens every command frame on the command pipe.
enum UserSpaceCommand : int32_t
{
    PING = 0,                     ///< no parameter, no reply
    START_AUDIO_CAPTURE = 1,      ///< 1: capture command; no reply
    STOP_AUDIO_CAPTURE = 2,       ///< no parameter, no reply
    RESTART_AUDIO_CAPTURE = 3,    ///< no parameter, no reply
    PASTE = 4,                    ///< 1: text with its NUL; status reply
    COPY = 5,                     ///< no parameter; value reply
    NOTIFY = 6,                   ///< 1: message text; no reply
    SAVE_FILE = 7,                ///< 1: file name, 2: contents; value reply
    CREATE_DIR = 8,               ///< 1: directory path; value reply
    TRANSLATE_PATH = 9,           ///< 1: path; value reply
    GET_FILE_INFO = 10,           ///< 1: directory path; list reply
    LOAD_FILE = 11,               ///< 1: file path, then uint64 size and mtime; status and buffer reply
    DELETE_FILE = 12,             ///< 1: path; value reply
    GET_CLIPBOARD_FILE_INFO = 13, ///< no parameter; list reply
    SHUTDOWN = 14,                ///< no parameter, no reply
    APPEND_FILE = 15              ///< 1: file name, 2: contents, then a uint64 offset; value reply
};

/// The int32 that opens a status reply (PASTE, LOAD_FILE).
enum UserSpaceStatus : int32_t
{
    USER_SPACE_OK = 0,
    USER_SPACE_FAILED = -1,
    /// LOAD_FILE: the file's size or modification time is not the one asked for.
    USER_SPACE_CHANGED = -2
};

/// A list reply is entries numbered from 1 (index, path, size, modification
/// time in nanoseconds since the epoch); this index closes it.
constexpr int32_t kUserSpaceListEnd = 0;

/// The three named pipes of a console user: commands to the user-space
/// server, its replies, and the captured audio it streams to the server.
enum class UserSpacePipe
{
    Command,
    Response,
    Data,
};

/// The path of a pipe for the user with the given short name.
std::string userSpacePipePath(UserSpacePipe pipe, const std::string& user);

} // namespace kiv
