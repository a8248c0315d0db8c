#pragma once

// The process's standard streams.

// Sends everything later written to standard output to the null device: the C stream
// and descriptor 1 stay valid, so writes succeed and go nowhere. False when the null
// device cannot be opened (standard output is then unchanged).
bool plDiscardStandardOutput();
