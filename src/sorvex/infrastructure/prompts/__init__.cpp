// sorvex.infrastructure.prompts: the prompt registries. The prompt-hub registry's client library is loaded
// only when such a registry is constructed.
#include "runtime/modules.hpp"

SORVEX_MODULE(infrastructure_prompts, m) {
  sorvex::rt::gather(m, {{"sorvex.infrastructure.prompts.in_memory_registry", {"InMemoryPromptRegistry"}},
                         {"sorvex.infrastructure.prompts.file_registry", {"FilePromptRegistry"}},
                         {"sorvex.infrastructure.prompts.langsmith_registry", {"LangSmithPromptRegistry"}}});
}
