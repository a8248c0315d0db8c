#pragma once
#include "tools/assayer/VideoFile.h"

namespace zym::mp4 {

// The check of every file that is not named ".flv": the media module's own parse and
// message pass over the whole file, by the rules the server applies when it opens the file
// for play. No corrected copy.
class MP4FileWrapper : public VideoFile {
public:
    using VideoFile::VideoFile;

    // Throws StreamParseError 4 when the file cannot be opened, else the parse's first
    // error.
    void check() override;
    void fix() override {}
};

} // namespace zym::mp4
