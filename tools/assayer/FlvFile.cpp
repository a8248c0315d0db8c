/*
 * Runs the checker over one FLV file and, if the check collected patches, writes a corrected copy
 * next to it. The constructor opens the source and passes the options to the checker, whose
 * patches decide whether fix() does anything. The calls belong in the order check(), fix(),
 * reportPass(), because each relies on what the one before it left behind.
 */
#include "tools/assayer/FlvFile.h"

#include <boost/format.hpp>

using zym::streams::StreamParseError;

FlvFile::FlvFile(const XoString& path, bool warnings, bool warnings_as_errors, bool fixmeta,
                 bool fixvideostall, bool verbose, uint32_t duration_margin)
    : VideoFile(path, warnings, warnings_as_errors, fixmeta, fixvideostall, verbose,
                duration_margin),
      events(*this), correctedName(path + u".new") {
    if (!source.open(path)) throw StreamParseError(zym::streams::kCannotOpenFile);
    FlvCheckSettings settings;
    settings.fixmeta = fixmeta;
    settings.fixvideostall = fixvideostall;
    settings.verbose = verbose;
    settings.durationMargin = duration_margin;
    checker = std::make_unique<FlvChecker>(source, settings, events);
}

FlvFile::~FlvFile() = default;

void FlvFile::check() {
    checker->check();
}

void FlvFile::fix() {
    if (!checker->hasPatches()) return;
    print((boost::format("\tCreating new file: %s\n") % correctedName.toUtf8().c_str()).str());
    // Truncating the source through a link to it would destroy what is being copied.
    if (source.isSameFile(correctedName))
        throw StreamParseError(zym::streams::kCannotCreateCorrectedFile);
    FlvFileSink sink;
    if (!sink.open(correctedName)) throw StreamParseError(zym::streams::kCannotCreateCorrectedFile);
    checker->writeCorrected(sink); // the sink removes the partial copy when this throws
    if (!sink.commit()) throw StreamParseError(zym::streams::kCannotCreateCorrectedFile);
    // Set last, after commit() has succeeded, so that a throw on the way here never makes
    // reportPass() name a copy that was removed.
    correctedWritten = true;
}

void FlvFile::reportPass() {
    const XoString& name = correctedWritten ? correctedName : path;
    print((boost::format("\t%s passed\n\n") % name.toUtf8().c_str()).str());
}
