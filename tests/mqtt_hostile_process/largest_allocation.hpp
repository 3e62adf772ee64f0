#pragma once
// Every allocation through operator new in this test program is looked at, and the largest
// single request since the last reset is kept. A decoder that reserves what a forged length
// announces shows here even when it never touches the pages, which the resident memory does not
// see.

#include <cstddef>

namespace zud::test {

void ResetLargestAllocation();
std::size_t LargestAllocation();

}  // namespace zud::test
