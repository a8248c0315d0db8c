/*
 * Checks one file by running the media module's parse over it with the tool's options copied into
 * its settings. check() opens the file itself and lends the descriptor to Mp4Data through
 * OpenedFile, which takes it back on return and on an exception alike. The memory line is printed
 * only after a parse that did not throw.
 */
#include "tools/assayer/MP4FileWrapper.h"

#include "mp4/Mp4Data.h"
#include "mp4/SimpleZymSyncFileIo.h"

#include <boost/format.hpp>

namespace zym::mp4 {

namespace {

// Closes the descriptor that the check opened, whatever the parse does.
class OpenedFile {
public:
    OpenedFile(IZymFileIo& io, Mp4Data& data, int fd) : io_(io), data_(data), fd_(fd) {
        data_.file().setDescriptor(fd_);
    }
    ~OpenedFile() {
        // Buffers go while the descriptor is still open; Mp4Data is destroyed later and must find
        // -1, not a closed descriptor.
        data_.file().releaseBuffers();
        io_.close(fd_, 0);
        data_.file().setDescriptor(-1);
    }
    OpenedFile(const OpenedFile&) = delete;
    OpenedFile& operator=(const OpenedFile&) = delete;

private:
    IZymFileIo& io_;
    Mp4Data& data_;
    int fd_;
};

} // namespace

void MP4FileWrapper::check() {
    SimpleZymSyncFileIo io;
    Mp4Settings settings;
    settings.checker.showWarnings = warnings;
    settings.checker.warningsAsErrors = warnings_as_errors;
    settings.checker.fixMetadata = fixmeta;
    settings.checker.fixVideoStall = fixvideostall;
    settings.checker.verbose = verbose;
    settings.checker.durationMargin = duration_margin;
    const XoUtf8String utf8 = path.toUtf8();
    Mp4Data data(utf8.c_str(), nullptr, 0, &io, settings);
    const int fd = io.open(utf8.c_str(), kZymOpenReadOnly | kZymOpenBinary, 0, nullptr);
    if (fd == -1) throw zym::streams::StreamParseError(zym::streams::kCannotOpenFile);
    // Declared last, so it is destroyed first, while data and io still exist.
    OpenedFile opened(io, data, fd);
    // Inside the server a truncated file plays up to the cut; the checker fails it.
    data.failOnTruncation(true);
    data.parse(0);
    printVerbose((boost::format("Memory Overhead: %u bytes\n") % data.getMemoryUsage()).str());
}

} // namespace zym::mp4
