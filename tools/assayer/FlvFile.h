#pragma once
#include "tools/assayer/FlvChecker.h"
#include "tools/assayer/FlvFileIo.h"
#include "tools/assayer/VideoFile.h"

#include <memory>

// A checked FLV file: the checker core over the file, and its corrected copy (the path
// with ".new" appended) when the check collected patches.
class FlvFile : public VideoFile {
public:
    // Throws StreamParseError 3 for a missing file and 4 when it cannot be opened.
    FlvFile(const XoString& path, bool warnings, bool warnings_as_errors, bool fixmeta,
            bool fixvideostall, bool verbose, uint32_t duration_margin);
    ~FlvFile() override;

    void check() override;
    // Writes the corrected copy when there are patches. A copy that cannot be written
    // completely is removed and the file fails with error 6.
    void fix() override;
    // Names the corrected copy when one was written.
    void reportPass() override;

    const XoString& getCorrectedName() const noexcept { return correctedName; }
    bool isCorrectedWritten() const noexcept { return correctedWritten; }

private:
    class Events : public IFlvCheckEvents {
    public:
        explicit Events(FlvFile& file) : file(file) {}
        void printVerbose(const std::string& text) override { file.printVerbose(text); }
        void warn(int32_t code) override { file.warn(code, XoString()); }

    private:
        FlvFile& file;
    };

    FlvFileSource source;
    Events events;
    std::unique_ptr<FlvChecker> checker;
    XoString correctedName;
    bool correctedWritten = false;
};
