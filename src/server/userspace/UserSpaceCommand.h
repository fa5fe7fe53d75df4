#pragma once
// Command codes of the pipe protocol between the server and the user-space
// server in the console user's session. Both ends must agree on the numbers.

#include <cstdint>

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
    LOAD_FILE = 11,               ///< 1: file path, then a uint64 size; status and buffer reply
    DELETE_FILE = 12,             ///< 1: path; value reply
    GET_CLIPBOARD_FILE_INFO = 13, ///< no parameter; list reply
    SHUTDOWN = 14                 ///< no parameter, no reply
};

} // namespace kiv
