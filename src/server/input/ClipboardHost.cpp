/*
 * Looks up and installs the server's ClipboardHost through KivInstalled, keeping no pointer of its
 * own.
 */
#include "ClipboardHost.h"

#include "KivInstalled.h"

namespace kiv {

ClipboardHost::~ClipboardHost() = default;

ClipboardHost* ClipboardHost::get()
{
    return KivInstalled<ClipboardHost>::get();
}

void ClipboardHost::install(ClipboardHost* host)
{
    KivInstalled<ClipboardHost>::install(host);
}

} // namespace kiv
