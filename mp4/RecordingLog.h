#pragma once

namespace zym::mp4 {

// Where the recording writer's notices go (the host's log): UTF-8 text, level 2 for
// notices and 3 for failures.
class IRecordingLog {
public:
    virtual ~IRecordingLog() = default;
    virtual void log(int level, const char* text) = 0;
};

inline constexpr int kRecordingLogNotice = 2;
inline constexpr int kRecordingLogError = 3;

} // namespace zym::mp4
