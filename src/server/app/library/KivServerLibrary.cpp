/*
 * Offers the server through functions with C linkage, so that a caller needs no C++ types to run
 * it or ask its version.
 */
#include "KivServerLibrary.h"

#include "KivFatalSignals.h"
#include "KivServer.h"

#include <Poco/AutoPtr.h>
#include <Poco/Exception.h>
#include <Poco/NumberParser.h>

#include <cstring>

#include "RestartGuids.h"

extern "C" {

int kivStartServer(int argc, char** argv)
{
    try
    {
        // Taken before the constructor runs, because that is what replaces the handlers.
        const kiv::FatalSignalActions before = kiv::FatalSignalActions::current();
        Poco::AutoPtr<kiv::KivServer> server(new kiv::KivServer());
        // POCO's application object put in handlers that abort without a
        // word, over a sanitizer's report too.
        before.reinstate();
        return server->run(argc, argv);
    }
    catch (const Poco::Exception&)
    {
        // A POCO exception from construction or from run ends here as a return code.
        return 70;
    }
}

void kivGenerateGuids()
{
    kiv::generateGuids();
}

int kivGetLibraryVersion()
{
    return Poco::NumberParser::parse("14");
}

// Every pointer must be valid, as all are written unchecked. The caller owns both strings and
// releases them with free.
void kivGetServerVersion(int* major, int* minor, int* patch, int* build, int* buildNumber, char** tags, char** hash,
                         bool* debug, bool* devel)
{
    *major = Poco::NumberParser::parse("14");
    *minor = Poco::NumberParser::parse("0");
    *patch = Poco::NumberParser::parse("0");
    *build = Poco::NumberParser::parse("0");
    *buildNumber = 7792;
    *tags = strdup("");
    *hash = strdup("e61651fd");
    *debug = false;
    *devel = false;
}

void kivSetIsMacOSXService()
{
    kiv::setIsMacOSXService();
}

} // extern "C"
