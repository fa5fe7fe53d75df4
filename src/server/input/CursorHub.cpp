/*
 * Passes the hub's static get and install straight on to KivInstalled for CursorHub.
 */
#include "CursorHub.h"

#include "KivInstalled.h"

namespace kiv {

CursorHub::~CursorHub() = default;

CursorHub* CursorHub::get()
{
    return KivInstalled<CursorHub>::get();
}

void CursorHub::install(CursorHub* host)
{
    KivInstalled<CursorHub>::install(host);
}

} // namespace kiv
