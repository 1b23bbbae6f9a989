// sorvex.infrastructure.prompts: the prompt registries.
#include "runtime/modules.hpp"

SORVEX_MODULE(infrastructure_prompts, m) {
  sorvex::rt::gather(m, {{"sorvex.infrastructure.prompts.in_memory_registry", {"InMemoryPromptRegistry"}},
                         {"sorvex.infrastructure.prompts.file_registry", {"FilePromptRegistry"}}});
}
