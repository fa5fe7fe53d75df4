/*
 * Opens shared libraries and resolves their symbols, after checking the ownership and permissions
 * of the file and its folder. open() tries one candidate and reports how it failed; bind() repeats
 * the check, opens the path again and writes the symbol addresses to the caller's pointers.
 * Opening the library in bind() can throw, and bindOrLog() passes that on, so callers must catch
 * it. The system library folder is shared state under its own mutex.
 */
#include "KivRuntimeLibrary.h"

#include "KivLogger.h"

#include <Poco/Exception.h>
#include <Poco/SharedLibrary.h>

#include <climits>
#include <cstdlib>
#include <mutex>
#include <sys/stat.h>

#ifndef TESSEL_SYSTEM_LIBRARY_DIR
// A build can define its own folder; this value is also what setSystemLibraryFolder falls back to.
#define TESSEL_SYSTEM_LIBRARY_DIR "/usr/lib"
#endif

namespace kiv {

namespace {

// Mode 0755 passes, while 0775 fails because the group write bit is set.
bool rootOwnedNotShared(const std::string& path, std::string& reason)
{
    struct stat info
    {
    };
    if (::stat(path.c_str(), &info) != 0)
    {
        reason = "'" + path + "' does not exist";
        return false;
    }
    if (info.st_uid != 0)
    {
        reason = "'" + path + "' is not owned by root";
        return false;
    }
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    {
        reason = "'" + path + "' is writable by group or others";
        return false;
    }
    return true;
}

std::mutex s_folderMutex;

// Call with s_folderMutex held, since it hands out a reference to the shared string.
std::string& systemFolder()
{
    static std::string folder = TESSEL_SYSTEM_LIBRARY_DIR;
    return folder;
}

} // namespace

std::string KivRuntimeLibrary::systemLibraryFolder()
{
    std::lock_guard<std::mutex> lock(s_folderMutex);
    return systemFolder();
}

// An empty folder restores the built-in one. Only candidate lists made afterwards are affected.
void KivRuntimeLibrary::setSystemLibraryFolder(const std::string& folder)
{
    std::lock_guard<std::mutex> lock(s_folderMutex);
    systemFolder() = folder.empty() ? std::string(TESSEL_SYSTEM_LIBRARY_DIR) : folder;
}

bool KivRuntimeLibrary::isTrustedPath(const std::string& path, std::string& reason)
{
    if (path.empty() || path[0] != '/')
    {
        reason = "'" + path + "' is not an absolute path";
        return false;
    }
    // The file that would be mapped, so that a link cannot lead elsewhere.
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) == nullptr)
    {
        reason = "'" + path + "' does not exist";
        return false;
    }
    const std::string real(resolved);
    // For /usr/lib/libx264.so the last slash is at index 8, which gives /usr/lib. For a file
    // directly under the root it is at 0, and one character is kept so that the folder is "/" and
    // not empty.
    const std::string folder = real.substr(0, real.rfind('/') == 0 ? 1 : real.rfind('/'));
    struct stat info
    {
    };
    if (::stat(real.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
    {
        reason = "'" + path + "' is no regular file";
        return false;
    }
    // The folder is checked as well because write access to a directory is enough to replace a
    // file in it, whatever the file's own mode.
    return rootOwnedNotShared(folder, reason) && rootOwnedNotShared(real, reason);
}

KivRuntimeLibrary::OpenResult KivRuntimeLibrary::open(const std::string& path, std::string& reason)
{
    if (!isTrustedPath(path, reason))
    {
        struct stat info
        {
        };
        // Separates a path that exists but was refused from one that is simply absent, so that
        // callers can warn about the first only.
        return ::stat(path.c_str(), &info) == 0 ? OpenResult::Untrusted : OpenResult::Missing;
    }
    try
    {
        // Destroying the object leaves the library loaded.
        Poco::SharedLibrary library(path);
        return OpenResult::Loaded;
    }
    catch (const Poco::Exception& e)
    {
        reason = e.displayText();
    }
    catch (...)
    {
        reason = "unknown error";
    }
    return OpenResult::Failed;
}

bool KivRuntimeLibrary::bind(const std::string& path, const std::vector<KivLibrarySymbol>& symbols,
                             std::string& missing, std::string& reason)
{
    if (!isTrustedPath(path, reason))
        return false;
    Poco::SharedLibrary library(path);
    // Addresses are collected here first, so a missing required symbol returns with none of the
    // caller's pointers changed.
    std::vector<void*> found(symbols.size(), nullptr);
    for (size_t i = 0; i < symbols.size(); ++i)
    {
        // Asked first because getSymbol throws for an unknown name, which would turn an absent
        // optional symbol into a failure.
        if (library.hasSymbol(symbols[i].name))
            found[i] = library.getSymbol(symbols[i].name);
        else if (symbols[i].required)
        {
            missing = symbols[i].name;
            return false;
        }
    }
    // Published in table order: a caller whose "loaded" test is the last
    // required pointer never sees a half-bound table.
    for (size_t i = 0; i < symbols.size(); ++i)
        if (found[i] != nullptr)
            *symbols[i].target = found[i];
    return true;
}

bool KivRuntimeLibrary::bindOrLog(const std::string& path, const std::vector<KivLibrarySymbol>& symbols)
{
    std::string missing;
    std::string reason;
    if (bind(path, symbols, missing, reason))
        return true;
    // When bind returns false it has filled either missing or reason, so an empty missing means
    // that the path check failed.
    if (!missing.empty())
        KivLogger::error("Can't find symbol '" + missing + "' in " + path);
    else
        KivLogger::error("Can't load '" + path + "': " + reason);
    return false;
}

} // namespace kiv
