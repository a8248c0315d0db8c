/*
 * Turns a command line into a run over media files, and the run into an exit status.
 * parseCommandLine fills a CheckOptions or ends the program early. checkFiles then passes each
 * name to checkFile, which gets a checker chosen by the file's extension and drives it through
 * check, fix and reportPass. Failures travel as exceptions up to checkFile and stop there, so one
 * bad file does not keep the next from being checked. assayerMain reduces the count of failed
 * files to a status the shell can carry.
 */
#include "tools/assayer/Assayer.h"

#include "core/XoException.h"
#include "platform/PlStdStreams.h"
#include "tools/assayer/FlvFile.h"
#include "tools/assayer/MP4FileWrapper.h"
#include "tools/assayer/VideoFile.h"

#include <boost/any.hpp>
#include <boost/program_options.hpp>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <sstream>

namespace po = boost::program_options;
using zym::streams::StreamParseError;

namespace {

const char kProgramName[] = "Assayer";

const char kUsageText[] = "Example Usage:\n\n"
                          "    assayer -f abc123.flv ../test/xyz456.flv\n"
                          "\tInspects two files returning:\n"
                          "\t\"0\" for no errors found\n"
                          "\t\"1\" for one error found\n"
                          "\t\"2\" if both files were invalid.\n\n"
                          "    assayer -m -f ../abc123.flv\n"
                          "\tInspects and creates a new file (../abc123.flv.new)\n"
                          "\tif invalid metadata was detected.\n";

std::string bannerText() {
    std::string text = "\n";
    text += kProgramName;
    text += " version 1.0 - Utility to validate flv and mp4 media files.\n";
    text += "Zym media tools\n";
    text += "Copyright (c) the Zym developers.\n\n";
    return text;
}

// Flushing standard output first keeps the order right when both streams end in the same terminal
// or file: earlier report lines come before the error text.
void writeStandardError(const std::string& text) {
    std::fflush(stdout);
    std::fwrite(text.data(), 1, text.size(), stderr);
}

} // namespace

// The seconds of --duration_margin: decimal digits only, so that "-1" cannot wrap around
// to the largest margin.
struct DurationMargin {
    uint32_t seconds = 0;
};

std::ostream& operator<<(std::ostream& out, const DurationMargin& margin) {
    return out << margin.seconds;
}

