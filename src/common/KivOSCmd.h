#pragma once
// The outside programs the server may start, where they are looked up, and
// the check of the folders a started program may lie in.

#include <string>

namespace kiv {

/// The programs the server may run; the value indexes the name table and the
/// path cache.
enum KivOSCmd : int
{
    OSCMD_PIDOF = 0,
    OSCMD_TAIL = 1,
    OSCMD_SED = 2,
    OSCMD_LAST = 3,
    OSCMD_TR = 4,
    OSCMD_AWK = 5,
    OSCMD_GREP = 6,
    OSCMD_EGREP = 7,
    OSCMD_CAT = 8,
    OSCMD_LSPCI = 9,
    OSCMD_LS = 10,
    OSCMD_WHO = 11,
    OSCMD_CUT = 12,
    OSCMD_PULSEAUDIO = 13,
    OSCMD_PBCOPY = 14,
    OSCMD_PLUTIL = 15,
    OSCMD_CAFFEINATE = 16,
    OSCMD_SW_VERS = 17,
    OSCMD_FINGER = 18,
    OSCMD_LOGINCTL = 19,
    OSCMD_PS = 20,
    OSCMD_PACTL = 21,
    OSCMD_XDG_OPEN = 22,
    OSCMD_MODPROBE = 23,
    OSCMD_XSET = 24,
    OSCMD_OPEN = 25,
    OSCMD_BASH = 26,
    OSCMD_DEFAULTS = 27,
    OSCMD_COUNT = 28
};

/// The server application's own folder ("application.dir", ending in "/").
/// Set once at start-up before other threads run; empty until then. On Linux it
/// is the bundle's tool folder and is searched before the system folders.
extern std::string gAppPath;

/// The system folders searched, each with its trailing "/", ended by "".
extern const char* const osPathList[7];

/// The program's file name; "" and a critical line for a value outside the table.
std::string getCommandName(KivOSCmd cmd);

/// Full path of the program, or "" when no allowed folder holds it. Found
/// paths are cached for the life of the process. Any thread.
std::string getCommandPath(KivOSCmd cmd);

/// True when the path, with symbolic links and ".." resolved, lies inside a
/// folder programs may be started from: the system folders, gAppPath, the USB
/// forwarding product's folders. Logs "Application path not set" while
/// gAppPath is empty.
bool checkCommandPath(std::string path);

/// For tests: a folder searched before all others and allowed like the system
/// folders ("" removes it). Clears the path cache.
void setExtraCommandFolder(const std::string& folder);

/// For tests: forgets every cached program path.
void clearCommandPathCache();

} // namespace kiv
