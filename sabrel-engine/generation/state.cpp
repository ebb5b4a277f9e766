/*
 * Builds a request's ChaCha12 generator, keyed from the seed or from the operating system.
 */
#include "sabrel-engine/generation/state.h"

namespace sabrel::engine {

base::Result<base::ChaCha12Rng> request_generator(std::optional<uint64_t> seed) {
  if (seed) return base::ChaCha12Rng::seed_from_u64(*seed);
  return base::ChaCha12Rng::from_os_random();
}

}  // namespace sabrel::engine
