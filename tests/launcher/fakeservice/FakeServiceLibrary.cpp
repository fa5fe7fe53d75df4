// Stand-in for the service library in launcher tests: records how the
// launcher called it into the file named by TESSEL_FAKE_SERVICE_RECORD and
// ends the process with 7. Built once without _setLauncherVersion.

#include <cstdio>
#include <cstdlib>
#include <string>

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

std::string s_version;

void appendRecord(const std::string& text)
{
    const char* path = std::getenv("TESSEL_FAKE_SERVICE_RECORD");
    if (path == nullptr)
        return;
    FILE* file = std::fopen(path, "a");
    if (file == nullptr)
        return;
    std::fputs(text.c_str(), file);
    std::fclose(file);
}

} // namespace

#if FAKE_SERVICE_COMPLETE
FAKE_EXPORT int _setLauncherVersion(int major, int minor, int patch, const char* build, const char* libraryPath)
{
    s_version = "version\t" + std::to_string(major) + "\t" + std::to_string(minor) + "\t" + std::to_string(patch) +
                "\t" + build + "\t" + libraryPath + "\n";
    return 0;
}
#endif

FAKE_EXPORT void _mainExport(int argc, char** argv)
{
    std::string line = "main";
    for (int i = 0; i < argc; ++i)
        line += std::string("\t") + argv[i];
    appendRecord(s_version + line + "\n");
    std::exit(7);
}
