/*
 * Holds the out-of-line throws for PagedTable's failed checks and instantiates the template once
 * for each supported entry type.
 */
#include "mp4/PagedTable.h"

#include "mp4/StreamParseError.h"

namespace zym::mp4 {

namespace detail {

void throwTableError() {
    throw zym::streams::StreamParseError(zym::streams::kTableReadError);
}

void throwTableReadError() {
    throw zym::streams::StreamParseError(zym::streams::kFileReadError);
}

} // namespace detail

// Pairs with the header's extern template list; a type declared there but absent here can fail to
// link.
template class PagedTable<SampleToChunk>;
template class PagedTable<uint32_t>;
template class PagedTable<int64_t>;
template class PagedTable<TimeToSample>;
template class PagedTable<CompositionOffset>;
template class PagedTable<uint8_t>;

} // namespace zym::mp4
