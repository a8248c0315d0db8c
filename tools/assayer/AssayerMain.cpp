#include "runtime/DiagnosticLogger.h"
#include "tools/assayer/Assayer.h"

int main(int argc, char** argv) {
    // Internal checks are echoed on standard error; nothing goes to the system log.
    DiagnosticLogger::getLogger()->setEventLogOutlet(nullptr);
    DiagnosticLogger::setConsoleEcho(true);
    return assayerMain(argc, argv);
}
