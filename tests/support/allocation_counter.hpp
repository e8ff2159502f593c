#pragma once

// Counts heap allocations made through operator new, for a test or benchmark that shows a
// path allocates nothing (or one buffer). Linking the allocation_counter library replaces the
// global allocation functions of the whole executable, so it gets an executable of its own.

#include <cstddef>

namespace radaz_ivozo::test_support {

// Calls of operator new since the process started, from every thread.
std::size_t allocations();

}  // namespace radaz_ivozo::test_support
