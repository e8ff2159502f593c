/*
 * Supplies pick_complete's random start from the calling thread's generator.
 */
#include "lib/pick_complete.hpp"

#include "lib/random.hpp"

namespace radaz_ivozo::detail {

std::size_t draw_index(std::size_t n) { return random_index(n); }

}  // namespace radaz_ivozo::detail
