#include "tools/assayer/MP4FileWrapper.h"

#include "runtime/XoFileUtils.h"

namespace zym::mp4 {

void MP4FileWrapper::check() {
    int fd = xoOpenFile(path, kXoOpenReadOnly | kXoOpenBinary, 0);
    if (fd < 0) throw zym::streams::StreamParseError(zym::streams::kCannotOpenFile);
    xoCloseFile(fd);
    throw zym::streams::StreamParseError(zym::streams::kUnknownError);
}

} // namespace zym::mp4
