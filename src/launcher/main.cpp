/*
 * Starts the process and exits with the code launcherMain returns.
 */
#include "kivLauncher.h"

int main(int argc, char** argv)
{
    return launcherMain(argc, argv);
}
