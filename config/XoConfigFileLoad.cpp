/*
 * Turns a path into a configuration tree, or into a null tree with a reason, and logs a failure
 * only when XoConfigFileWarnings calls it new.
 */
#include "config/XoConfigFileLoad.h"

#include "config/XoConfigFileWarnings.h"
#include "runtime/DiagnosticLogger.h"
#include "runtime/XoFileUtils.h"

XoConfigNodePtr xoLoadConfigFile(const XoString& path, bool allowDotDot,
                                 const XoConfigLoadReport& report, XoString* reason) {
    XoString file = path;
    xoNormalizeSeparators(file);
    XoString why;
    XoConfigNodePtr tree;
    if (file.isEmpty() || !xoFileExists(file)) {
        why = u"no such file";
        if (!report.missingIsError) {
            if (reason) *reason = why;
            return tree;
        }
    } else if (!xoIsRegularFile(file)) {
        why = u"not a regular file";
    } else {
        tree = XoConfigNode::load(file, allowDotDot, &why);
    }
    if (reason) *reason = tree ? XoString() : why;
    // The reason is part of the key, so a different fault in an unchanged file is still reported;
    // an empty path counts as new at each call.
    if (!tree && XoConfigFileWarnings::firstTimeFor(file, report.id, why))
        DiagnosticLogger::getLogger()->report(ErrorMessage(report.category, report.id, file, why));
    return tree;
}
