/*
 * Builds an app tree in a temporary folder and points the process at it through two environment
 * variables and a global path. The constructor does all of this, so it must run before code that
 * reads those settings. They are process-wide, so the bundle built last is the one in effect. The
 * client program stays absent until installClient is called.
 */
#pragma once
// A bundle copy for USB forwarding tests: tessel-desk.app with the stand-in
// module library and an sw_vers in MacOS, and, beside it, the fake client
// program when installed. The including test defines TESSEL_USBMODULE_PATH
// and TESSEL_FAKE_VHCLIENT_PATH.

#include "KivOSCmd.h"
#include "TestSupport.h"

#include <Poco/File.h>
#include <Poco/Path.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace tessel_test {

inline std::string readText(const std::string& path)
{
    // A file that cannot be opened gives an empty string, just as an empty file does.
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void writeText(const std::string& path, const std::string& text)
{
    std::ofstream(path) << text;
}

inline void copyExecutable(const std::string& from, const std::string& to)
{
    Poco::File(Poco::Path(to).parent()).createDirectories();
    Poco::File(from).copyTo(to);
    Poco::File(to).setExecutable(true);
}

class UsbModuleBundle
{
public:
    explicit UsbModuleBundle(bool withLibrary = true, const std::string& library = TESSEL_USBMODULE_PATH)
    {
        macos = dir.path() + "/tessel-desk.app/Contents/MacOS";
        Poco::File(macos).createDirectories();
        Poco::File(dir.path() + "/tessel-desk.app/Contents/Resources").createDirectories();
        Poco::File(dir.path() + "/log").createDirectories();
        // The script ignores its arguments, so any query prints 14.6.1.
        writeText(macos + "/sw_vers", "#!/bin/sh\necho 14.6.1\n");
        Poco::File(macos + "/sw_vers").setExecutable(true);
        // Whatever name the source library has, the copy becomes libusbmodule.so.
        if (withLibrary)
            Poco::File(library).copyTo(macos + "/libusbmodule.so");
        ::setenv("TESSEL_APP_ROOT", (dir.path() + "/tessel-desk.app").c_str(), 1);
        ::setenv("TESSEL_LOG_DIR", (dir.path() + "/log").c_str(), 1);
        // This is the MacOS folder, two levels below TESSEL_APP_ROOT.
        kiv::gAppPath = macos;
    }

    std::string clientProgram() const
    {
        return dir.path() + "/VirtualHereUniversal.app/Contents/MacOS/VirtualHereUniversal";
    }
    void installClient() const { copyExecutable(TESSEL_FAKE_VHCLIENT_PATH, clientProgram()); }
    // The constructor makes the folder but not this file.
    std::string config() const { return dir.path() + "/tessel-desk.app/Contents/Resources/vhclient.cnf"; }

    TempDir dir;
    std::string macos;
};

} // namespace tessel_test
