// Test driver: loads the server library the way the service library does
// (by path, binding the entry points by name) and runs the server with this
// program's own command line. TESSEL_SERVER_LIB overrides the library path;
// TESSEL_DRIVER_SERVICE=1 marks the run as one started by the service.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>

int main(int argc, char** argv)
{
    const char* path = std::getenv("TESSEL_SERVER_LIB");
    if (path == nullptr || *path == '\0')
        path = TESSEL_SERVER_LIBRARY_PATH;
    void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr)
    {
        std::fprintf(stderr, "driver: cannot load %s: %s\n", path, dlerror());
        return 125;
    }
    typedef int (*StartServer)(int, char**);
    typedef void (*NoArguments)();
    StartServer start = reinterpret_cast<StartServer>(dlsym(library, "kivStartServer"));
    NoArguments service = reinterpret_cast<NoArguments>(dlsym(library, "kivSetIsMacOSXService"));
    if (start == nullptr || service == nullptr)
    {
        std::fprintf(stderr, "driver: entry point missing in %s\n", path);
        return 125;
    }
    const char* asService = std::getenv("TESSEL_DRIVER_SERVICE");
    if (asService != nullptr && std::strcmp(asService, "1") == 0)
        service();
    return start(argc, argv);
}
