// sorvex.infrastructure.cache: the caching wrappers. Nothing in the library imports this package; callers
// import it themselves. The caching embedder's module loads first, then the prompt cache's.
#include "runtime/modules.hpp"

SORVEX_MODULE(infrastructure_cache, m) {
  sorvex::rt::gather(m, {{"sorvex.infrastructure.cache.cached_embedder", {"CachedEmbedder"}},
                         {"sorvex.infrastructure.cache.cached_prompt_registry", {"CachedPromptRegistry"}}});
}
