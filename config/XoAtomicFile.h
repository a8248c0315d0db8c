#pragma once
#include "core/XoString.h"

#include <cstddef>
#include <cstdint>

// Replaces the file at path by size bytes of data so that a reader sees either the old
// or the new content: the bytes go to a new file in the same folder, which is flushed to
// disk and renamed over path; the folder is flushed afterwards. permission holds
// 0600-style bits for the new file (the process's file-creation mask applies). A file that
// the process may not write, or that is read-only (no owner write bit, whoever runs), is
// not replaced. On failure the old file is untouched, the
// temporary file removed, and error (when given) says why.
bool xoReplaceFile(const XoString& path, const void* data, size_t size, uint32_t permission,
                   XoString* error = nullptr);
