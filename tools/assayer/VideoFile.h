#pragma once
#include "core/XoString.h"
#include "mp4/StreamParseError.h"

#include <cstdint>
#include <string>
#include <string_view>

// Writes text to standard output as it is.
void writeStandardOutput(std::string_view text);

// The report time stamp: the local time as "%y-%m-%d %H:%M:%S"; empty when the time
// cannot be converted.
std::string formatCurrentTime();

// One checked file. Created per file and destroyed when the file is done.
class VideoFile {
public:
    // Prints the verbose "File:" line; throws StreamParseError 3 when the file's status
    // cannot be read.
    VideoFile(const XoString& path, bool warnings, bool warnings_as_errors, bool fixmeta,
              bool fixvideostall, bool verbose, uint32_t duration_margin);
    VideoFile(const VideoFile&) = delete;
    VideoFile& operator=(const VideoFile&) = delete;
    virtual ~VideoFile();

    // Validates the file; throws StreamParseError on the first error.
    virtual void check() = 0;
    // Writes a corrected copy where the file kind allows it.
    virtual void fix() = 0;
    // Prints the pass line.
    virtual void reportPass();

    // The time stamp, a blank, then the text as it is.
    void print(const std::string& text);
    // The text as it is, only in verbose mode.
    void printVerbose(const std::string& text);
    // Reports a warning of the catalogue (see reportWarning).
    void warn(int32_t code, const XoString& argument);
    // Throws the error when warnings are errors; else prints it when warnings are shown.
    void reportWarning(const zym::streams::StreamParseError& error);

    const XoString& getPath() const noexcept { return path; }

protected:
    XoString path;
    bool warnings;
    bool warnings_as_errors;
    bool fixmeta;
    bool fixvideostall;
    bool verbose;
    uint32_t duration_margin;
};
