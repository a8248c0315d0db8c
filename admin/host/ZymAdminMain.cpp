#include "admin/service/MavServiceEntry.h"

int main(int argc, char** argv) {
    return mav::serviceMain(argc, argv);
}
