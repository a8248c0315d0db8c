// sounder: checks a running media server from outside over RTMP.
#include "tools/sounder/ServerCheck.h"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <new>

int main(int argc, char** argv) {
    if (argc < 2) return 0;
    std::unique_ptr<sounder::ServerCheck> check(new (std::nothrow)
                                                    sounder::ServerCheck(argc, argv));
    if (!check) {
        errno = ENOMEM;
        std::perror("sounder fail");
        return 0;
    }
    if (check->endsAtOnce()) return 0;
    int result = check->optionResult();
    if (result != 0) {
        errno = EINVAL;
        std::perror("sounder fail");
        check.reset();
        return result;
    }
    check->run();
    result = check->getResult();
    check.reset();
    // -1 to -6 leave the process as 255 to 250.
    return result;
}
