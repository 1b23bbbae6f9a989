// sorvex.infrastructure.cache: the caching wrappers. Nothing in the library imports this package; callers
// import it themselves. The caching embedder's module, once it exists, is gathered before this one.
#include "runtime/modules.hpp"

SORVEX_MODULE(infrastructure_cache, m) {
  sorvex::rt::gather(m, {{"sorvex.infrastructure.cache.cached_prompt_registry", {"CachedPromptRegistry"}}});
}
