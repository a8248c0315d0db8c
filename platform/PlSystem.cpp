/*
 * Asks the kernel for figures of the machine and the process, through system calls and the text
 * files under /proc. readKbFields does the parsing for both memory queries, and plAvailableVirtual
 * combines plProcessMemory with plAddressSpaceLimit. Where a source fails, the answer is a fixed
 * fallback, an empty value or false.
 */
#include "platform/PlSystem.h"

#include <sys/resource.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Reads the "Name:   <number> kB" lines of a /proc status file. Each wanted name gets the
// value times 1024; returns the number of names found.
int readKbFields(const char* file, const char* const* names, uint64_t* values, int count) {
    FILE* f = std::fopen(file, "re");
    if (!f) return 0;
    int found = 0;
    char line[256];
    while (found < count && std::fgets(line, sizeof line, f)) {
        for (int i = 0; i < count; ++i) {
            size_t n = std::strlen(names[i]);
            // The colon must follow at once, so that a name does not match a longer one that
            // starts with it.
            if (std::strncmp(line, names[i], n) != 0 || line[n] != ':') continue;
            char* end = nullptr;
            unsigned long long v = std::strtoull(line + n + 1, &end, 10);
            if (end == line + n + 1) break;
            // Saturates instead of wrapping round; a value of 16 gives 16384.
            values[i] = v > (~0ull >> 10) ? ~0ull : v * 1024ull;
            ++found;
            break;
        }
    }
    std::fclose(f);
    return found;
}

} // namespace

uint32_t plProcessorCount() {
    long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<uint32_t>(n) : 1u;
}

uint32_t plPageSize() {
    long n = ::sysconf(_SC_PAGESIZE);
    return n > 0 ? static_cast<uint32_t>(n) : 4096u;
}

uint64_t plProcessCpuTime() {
    rusage u{};
    if (::getrusage(RUSAGE_SELF, &u) != 0) return 0;
    // One second is 10,000,000 units and one microsecond 10, so 1.5 s gives 10,000,000 +
    // 5,000,000.
    auto units = [](const timeval& t) {
        return static_cast<uint64_t>(t.tv_sec) * 10000000ull +
               static_cast<uint64_t>(t.tv_usec) * 10ull;
    };
    return units(u.ru_utime) + units(u.ru_stime);
}

bool plMemoryStatus(PlMemoryStatus& out) {
    const char* names[] = {"MemTotal", "MemAvailable"};
    uint64_t values[2] = {0, 0};
    if (readKbFields("/proc/meminfo", names, values, 2) != 2 || values[0] == 0) return false;
    out.totalPhysical = values[0];
    // Keeps the available figure from exceeding the total.
    out.availablePhysical = values[1] < values[0] ? values[1] : values[0];
    return true;
}

bool plProcessMemory(PlProcessMemory& out) {
    const char* names[] = {"VmRSS", "RssAnon", "VmSwap", "VmSize"};
    uint64_t values[4] = {0, 0, 0, 0};
    // Two found fields are enough; one that is missing counts as 0.
    if (readKbFields("/proc/self/status", names, values, 4) < 2) return false;
    out.resident = values[0];
    out.committed = values[1] + values[2];
    out.reserved = values[3];
    return true;
}

uint64_t plAddressSpaceLimit() {
    rlimit r{};
    if (::getrlimit(RLIMIT_AS, &r) == 0 && r.rlim_cur != RLIM_INFINITY)
        return static_cast<uint64_t>(r.rlim_cur);
    // 128 TiB for a 64-bit process, 3 GiB for a 32-bit one.
    return sizeof(void*) == 8 ? (1ull << 47) : (3ull << 30);
}

uint64_t plAvailableVirtual() {
    const uint64_t limit = plAddressSpaceLimit();
    PlProcessMemory m;
    if (!plProcessMemory(m)) return limit;
    // Use above the limit gives 0 rather than an unsigned wrap.
    return m.reserved < limit ? limit - m.reserved : 0;
}

std::string plOsRelease() {
    utsname u{};
    if (::uname(&u) != 0) return std::string();
    return std::string(u.release, ::strnlen(u.release, sizeof u.release));
}
