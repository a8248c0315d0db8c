#pragma once
#include "tools/assayer/VideoFile.h"

namespace zym::mp4 {

// The check of every file that is not named ".flv". The MP4/F4V parser is not part of
// this build yet: a file that exists and can be opened fails with error 1 ("Unknown
// Error."), so that no such file is ever reported as passed. No corrected copy.
class MP4FileWrapper : public VideoFile {
public:
    using VideoFile::VideoFile;

    // Throws StreamParseError 4 when the file cannot be opened, else 1.
    void check() override;
    void fix() override {}
};

} // namespace zym::mp4
