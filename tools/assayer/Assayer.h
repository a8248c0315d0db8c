#pragma once
#include "core/XoString.h"
#include "mp4/StreamParseError.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class VideoFile;

// What the command line asks of the file loop.
struct CheckOptions {
    bool warnings = false;
    bool warnings_as_errors = false;
    bool fixmeta = false;
    bool fixvideostall = false;
    bool verbose = false;
    uint32_t duration_margin = 2;   // seconds
    std::vector<std::string> files; // UTF-8, in command-line order
};

// A count of failed files above this exits as this: the exit status has 8 bits, and
// 255 is the exit status of -1.
constexpr int kMaxFailedExitCode = 254;

// Parses the options, prints the help, banner and usage texts they ask for and fills
// options; true when the files are to be checked, false when the program must end with -1.
bool parseCommandLine(CheckOptions& options, int argc, char** argv);
// Checks every file in order; returns the number that failed.
int checkFiles(const CheckOptions& options);
// Checks one file and prints its error or pass line; true when it passed.
bool checkFile(const CheckOptions& options, const XoString& path);
// The checker for the path: FLV for a ".flv" extension in any case, else the MP4 check.
std::shared_ptr<VideoFile> createVideoFile(const CheckOptions& options, const XoString& path);
// The extension of the path's last component ("." included), empty when it has none;
// "/", "\" and ":" separate components.
XoString fileExtension(const XoString& path);
void printFileError(const zym::streams::StreamParseError& error, const XoString& path);
// The whole program: -1 after the help text or a command-line error, else the number of
// failed files up to kMaxFailedExitCode.
int assayerMain(int argc, char** argv);
