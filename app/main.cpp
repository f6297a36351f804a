/*
 * Passes the command line to RunTolvane and returns its exit code as the process's own.
 */
#include "app/Startup.h"

int main(int argc, char** argv)
{
    return RunTolvane(argc, argv);
}
