/*
 * Base part of a file check: it keeps the options, refuses a path whose status cannot be read, and
 * sends its text to standard output through writeStandardOutput. Warnings pass from warn to
 * reportWarning, which throws, drops or prints them. Lines from print carry a time stamp, while
 * verbose and warning text goes out without one.
 */
#include "tools/assayer/VideoFile.h"

#include "runtime/XoFileUtils.h"
#include "runtime/XoTimeValue.h"

#include <boost/format.hpp>

#include <cstdio>

using zym::streams::StreamParseError;

void writeStandardOutput(std::string_view text) {
    if (!text.empty()) std::fwrite(text.data(), 1, text.size(), stdout);
}

std::string formatCurrentTime() {
    XoString text = zym::util::XoTimeValue().format(u"%y-%m-%d %H:%M:%S");
    return text.toUtf8().c_str();
}

VideoFile::VideoFile(const XoString& path, bool warnings, bool warnings_as_errors, bool fixmeta,
                     bool fixvideostall, bool verbose, uint32_t duration_margin)
    : path(path), warnings(warnings), warnings_as_errors(warnings_as_errors), fixmeta(fixmeta),
      fixvideostall(fixvideostall), verbose(verbose), duration_margin(duration_margin) {
    // Comes before the status check, so verbose output names the file even when the constructor
    // then throws.
    if (verbose) printVerbose((boost::format("\n\nFile: %s\n") % path.toUtf8().c_str()).str());
    XoFileStat status;
    if (xoStat(path, status) != 0) throw StreamParseError(zym::streams::kFileNotFound);
}

VideoFile::~VideoFile() = default;

void VideoFile::reportPass() {
    print((boost::format("\t%s passed\n\n") % path.toUtf8().c_str()).str());
}

void VideoFile::print(const std::string& text) {
    std::string line = formatCurrentTime();
    line += ' ';
    line += text;
    writeStandardOutput(line);
}

void VideoFile::printVerbose(const std::string& text) {
    if (verbose) writeStandardOutput(text);
}

void VideoFile::warn(int32_t code, const XoString& argument) {
    reportWarning(StreamParseError(code, argument));
}

void VideoFile::reportWarning(const StreamParseError& error) {
    // Tested before the warnings switch, so a warning still throws when warnings are not shown.
    if (warnings_as_errors) throw error;
    if (!warnings) return;
    std::string line = "Warning:\t";
    line += error.message.toUtf8().c_str();
    line += '\t';
    line += path.toUtf8().c_str();
    line += "\n\n";
    writeStandardOutput(line);
}
