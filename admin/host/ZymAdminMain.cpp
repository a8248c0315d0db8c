/*
 * Calls mavRegisterCommands before mav::serviceMain, whose result becomes the exit code.
 */
#include "admin/commands/MavCommandTable.h"
#include "admin/host/MavServiceEntry.h"

int main(int argc, char** argv) {
    mavRegisterCommands();
    return mav::serviceMain(argc, argv);
}
