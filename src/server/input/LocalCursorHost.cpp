/*
 * Forwards lookup and installation of the process's host pointer to the KivInstalled template for
 * this type.
 */
#include "LocalCursorHost.h"

#include "KivInstalled.h"

namespace kiv {

LocalCursorHost::~LocalCursorHost() = default;

LocalCursorHost* LocalCursorHost::get()
{
    return KivInstalled<LocalCursorHost>::get();
}

void LocalCursorHost::install(LocalCursorHost* host)
{
    KivInstalled<LocalCursorHost>::install(host);
}

} // namespace kiv
