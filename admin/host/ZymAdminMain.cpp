#include <cstdio>

// Until the service host exists, the program reports what this build contains.
int main() {
    std::printf("ZymAdmin: administration service (not yet runnable)\n");
    std::printf("built libraries: platform, core, runtime, config, net; tools: assayer\n");
    return 0;
}
