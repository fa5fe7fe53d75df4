/*
 * Looks up and installs the server's ClipboardHub through KivInstalled; no pointer is kept here.
 */
#include "ClipboardHub.h"

#include "KivInstalled.h"

namespace kiv {

ClipboardHub::~ClipboardHub() = default;

ClipboardHub* ClipboardHub::get()
{
    return KivInstalled<ClipboardHub>::get();
}

void ClipboardHub::install(ClipboardHub* host)
{
    KivInstalled<ClipboardHub>::install(host);
}

} // namespace kiv
