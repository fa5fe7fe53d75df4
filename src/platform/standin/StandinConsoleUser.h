#pragma once
// Console user without a seat: the record comes from the state file
// "console-user" in $TESSEL_STANDIN_DIR when it exists, else from the owner
// of the X display's socket (/tmp/.X11-unix/X<n> for DISPLAY ":<n>").

#include "ConsoleUser.h"

#include <string>

namespace kiv {

/// Stand-in console-user source. Reads its state on every call, so another
/// process (a test) can drive a running server through login, switch and
/// logout by rewriting the file. Stateless; any thread.
///
/// State file, one "key=value" a line ('#' starts a comment):
///   error=<0|1|2|3>        read() result to report (default 0)
/// A state file or user database that cannot be opened for lack of file
/// descriptors gives NOT_NOW.
///   name=<text>            the record's "Name" (absent when the line is absent)
///   sessioninfo=none       the record has no session list
///   session=<fields>       one session; fields are ';'-separated key=value
///                          pairs: console=<0|1>, user=, long=, uid= (a field
///                          that is left out is absent from the session)
class StandinConsoleUser : public ConsoleUser
{
public:
    /// stateDir empty: $TESSEL_STANDIN_DIR at each read.
    explicit StandinConsoleUser(std::string stateDir = std::string());

    int read(ConsoleUserRecord& record) const override;

    /// File name of the state file inside the stand-in folder.
    static const char* const kStateFileName;
    /// Writes the state file for record and result atomically (temporary
    /// file, then rename), creating dir if needed. Throws Poco::Exception.
    static void writeState(const std::string& dir, const ConsoleUserRecord& record, int result = OK);
    /// Convenience: a record with one console session of that user, or the
    /// login window when user is empty.
    static ConsoleUserRecord recordFor(const std::string& user, const std::string& longName, int uid);
    /// The record for the owner of DISPLAY's X socket; nobody when there is
    /// none. Sets notNow (when given) when the owner could not be looked up
    /// for lack of file descriptors.
    static ConsoleUserRecord fromXDisplay(const std::string& display, const std::string& socketDir = "/tmp/.X11-unix",
                                          bool* notNow = nullptr);

private:
    static int parseState(const std::string& text, ConsoleUserRecord& record);

    std::string m_stateDir;
};

} // namespace kiv