// Boost.Program_options finds this overload by argument-dependent lookup; the pointer and int
// parameters only serve to select it. A refused text throws, and the catch in parseCommandLine
// turns that into the message and the hint.
void validate(boost::any& value, const std::vector<std::string>& texts, DurationMargin*, int) {
    po::validators::check_first_occurrence(value);
    const std::string& text = po::validators::get_single_string(texts);
    // Ten digits is the length of 4294967295, so longer text is refused here and stoull cannot
    // overflow. 4294967296 also has ten digits and gets through, to be refused by the range test
    // below. Leading zeros count towards the ten.
    if (text.empty() || text.size() > 10 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        throw po::invalid_option_value(text);
    unsigned long long n = std::stoull(text);
    if (n > 0xFFFFFFFFull) throw po::invalid_option_value(text);
    value = DurationMargin{static_cast<uint32_t>(n)};
}

bool parseCommandLine(CheckOptions& options, int argc, char** argv) {
    const std::string program = argc > 0 && argv[0] ? argv[0] : "assayer";
    // The library prints the caption followed by a colon.
    po::options_description description("Available Options", 80);
    po::variables_map values;
    try {
        // clang-format off
        description.add_options()
            ("help,h", "show help message")
            ("usage,u", "display example usage")
            ("version,V", "print version string")
            ("verbose,v", po::bool_switch()->default_value(false), "turn on verbose output")
            ("nobanner,n", po::bool_switch()->default_value(false), "turn off header")
            ("quiet,q", "turn off the text output")
            ("warnings,w", po::bool_switch()->default_value(false), "display warnings")
            ("warnings_as_errors,W", po::bool_switch()->default_value(false),
             "treat warnings as errors")
            ("file,f", po::value<std::vector<std::string>>(), "vantor media files to validate")
            ("duration_margin,d", po::value<DurationMargin>()->default_value(DurationMargin{2}, "2"),
             "allowable deviation (in seconds)")
            ("fixmeta,m", po::bool_switch()->default_value(false), "update metadata (FLV only)")
            ("fixvideostall,s", po::bool_switch()->default_value(false),
             "fix a stall in video playback (FLV only)");
        // clang-format on
        po::positional_options_description positional;
        // The count of -1 lets any number of bare arguments join the file option, so "bad.flv -f
        // missing.flv" yields two names.
        positional.add("file", -1);
        po::store(
            po::command_line_parser(argc, argv).options(description).positional(positional).run(),
            values);
        po::notify(values);
    } catch (const std::exception& e) {
        // Quiet has not been applied yet, so this message is printed even when -q was given.
        writeStandardOutput(program + ":  " + e.what() + "\n");
        writeStandardOutput("Try '" + program + " --help' for more information.\n");
        return false;
    } catch (...) {
        writeStandardError("Exception of unknown type!\n");
        return false;
    }

    // Help wins over the files: with "-h bad.flv" nothing is checked. It is also handled ahead of
    // quiet, which would otherwise swallow the text.
    if (values.count("help") || argc < 2) {
        std::ostringstream table;
        table << description;
        std::string text = bannerText();
        text += kProgramName;
        text += " returns the number of invalid vantor media files.\n\n";
        text += "Usage: ";
        text += kProgramName;
        text += " [OPTION]... [FILE]...\n\n";
        text += table.str();
        text += "\n";
        writeStandardOutput(text);
        return false;
    }
    // Output has to be discarded before the banner and usage are written, or -q would let them
    // through.
    if (values.count("quiet")) plDiscardStandardOutput();
    // version overrides nobanner. Neither it nor usage ends the run: files named beside them are
    // still checked.
    if (!values["nobanner"].as<bool>() || values.count("version"))
        writeStandardOutput(bannerText());
    if (values.count("usage")) writeStandardOutput(kUsageText);

    // The options read with as() up to the margin have defaults, so a value is there even when the
    // user gave none. file has no default, hence the count test before it is read.
    options.verbose = values["verbose"].as<bool>();
    options.warnings = values["warnings"].as<bool>();
    options.warnings_as_errors = values["warnings_as_errors"].as<bool>();
    options.fixmeta = values["fixmeta"].as<bool>();
    options.fixvideostall = values["fixvideostall"].as<bool>();
    options.duration_margin = values["duration_margin"].as<DurationMargin>().seconds;
    if (values.count("file")) options.files = values["file"].as<std::vector<std::string>>();
    return true;
}

int checkFiles(const CheckOptions& options) {
    int failed = 0;
    for (const std::string& name : options.files)
        if (!checkFile(options, XoString(name.c_str()))) ++failed;
    return failed;
}

// The first exception skips the steps after it: a file that fails its check is not fixed, and the
// pass line appears only once fix has returned. Each handler falls through to the false at the
// end.
bool checkFile(const CheckOptions& options, const XoString& path) {
    try {
        std::shared_ptr<VideoFile> file = createVideoFile(options, path);
        file->check();
        file->fix();
        file->reportPass();
        return true;
    } catch (const StreamParseError& error) {
        printFileError(error, path);
    } catch (const std::exception& e) {
        writeStandardError(std::string(" unhandled exception: ") + e.what());
    } catch (const XoException& e) {
        writeStandardError(std::string(" unhandled exception: ") + e.message.toUtf8().c_str());
    } catch (...) {
        writeStandardError(" unhandled exception: unknown");
    }
    return false;
}

// Finds where the last component begins, then the last dot of the whole path. In "dir.x/clip" the
// component starts at 6 and the dot is at 3, so the dot belongs to the folder and the result is
// empty. In ".flv" both are 0 and the whole name is the extension.
XoString fileExtension(const XoString& path) {
    int start = 0;
    for (int i = path.length() - 1; i >= 0; --i) {
        char16_t c = path.charAt(i);
        if (c == u'/' || c == u'\\' || c == u':') {
            start = i + 1;
            break;
        }
    }
    int dot = path.rfind(u'.');
    if (dot < start) return XoString();
    return path.substr(dot);
}

std::shared_ptr<VideoFile> createVideoFile(const CheckOptions& options, const XoString& path) {
    try {
        if (fileExtension(path).equalsIgnoreCase(u".flv"))
            return std::make_shared<FlvFile>(path, options.warnings, options.warnings_as_errors,
                                             options.fixmeta, options.fixvideostall,
                                             options.verbose, options.duration_margin);
        return std::make_shared<zym::mp4::MP4FileWrapper>(
            path, options.warnings, options.warnings_as_errors, options.fixmeta,
            options.fixvideostall, options.verbose, options.duration_margin);
    } catch (const std::exception&) {
        // A standard exception from building the checker becomes an invalid-path error, so
        // checkFile prints an ordinary report line for it.
        throw StreamParseError(zym::streams::kInvalidPath);
    }
}

void printFileError(const StreamParseError& error, const XoString& path) {
    std::string line = formatCurrentTime();
    line += "\tError:\t";
    line += error.message.toUtf8().c_str();
    line += '\t';
    line += path.toUtf8().c_str();
    line += "\n\n";
    writeStandardOutput(line);
}

int assayerMain(int argc, char** argv) {
    CheckOptions options;
    if (!parseCommandLine(options, argc, argv)) return -1;
    int failed = checkFiles(options);
    std::fflush(stdout);
    // 300 failures return 254. Uncapped, the 8-bit status would show 300 as 44, and 256 failures
    // as 0, which means success.
    return std::min(failed, kMaxFailedExitCode);
}
